// A collapsible view of a JSON value. A collapsed object reads
// "JSON object with N keys", a collapsed array "JSON array with N items".
import { useState } from "preact/hooks";

function caption(v: unknown): string {
  if (Array.isArray(v)) return `JSON array with ${v.length} items`;
  return `JSON object with ${Object.keys(v as object).length} keys`;
}

function Scalar({ v }: { v: unknown }) {
  if (v === null) return <span class="tv-json-null">null</span>;
  switch (typeof v) {
    case "string":
      return <span class="tv-json-string">{JSON.stringify(v)}</span>;
    case "number":
      return <span class="tv-json-number">{String(v)}</span>;
    case "boolean":
      return <span class="tv-json-bool">{String(v)}</span>;
    default:
      return <span>{String(v)}</span>;
  }
}

interface NodeProps {
  name?: string;
  value: unknown;
  open?: boolean;
  depth: number;
}

function Node({ name, value, open: initiallyOpen, depth }: NodeProps) {
  const [open, setOpen] = useState(!!initiallyOpen);
  const isContainer = value !== null && typeof value === "object";
  const label = name !== undefined && <span class="tv-json-key">{name}: </span>;
  if (!isContainer) {
    return (
      <li>
        {label}
        <Scalar v={value} />
      </li>
    );
  }
  const entries: [string, unknown][] = Array.isArray(value)
    ? value.map((v, i) => [String(i), v])
    : Object.keys(value as object)
        .sort()
        .map((k) => [k, (value as Record<string, unknown>)[k]]);
  return (
    <li>
      <button
        type="button"
        class="tv-json-toggle btn btn-link btn-sm p-0 text-decoration-none"
        aria-expanded={open}
        onClick={() => setOpen(!open)}
      >
        <i class={`bi ${open ? "bi-caret-down-fill" : "bi-caret-right-fill"} me-1`} aria-hidden="true" />
        {label}
        {!open && <span class="tv-json-caption">{caption(value)}</span>}
        {open && <span class="tv-json-caption text-body-secondary">{Array.isArray(value) ? "[" : "{"}</span>}
      </button>
      {open && (
        <ul class="tv-json-list">
          {entries.length === 0 && <li class="text-body-secondary">(empty)</li>}
          {entries.map(([k, v]) => (
            <Node key={k} name={k} value={v} depth={depth + 1} />
          ))}
        </ul>
      )}
    </li>
  );
}

/** The tree of a JSON value; the top level starts open. */
export function JsonTree({ value }: { value: unknown }) {
  return (
    <ul class="tv-json-list tv-json-root">
      <Node value={value} open depth={0} />
    </ul>
  );
}
