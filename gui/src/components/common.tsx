// Small building blocks shared by the views.
import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";

/** True once `active` has stayed true for `ms` milliseconds. */
export function useDelayed(active: boolean, ms = 100): boolean {
  const [shown, setShown] = useState(false);
  useEffect(() => {
    if (!active) {
      setShown(false);
      return;
    }
    const t = setTimeout(() => setShown(true), ms);
    return () => clearTimeout(t);
  }, [active, ms]);
  return shown && active;
}

/** "Loading..." for loads that take longer than 100 ms. */
export function Loading({ active }: { active: boolean }) {
  const shown = useDelayed(active, 100);
  if (!shown) return null;
  return (
    <div class="tv-loading text-body-secondary py-3" role="status" aria-live="polite">
      <span class="spinner-border spinner-border-sm me-2" aria-hidden="true" />
      Loading...
    </div>
  );
}

export function ErrorAlert({ error, onClose }: { error?: string | null; onClose?: () => void }) {
  if (!error) return null;
  return (
    <div class="alert alert-danger d-flex align-items-start gap-2 tv-error" role="alert">
      <i class="bi bi-exclamation-triangle-fill flex-shrink-0" aria-hidden="true" />
      <div class="flex-grow-1 text-break tv-pre-wrap">{error}</div>
      {onClose && <button type="button" class="btn-close" aria-label="Close" onClick={onClose} />}
    </div>
  );
}

export function SuccessAlert({ text, onClose }: { text?: string | null; onClose?: () => void }) {
  if (!text) return null;
  return (
    <div class="alert alert-success d-flex align-items-center gap-2 tv-success" role="status">
      <i class="bi bi-check-circle-fill" aria-hidden="true" />
      <div class="flex-grow-1">{text}</div>
      {onClose && <button type="button" class="btn-close" aria-label="Close" onClick={onClose} />}
    </div>
  );
}

/** A button label with a leading Bootstrap icon: the visible text keeps its leading blank. */
export function Icon({ name, label }: { name: string; label?: string }) {
  return (
    <>
      <i class={`bi bi-${name}`} aria-hidden="true" />
      {label}
    </>
  );
}

interface FieldProps {
  id: string;
  label: string;
  help?: ComponentChildren;
  error?: string | null;
  children: ComponentChildren;
}

/** A labelled form row with its help text and its check message. */
export function Field({ id, label, help, error, children }: FieldProps) {
  return (
    <div class="mb-3">
      <label class="form-label" for={id}>
        {label}
      </label>
      {children}
      {error && (
        <div class="invalid-feedback d-block" id={`${id}-error`}>
          {error}
        </div>
      )}
      {help && (
        <div class="form-text" id={`${id}-help`}>
          {help}
        </div>
      )}
    </div>
  );
}

/** Sets the document title for the view on screen. */
export function useTitle(title: string) {
  useEffect(() => {
    document.title = title ? `${title} · Tavro` : "Tavro";
  }, [title]);
}

/** Focuses the element once after mounting. */
export function useAutofocus<T extends HTMLElement>(enabled = true) {
  const ref = useRef<T>(null);
  useEffect(() => {
    if (enabled) ref.current?.focus();
  }, [enabled]);
  return ref;
}

/** Focuses the first invalid control of a form, after it has rendered. */
export function focusFirstInvalid(form: HTMLFormElement | null) {
  setTimeout(() => {
    const el = form?.querySelector<HTMLElement>(".is-invalid");
    el?.focus();
  }, 0);
}

interface PagerProps {
  page: number;
  pages: number;
  total: number;
  perPage: number;
  onPage: (p: number) => void;
  what: string;
}

/** "Previous" / "Next" with the position in the list. */
export function Pager({ page, pages, total, perPage, onPage, what }: PagerProps) {
  if (total === 0) return null;
  const first = page * perPage + 1;
  const last = Math.min(total, (page + 1) * perPage);
  return (
    <nav class="d-flex flex-wrap align-items-center gap-2 my-2 tv-pager" aria-label={`${what} pages`}>
      <div class="btn-group btn-group-sm">
        <button type="button" class="btn btn-outline-secondary" disabled={page <= 0} onClick={() => onPage(page - 1)}>
          <Icon name="chevron-left" label=" Previous" />
        </button>
        <button type="button" class="btn btn-outline-secondary" disabled={page >= pages - 1} onClick={() => onPage(page + 1)}>
          Next <i class="bi bi-chevron-right" aria-hidden="true" />
        </button>
      </div>
      <span class="text-body-secondary small px-1" aria-live="polite">
        {first.toLocaleString("en-US")}–{last.toLocaleString("en-US")} of {total.toLocaleString("en-US")} {what}
        {pages > 1 && <span class="d-none d-sm-inline">{` · page ${page + 1} of ${pages}`}</span>}
      </span>
    </nav>
  );
}

/** Runs `fn` every `ms` milliseconds while the page is visible, and at once when it becomes visible again. */
export function useInterval(fn: () => void, ms: number) {
  const saved = useRef(fn);
  saved.current = fn;
  useEffect(() => {
    let t: ReturnType<typeof setInterval> | null = null;
    const start = () => {
      if (t === null) t = setInterval(() => saved.current(), ms);
    };
    const stop = () => {
      if (t !== null) clearInterval(t);
      t = null;
    };
    const onVisibility = () => {
      if (document.hidden) stop();
      else {
        saved.current();
        start();
      }
    };
    if (!document.hidden) start();
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      stop();
      document.removeEventListener("visibilitychange", onVisibility);
    };
  }, [ms]);
}
