// Views are addressed by the part of the URL after "#/", so the server only
// ever serves the one start page. A route is a name and at most one
// parameter, percent-encoded in the URL.
import { useEffect, useState } from "preact/hooks";

export interface Route {
  name: string;
  /** The decoded parameter, or undefined when the route has none. */
  param?: string;
}

export function parseHash(hash: string): Route {
  let h = hash.replace(/^#\/?/, "");
  const q = h.indexOf("?");
  if (q >= 0) h = h.slice(0, q);
  const slash = h.indexOf("/");
  if (slash < 0) return { name: h };
  const raw = h.slice(slash + 1);
  let param: string;
  try {
    param = decodeURIComponent(raw);
  } catch {
    param = raw;
  }
  return { name: h.slice(0, slash), param };
}

/** The hash for a route; the parameter is percent-encoded. */
export function href(name: string, param?: string): string {
  return param === undefined ? `#/${name}` : `#/${name}/${encodeURIComponent(param)}`;
}

/** A tag list as one route parameter: each tag encoded, joined by ",". */
export function tagsHref(name: string, tags: string[]): string {
  return tags.length ? `#/${name}/${tags.map(encodeURIComponent).join(",")}` : `#/${name}`;
}

/** The tags of a route parameter written by tagsHref. */
export function tagsOfHash(hash: string): string[] {
  const h = hash.replace(/^#\/?/, "");
  const slash = h.indexOf("/");
  if (slash < 0) return [];
  return h
    .slice(slash + 1)
    .split(",")
    .filter((t) => t !== "")
    .map((t) => {
      try {
        return decodeURIComponent(t);
      } catch {
        return t;
      }
    });
}

export function navigate(name: string, param?: string): void {
  const h = href(name, param);
  if (location.hash !== h) location.hash = h;
}

/** Replaces the current history entry (no new step for the back button). */
export function replaceRoute(hash: string): void {
  if (location.hash !== hash) history.replaceState(null, "", hash);
  window.dispatchEvent(new HashChangeEvent("hashchange"));
}

export function useHash(): string {
  const [hash, setHash] = useState(location.hash);
  useEffect(() => {
    const on = () => setHash(location.hash);
    window.addEventListener("hashchange", on);
    return () => window.removeEventListener("hashchange", on);
  }, []);
  return hash;
}
