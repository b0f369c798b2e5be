// The differences between two configurations as key paths, for showing what
// a template changes. Lists of objects that carry an "id" or a "deviceID"
// (folders, devices) are compared by that ID, other lists by position.

export interface Change {
  path: string;
  kind: "added" | "removed" | "changed";
  before?: unknown;
  after?: unknown;
}

type Obj = Record<string, unknown>;

const isObj = (v: unknown): v is Obj => v !== null && typeof v === "object" && !Array.isArray(v);

function idOf(v: unknown): string | null {
  if (!isObj(v)) return null;
  if (typeof v.id === "string") return v.id;
  if (typeof v.deviceID === "string") return v.deviceID;
  return null;
}

function keyed(a: unknown[]): Obj | null {
  const out: Obj = {};
  for (const e of a) {
    const id = idOf(e);
    if (id === null) return null;
    out[id] = e;
  }
  return out;
}

export function diff(before: unknown, after: unknown, path = "", out: Change[] = [], limit = 200): Change[] {
  if (out.length >= limit) return out;
  if (Array.isArray(before) && Array.isArray(after)) {
    const kb = keyed(before);
    const ka = keyed(after);
    if (kb && ka) return diff(kb, ka, path, out, limit);
    const n = Math.max(before.length, after.length);
    for (let i = 0; i < n; i++) {
      const p = `${path}[${i}]`;
      if (i >= before.length) out.push({ path: p, kind: "added", after: after[i] });
      else if (i >= after.length) out.push({ path: p, kind: "removed", before: before[i] });
      else diff(before[i], after[i], p, out, limit);
    }
    return out;
  }
  if (isObj(before) && isObj(after)) {
    const keys = [...new Set([...Object.keys(before), ...Object.keys(after)])].sort();
    for (const k of keys) {
      const p = path ? `${path}.${k}` : k;
      if (!(k in before)) out.push({ path: p, kind: "added", after: after[k] });
      else if (!(k in after)) out.push({ path: p, kind: "removed", before: before[k] });
      else diff(before[k], after[k], p, out, limit);
      if (out.length >= limit) break;
    }
    return out;
  }
  if (JSON.stringify(before) !== JSON.stringify(after)) out.push({ path: path || "(root)", kind: "changed", before, after });
  return out;
}

/** A short text of a value for one line of the change list. */
export function brief(v: unknown): string {
  const s = JSON.stringify(v);
  if (s === undefined) return "undefined";
  return s.length > 80 ? s.slice(0, 77) + "..." : s;
}
