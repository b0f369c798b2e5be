// The REST client of the GUI: every call carries the session cookie and the
// CSRF token from the "tavro-csrf-token" cookie; a 401 sends the user back to
// the log-in view.
import type {
  Device,
  DeviceConfiguration,
  DeviceFolderSummary,
  DeviceStatus,
  DeviceSummary,
  DeviceVersion,
  Evaluation,
  FolderLabel,
  FolderSummary,
  SystemInfo,
  Template,
  User,
} from "./types";
import { list } from "./types";

export class ApiError extends Error {
  /** The HTTP status; 0 when the server could not be reached. */
  readonly status: number;
  /** The response text without its final newline. */
  readonly text: string;
  constructor(status: number, text: string, message?: string) {
    super(message ?? (status ? `${status}: ${text}` : text));
    this.status = status;
    this.text = text;
  }
}

export const UNREACHABLE = "Communication error, server unreachable";
export const AUTH_REFUSED = "Authentication refused";

let csrfToken: string | null = null;

/** The CSRF token, read from its cookie once per log-in. */
function csrf(): string {
  if (csrfToken === null) {
    const m = document.cookie.match(/(?:^|;\s*)tavro-csrf-token=([^;]*)/);
    csrfToken = m ? decodeURIComponent(m[1]) : "";
  }
  return csrfToken;
}

/** Forgets the token so that the next request reads the new cookie. */
export function resetCsrf(): void {
  csrfToken = null;
}

type UnauthorizedHandler = () => void;
let onUnauthorized: UnauthorizedHandler = () => {};
export function setUnauthorizedHandler(h: UnauthorizedHandler): void {
  onUnauthorized = h;
}

/** Path segments and query values from user data are percent-encoded. */
export const enc = encodeURIComponent;

interface RequestOptions {
  body?: unknown;
  /** Do not leave for the log-in view on 401 (the log-in call itself). */
  keep401?: boolean;
  signal?: AbortSignal;
}

export async function request<T = unknown>(method: string, path: string, opts: RequestOptions = {}): Promise<T> {
  const headers: Record<string, string> = { "X-CSRF-Token": csrf() };
  let body: string | undefined;
  if (opts.body !== undefined) {
    headers["Content-Type"] = "application/json; charset=utf-8";
    body = JSON.stringify(opts.body);
  }
  let res: Response;
  try {
    res = await fetch(path, { method, headers, body, credentials: "same-origin", signal: opts.signal, cache: "no-store" });
  } catch (e) {
    if (e instanceof DOMException && e.name === "AbortError") throw e;
    throw new ApiError(0, UNREACHABLE);
  }
  const text = await res.text().catch(() => "");
  if (res.status === 401) {
    if (!opts.keep401) onUnauthorized();
    throw new ApiError(401, text.trim(), AUTH_REFUSED);
  }
  if (res.status > 299) throw new ApiError(res.status, text.replace(/\n$/, ""));
  if (!text) return undefined as T;
  return JSON.parse(text) as T;
}

const get = <T>(path: string, signal?: AbortSignal) => request<T>("GET", path, { signal });
const put = <T>(path: string, body?: unknown) => request<T>("PUT", path, { body });
const del = <T>(path: string) => request<T>("DELETE", path);
const post = <T>(path: string, body?: unknown) => request<T>("POST", path, { body });

const V1 = "/api/v1";

export const api = {
  system: () => get<SystemInfo>(`${V1}/system`),
  login: async (userID: string, password: string) => {
    const r = await request<{ result: string; token?: string }>("POST", `${V1}/login`, {
      body: { userID, password },
      keep401: true,
    });
    resetCsrf();
    return r;
  },
  loginToken: async (token: string) => {
    const r = await request<{ result: string }>("POST", `${V1}/login`, { body: { token }, keep401: true });
    resetCsrf();
    return r;
  },
  forgot: (userID: string) => request<{ sent: string }>("POST", `${V1}/forgot`, { body: { userID }, keep401: true }),
  logout: async () => {
    try {
      await request("POST", `${V1}/logout`, { keep401: true });
    } finally {
      resetCsrf();
    }
  },
  currentUser: () => get<User>(`${V1}/user`),
  /** The current user, without leaving for the log-in view on 401. */
  whoAmI: () => request<User>("GET", `${V1}/user`, { keep401: true }),
  putCurrentUser: (body: { name: string; email: string; password?: string }) => put<void>(`${V1}/user`, body),

  devicesSummary: (signal?: AbortSignal) => get<DeviceSummary[] | null>(`${V1}/summary/devices`, signal).then(list),
  foldersSummary: (signal?: AbortSignal) => get<FolderSummary[] | null>(`${V1}/summary/folders`, signal).then(list),

  devices: (signal?: AbortSignal) => get<Device[] | null>(`${V1}/devices`, signal).then(list),
  device: (id: string) => get<Device>(`${V1}/devices/${enc(id)}`),
  deviceStatus: (id: string) => get<DeviceStatus>(`${V1}/devices/${enc(id)}/status`),
  deviceVersion: (id: string) => get<DeviceVersion>(`${V1}/devices/${enc(id)}/version`),
  deviceConfig: (id: string, stage = "polled") =>
    get<DeviceConfiguration>(`${V1}/devices/${enc(id)}/config/${enc(stage)}`),
  deviceTags: (id: string) => get<string[] | null>(`${V1}/devices/${enc(id)}/tags`).then(list),
  putDevice: (d: Device) => put<Device>(`${V1}/devices/${enc(d.deviceID)}`, d),
  deleteDevice: (id: string) => del<void>(`${V1}/devices/${enc(id)}`),
  putDeviceTag: (id: string, tag: string) => put<void>(`${V1}/devices/${enc(id)}/tags/${enc(tag)}`),
  deleteDeviceTag: (id: string, tag: string) => del<void>(`${V1}/devices/${enc(id)}/tags/${enc(tag)}`),

  tags: (signal?: AbortSignal) => get<string[] | null>(`${V1}/tags`, signal).then(list),

  folders: () => get<FolderLabel[] | null>(`${V1}/folders`).then(list),
  folder: (id: string) => get<DeviceFolderSummary[] | null>(`${V1}/folders?folderID=${enc(id)}`).then(list),
  putFolder: (id: string, label: string) => put<void>(`${V1}/folders?folderID=${enc(id)}`, { folder: id, label }),

  templates: (signal?: AbortSignal) => get<Template[] | null>(`${V1}/templates`, signal).then(list),
  template: (id: number) => get<Template>(`${V1}/templates/${id}`),
  postTemplate: (t: Template) => post<Template>(`${V1}/templates`, t),
  putTemplate: (id: number, t: Template) => put<Template>(`${V1}/templates/${id}`, t),
  deleteTemplate: (id: number) => del<void>(`${V1}/templates/${id}`),
  templateTags: (id: number) => get<string[] | null>(`${V1}/templates/${id}/tags`).then(list),
  putTemplateTag: (id: number, tag: string) =>
    put<string[] | null>(`${V1}/templates/${id}/tags/${enc(tag)}`).then(list),
  deleteTemplateTag: (id: number, tag: string) =>
    del<string[] | null>(`${V1}/templates/${id}/tags/${enc(tag)}`).then(list),
  evaluate: (t: Template, signal?: AbortSignal) =>
    request<Evaluation>("POST", `${V1}/templates/evaluate`, { body: t, signal }),

  users: () => get<User[] | null>(`${V1}/users`).then(list),
  user: (id: string) => get<User>(`${V1}/users/${enc(id)}`),
  putUser: (id: string, body: UserBody) => put<void>(`${V1}/users/${enc(id)}`, body),
  deleteUser: (id: string) => del<void>(`${V1}/users/${enc(id)}`),
};

/** A user as the GUI sends it: "userID", "permissionSet" and "password" only when set. */
export interface UserBody {
  userID?: string;
  name: string;
  email: string;
  permissions: { editUsers: boolean; editDevices: boolean; editTemplates: boolean };
  permissionSet?: boolean;
  password?: string;
}

/** The text to show for a failed call. */
export function errorText(e: unknown): string {
  if (e instanceof ApiError) return e.status === 0 || e.status === 401 ? e.message : `Error ${e.status}: ${e.text}`;
  if (e instanceof Error) return e.message;
  return String(e);
}
