import type { Device, Permissions } from "./types";

/** A device by its label and the last group of its ID, or by the first three groups. */
export function deviceName(d: Pick<Device, "deviceID" | "label">): string {
  const groups = d.deviceID.split("-");
  if (d.label) return `${d.label} (${groups[groups.length - 1]})`;
  return groups.slice(0, 3).join("-");
}

/** A device ID alone, shown like a device without a label. */
export function shortID(id: string): string {
  return id.split("-").slice(0, 3).join("-");
}

const units = ["B", "KiB", "MiB", "GiB", "TiB", "PiB"];

export function formatBytes(n: number | undefined): string {
  if (n === undefined || n === null || !isFinite(n)) return "-";
  let v = Math.abs(n);
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  const s = u === 0 ? String(v) : v.toFixed(v < 10 ? 2 : v < 100 ? 1 : 0);
  return `${n < 0 ? "-" : ""}${s} ${units[u]}`;
}

export function formatCount(n: number): string {
  return n.toLocaleString("en-US");
}

const ZERO_TIME = "0001-01-01T00:00:00Z";

/** A record time in the browser's zone, or "never" for the zero instant. */
export function formatTime(t: string | undefined): string {
  if (!t || t === ZERO_TIME) return "never";
  const d = new Date(t);
  if (isNaN(d.getTime())) return t;
  const pad = (x: number) => String(x).padStart(2, "0");
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

/** How long ago a time was, for "updated 5 s ago" hints. */
export function ago(t: Date, now = new Date()): string {
  const s = Math.max(0, Math.round((now.getTime() - t.getTime()) / 1000));
  if (s < 60) return `${s} s ago`;
  const m = Math.round(s / 60);
  if (m < 60) return `${m} min ago`;
  return `${Math.round(m / 60)} h ago`;
}

/** "Devices", "Templates", "Users" for the flags set, or "Read-Only". */
export function permissionsSummary(p: Permissions | undefined): string {
  if (!p) return "Read-Only";
  const names: string[] = [];
  if (p.editDevices) names.push("Devices");
  if (p.editTemplates) names.push("Templates");
  if (p.editUsers) names.push("Users");
  return names.length ? names.join(", ") : "Read-Only";
}

/** Case-insensitive "contains" for search boxes. */
export function matches(hay: string | undefined, needle: string): boolean {
  return !!hay && hay.toLowerCase().includes(needle);
}
