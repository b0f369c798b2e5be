// Records as the REST API writes them. Lists the server may write as null
// are typed as optional and read through `list()`.

export interface SystemInfo {
  version: string;
  buildTime: string;
  externalAuth: boolean;
}

export interface Permissions {
  editUsers: boolean;
  editDevices: boolean;
  editTemplates: boolean;
}

export interface User {
  userID: string;
  name?: string;
  email?: string;
  admin?: boolean;
  permissions: Permissions;
  createdAt?: string;
  updatedAt?: string;
}

export interface Device {
  deviceID: string;
  /** Left out for users who may not edit devices; they get `apiKeySet` instead. */
  apiKey?: string;
  /** In records without `apiKey`: true when the device has a key. */
  apiKeySet?: boolean;
  apiPort: number;
  apiAddress?: string;
  apiReverseHTTP: boolean;
  label?: string;
  tags?: string[] | null;
  createdAt?: string;
  updatedAt?: string;
}

export interface DeviceStatus {
  myID: string;
  alloc?: number;
  cpuPercent: number;
  sys?: number;
  uptime?: number;
  goRoutines?: number;
  createdAt: string;
  updatedAt: string;
}

export interface DeviceVersion {
  device: string;
  arch: string;
  codename: string;
  longVersion: string;
  os: string;
  version: string;
  createdAt: string;
  updatedAt: string;
}

export interface DeviceConfiguration {
  device?: string;
  stage?: string;
  configuration?: string;
  hash?: string;
  createdAt: string;
  updatedAt: string;
}

export interface DeviceFolderSummary {
  device: string;
  folder: string;
  globalBytes: number;
  globalFiles: number;
  localBytes: number;
  localFiles: number;
  inSyncBytes: number;
  inSyncFiles: number;
  needBytes: number;
  needFiles: number;
  needDeletes: number;
  needDirectories: number;
  needSymlinks: number;
}

export interface FolderLabel {
  folder?: string;
  label: string;
}

export interface DeviceSummary {
  tag?: string;
  online: number;
  offline: number;
  inSync: number;
  syncing: number;
  errored: number;
  cfgSynced: number;
}

export interface FolderSummary {
  folder: string;
  online: number;
  offline: number;
  inSync: number;
  syncing: number;
  errored: number;
}

export type TemplateOp = "set" | "remove" | "python";

export interface Template {
  id?: number;
  label?: string;
  priority?: number;
  key?: string;
  op?: TemplateOp | string;
  template?: string;
  tags?: string[] | null;
  createdAt?: string;
  updatedAt?: string;
}

export interface Evaluation {
  deviceID: string;
  configuration: unknown;
  rendered: Record<string, unknown> | null;
  debug: string[] | null;
}

/** A JSON list the server may write as null. */
export function list<T>(v: T[] | null | undefined): T[] {
  return Array.isArray(v) ? v : [];
}
