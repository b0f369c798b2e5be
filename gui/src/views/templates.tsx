// The template list and the template view with its live evaluation.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { ApiError, api, errorText } from "../api";
import {
  ErrorAlert,
  Field,
  Icon,
  Loading,
  SuccessAlert,
  focusFirstInvalid,
  useAutofocus,
  useTitle,
} from "../components/common";
import { JsonTree } from "../components/jsontree";
import { TagFilterCard, TagsCard } from "../components/tags";
import { brief, diff, type Change } from "../diff";
import { deviceName, matches, shortID } from "../format";
import { href, navigate, replaceRoute, tagsHref } from "../router";
import { useApp } from "../state";
import type { Evaluation, Template, TemplateOp } from "../types";
import { list } from "../types";

const OPS: { value: TemplateOp; label: string; icon: string }[] = [
  { value: "set", label: "Set", icon: "pencil" },
  { value: "remove", label: "Delete", icon: "eraser" },
  { value: "python", label: "Python", icon: "filetype-py" },
];
const opLabel = (op?: string) => OPS.find((o) => o.value === op)?.label ?? op ?? "";
const opIcon = (op?: string) => OPS.find((o) => o.value === op)?.icon ?? "question";

/** The key sent for Python templates, which edit the whole configuration. */
const ROOT_KEY = "-root-";

export function TemplateListView({ tags }: { tags: string[] }) {
  useTitle("Templates");
  const { user } = useApp();
  const [templates, setTemplates] = useState<Template[] | null>(null);
  const [allTags, setAllTags] = useState<string[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [search, setSearch] = useState("");

  useEffect(() => {
    const ac = new AbortController();
    Promise.all([api.templates(ac.signal), api.tags(ac.signal)])
      .then(([t, g]) => {
        setTemplates(t);
        setAllTags(g);
      })
      .catch((e) => {
        if (!ac.signal.aborted) setError(errorText(e));
      })
      .finally(() => {
        if (!ac.signal.aborted) setLoading(false);
      });
    return () => ac.abort();
  }, []);

  const needle = search.trim().toLowerCase();
  const shown = (templates ?? []).filter((t) => {
    const tt = list(t.tags);
    if (!tags.every((x) => tt.includes(x))) return false;
    return !needle || matches(t.label, needle) || matches(t.key, needle) || matches(t.template, needle);
  });

  return (
    <div class="row g-3">
      <div class="col-12 col-lg-9 order-2 order-lg-1">
        <div class="d-flex flex-wrap align-items-center gap-2 mb-3">
          <h1 class="h3 mb-0 me-auto">Templates</h1>
          {user?.permissions.editTemplates && (
            <a class="btn btn-primary btn-sm" href={href("template")}>
              <Icon name="plus-lg" label=" Add Template" />
            </a>
          )}
        </div>
        <ErrorAlert error={error} />
        <Loading active={loading} />
        {templates && templates.length === 0 && (
          <div class="tv-empty text-center text-body-secondary py-5">
            <i class="bi bi-file-earmark-code fs-1 d-block mb-2" aria-hidden="true" />
            There are no templates yet.
          </div>
        )}
        {templates && templates.length > 0 && (
          <>
            {templates.length > 10 && (
              <input
                type="search"
                class="form-control mb-2 tv-search"
                placeholder="Search by label, key or text"
                aria-label="Search templates"
                value={search}
                onInput={(e) => setSearch((e.target as HTMLInputElement).value)}
              />
            )}
            <div class="card shadow-sm">
              <div class="table-responsive">
                <table class="table table-hover align-middle mb-0" id="template-list">
                  <thead>
                    <tr>
                      <th class="text-end" title="Templates are applied in ascending priority">
                        Priority
                      </th>
                      <th>Label</th>
                      <th>Operation</th>
                      <th>Key</th>
                      <th>Tags</th>
                    </tr>
                  </thead>
                  <tbody>
                    {shown.map((t) => (
                      <tr key={t.id}>
                        <td class="text-end tv-num">{t.priority ?? 0}</td>
                        <th scope="row" class="fw-normal">
                          <a href={href("template", String(t.id))}>{t.label || `Template ${t.id}`}</a>
                        </th>
                        <td class="text-nowrap">
                          <i class={`bi bi-${opIcon(t.op)} me-1 text-body-secondary`} aria-hidden="true" />
                          {opLabel(t.op)}
                        </td>
                        <td class="font-monospace small text-break">{t.op === "python" ? "" : t.key}</td>
                        <td>
                          <span class="d-flex flex-wrap gap-1">
                            {list(t.tags).map((g) => (
                              <span key={g} class="badge rounded-pill text-bg-secondary tv-badge">
                                {g}
                              </span>
                            ))}
                          </span>
                        </td>
                      </tr>
                    ))}
                  </tbody>
                </table>
              </div>
            </div>
            {shown.length === 0 && <p class="text-body-secondary mt-2">No template matches the filter.</p>}
          </>
        )}
      </div>
      <div class="col-12 col-lg-3 order-1 order-lg-2">
        <TagFilterCard tags={allTags} selected={tags} onChange={(t) => replaceRoute(tagsHref("templates", t))} what="templates" />
      </div>
    </div>
  );
}

interface TemplateForm {
  label: string;
  priority: string;
  op: TemplateOp;
  key: string;
  template: string;
}

type Checks = Partial<Record<keyof TemplateForm, string>>;

const emptyTemplate: TemplateForm = { label: "", priority: "10", op: "set", key: "", template: "" };

function checkTemplate(f: TemplateForm): Checks {
  const c: Checks = {};
  if (!f.label.trim()) c.label = "Template label is required.";
  const p = f.priority.trim();
  if (!/^\d+$/.test(p) || +p > 255) c.priority = "Template priority is required and must be in range 0 through 255.";
  if (f.op !== "python" && !f.key.trim()) c.key = "Template key is required.";
  return c;
}

function toTemplate(f: TemplateForm, id?: number): Template {
  return {
    ...(id ? { id } : {}),
    label: f.label.trim(),
    priority: Number(f.priority.trim()) || 0,
    op: f.op,
    key: f.op === "python" ? ROOT_KEY : f.key.trim(),
    template: f.op === "remove" ? "" : f.template,
  };
}

const HELP: Record<TemplateOp, preact.ComponentChildren> = {
  set: (
    <>
      The text is a template rendered to HJSON and stored at the key, a dot-separated path such as{" "}
      <code>options.urAccepted</code> or <code>folders.default.path</code>. Actions in <code>{"{{ }}"}</code> can use{" "}
      <code>MyID</code>, <code>AllDevices</code>, <code>DevicesWithTag "tag"</code>, <code>Current</code>,{" "}
      <code>json</code>, <code>set</code> and <code>strings</code>.
    </>
  ),
  remove: <>The entry at the key, a dot-separated path such as <code>folders.old</code>, is deleted.</>,
  python: (
    <>
      A Starlark script that edits the device configuration <code>cfg</code> directly. It can use <code>myID</code>,{" "}
      <code>db</code>, <code>pick_one(list)</code>, <code>string_dict(dict)</code> and <code>debug(value)</code>.
    </>
  ),
};

// Shown once by the view that saving a new one opens.
let templateSavedFlash: string | null = null;

export function TemplateView({ id: idText }: { id?: string }) {
  const id = idText === undefined ? undefined : Number(idText);
  const isNew = id === undefined;
  const { user } = useApp();
  const canEdit = !!user?.permissions.editTemplates;
  const [form, setForm] = useState<TemplateForm>(emptyTemplate);
  const [loaded, setLoaded] = useState<Template | null>(null);
  const [tags, setTags] = useState<string[]>([]);
  const [known, setKnown] = useState<string[]>([]);
  const [loading, setLoading] = useState(!isNew);
  const [error, setError] = useState<string | null>(null);
  const [saved, setSaved] = useState<string | null>(() => {
    const f = templateSavedFlash;
    templateSavedFlash = null;
    return f;
  });
  const [checks, setChecks] = useState<Checks>({});
  const [busy, setBusy] = useState(false);
  const formRef = useRef<HTMLFormElement>(null);
  const first = useAutofocus<HTMLInputElement>(canEdit);
  useTitle(isNew ? "New Template" : loaded?.label || "Template");

  useEffect(() => {
    api.tags().then(setKnown, () => {});
    if (isNew) {
      setForm(emptyTemplate);
      setLoaded(null);
      setTags([]);
      setLoading(false);
      return;
    }
    let live = true;
    setLoading(true);
    Promise.all([api.template(id!), api.templateTags(id!)])
      .then(([t, tg]) => {
        if (!live) return;
        setLoaded(t);
        setTags(tg);
        const op = (OPS.some((o) => o.value === t.op) ? t.op : "set") as TemplateOp;
        setForm({
          label: t.label ?? "",
          priority: String(t.priority ?? 0),
          op,
          key: op === "python" ? "" : t.key ?? "",
          template: t.template ?? "",
        });
      })
      .catch((e) => live && setError(errorText(e)))
      .finally(() => live && setLoading(false));
    return () => {
      live = false;
    };
  }, [idText]);

  const set = <K extends keyof TemplateForm>(k: K, v: TemplateForm[K]) => {
    setForm((f) => ({ ...f, [k]: v }));
    if (checks[k]) setChecks((c) => ({ ...c, [k]: undefined }));
    setSaved(null);
  };

  const save = async (e: Event) => {
    e.preventDefault();
    const c = checkTemplate(form);
    setChecks(c);
    if (Object.values(c).some(Boolean)) {
      focusFirstInvalid(formRef.current);
      return;
    }
    setBusy(true);
    setError(null);
    try {
      if (isNew) {
        const t = await api.postTemplate(toTemplate(form));
        templateSavedFlash = "The template was saved.";
        navigate("template", String(t.id));
      } else {
        const t = await api.putTemplate(id!, toTemplate(form, id));
        setLoaded(t);
        setSaved("The template was saved.");
      }
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  const remove = async () => {
    if (!loaded || !confirm(`Delete the template "${loaded.label ?? loaded.id}"?`)) return;
    setBusy(true);
    try {
      await api.deleteTemplate(id!);
      navigate("templates");
    } catch (err) {
      setError(errorText(err));
      setBusy(false);
    }
  };

  // Submits the form with Ctrl+Enter (or Cmd+Enter) from the text area.
  const onTextKey = (e: KeyboardEvent) => {
    if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      formRef.current?.requestSubmit();
    }
  };

  const inv = (k: keyof TemplateForm) => (checks[k] ? "is-invalid" : "");
  const ready = !loading && (isNew || loaded);
  const evalInput = useMemo(() => toTemplate(form, id), [form, id]);

  return (
    <div class="tv-template-view">
      <nav aria-label="breadcrumb">
        <ol class="breadcrumb small mb-2">
          <li class="breadcrumb-item">
            <a href={href("templates")}>Templates</a>
          </li>
          <li class="breadcrumb-item active" aria-current="page">
            {isNew ? "New Template" : loaded?.label || `Template ${id}`}
          </li>
        </ol>
      </nav>
      <h1 class="h3 mb-3 text-break">{isNew ? "New Template" : loaded?.label || `Template ${id}`}</h1>
      <ErrorAlert error={error} onClose={() => setError(null)} />
      <Loading active={loading} />
      {ready && (
        <div class="row g-3">
          <div class="col-12 col-xl-6">
            <div class="card shadow-sm mb-3">
              <div class="card-header fw-semibold">
                <Icon name="file-earmark-code" label=" Template" />
              </div>
              <div class="card-body">
                {!canEdit && <p class="form-text mt-0">Your account may look at templates but not change them.</p>}
                <SuccessAlert text={saved} onClose={() => setSaved(null)} />
                <form ref={formRef} onSubmit={save} noValidate>
                  <fieldset disabled={!canEdit || busy}>
                    <div class="row g-2">
                      <div class="col-sm-8">
                        <Field id="tpl-label" label="Label" error={checks.label}>
                          <input
                            ref={first}
                            id="tpl-label"
                            class={`form-control ${inv("label")}`}
                            value={form.label}
                            required
                            autocomplete="off"
                            onInput={(e) => set("label", (e.target as HTMLInputElement).value)}
                          />
                        </Field>
                      </div>
                      <div class="col-sm-4">
                        <Field id="tpl-priority" label="Priority" error={checks.priority}>
                          <input
                            id="tpl-priority"
                            type="number"
                            min={0}
                            max={255}
                            class={`form-control ${inv("priority")}`}
                            value={form.priority}
                            required
                            aria-describedby="tpl-priority-help"
                            onInput={(e) => set("priority", (e.target as HTMLInputElement).value)}
                          />
                        </Field>
                      </div>
                    </div>
                    <div class="row g-2">
                      <div class="col-sm-4">
                        <Field id="tpl-op" label="Operation">
                          <select
                            id="tpl-op"
                            class="form-select"
                            value={form.op}
                            onChange={(e) => set("op", (e.target as HTMLSelectElement).value as TemplateOp)}
                          >
                            {OPS.map((o) => (
                              <option key={o.value} value={o.value}>
                                {o.label}
                              </option>
                            ))}
                          </select>
                        </Field>
                      </div>
                      <div class="col-sm-8">
                        {form.op !== "python" && (
                          <Field id="tpl-key" label="Key" error={checks.key}>
                            <input
                              id="tpl-key"
                              class={`form-control font-monospace ${inv("key")}`}
                              value={form.key}
                              required
                              spellcheck={false}
                              autocomplete="off"
                              placeholder="options.urAccepted"
                              onInput={(e) => set("key", (e.target as HTMLInputElement).value)}
                            />
                          </Field>
                        )}
                      </div>
                    </div>
                    <p class="form-text mt-0">{HELP[form.op]}</p>
                    {form.op !== "remove" && (
                      <Field id="tpl-text" label={form.op === "python" ? "Script" : "Template"}>
                        <textarea
                          id="tpl-text"
                          class="form-control font-monospace tv-code"
                          rows={12}
                          spellcheck={false}
                          value={form.template}
                          onInput={(e) => set("template", (e.target as HTMLTextAreaElement).value)}
                          onKeyDown={onTextKey}
                        />
                      </Field>
                    )}
                    <div class="d-flex flex-wrap gap-2 align-items-center">
                      <button type="submit" class="btn btn-primary">
                        {busy && <span class="spinner-border spinner-border-sm me-1" aria-hidden="true" />}
                        <Icon name="check-lg" label=" Save" />
                      </button>
                      <span class="form-text m-0 d-none d-md-inline">Ctrl+Enter saves</span>
                      {!isNew && (
                        <button type="button" class="btn btn-outline-danger ms-auto" onClick={remove}>
                          <Icon name="trash" label=" Delete Template" />
                        </button>
                      )}
                    </div>
                  </fieldset>
                </form>
              </div>
            </div>
            {isNew ? (
              <div class="card shadow-sm mb-3 tv-tags-card">
                <div class="card-header fw-semibold">
                  <Icon name="tags" label=" Tags" />
                </div>
                <div class="card-body">
                  <p class="form-text my-0">Save the template first, then give it the tags of the devices it applies to.</p>
                </div>
              </div>
            ) : (
              <TagsCard
                tags={tags}
                known={known}
                canEdit={canEdit}
                note="Your account may not change tags of templates."
                onCreate={async (t) => {
                  setTags(await api.putTemplateTag(id!, t));
                  if (!known.includes(t)) setKnown([...known, t].sort());
                }}
                onDelete={async (ts) => {
                  let left = tags;
                  for (const t of ts) left = await api.deleteTemplateTag(id!, t);
                  setTags(left);
                }}
              />
            )}
          </div>
          <div class="col-12 col-xl-6">
            {canEdit ? (
              <EvaluationPanel template={evalInput} tagsKey={tags.join(",")} />
            ) : (
              <div class="tv-evaluation">
                <h2 class="h5 mb-2">Evaluation</h2>
                <p class="form-text mt-0 tv-eval-refused">
                  Your account may not evaluate templates: a template reads every device's settings, API keys included.
                </p>
              </div>
            )}
          </div>
        </div>
      )}
    </div>
  );
}

// Example devices' names, looked up once each, and their polled
// configurations, kept for half a minute.
const deviceNames = new Map<string, string>();
const polledConfigs = new Map<string, { at: number; value: unknown }>();

async function polledConfig(deviceID: string): Promise<unknown> {
  const hit = polledConfigs.get(deviceID);
  if (hit && Date.now() - hit.at < 30_000) return hit.value;
  const c = await api.deviceConfig(deviceID, "polled");
  const value = c.configuration ? JSON.parse(c.configuration) : null;
  polledConfigs.set(deviceID, { at: Date.now(), value });
  return value;
}

/** Evaluates the form's template half a second after the last change, and once at once. */
function EvaluationPanel({ template, tagsKey }: { template: Template; tagsKey: string }) {
  const [result, setResult] = useState<Evaluation | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [running, setRunning] = useState(false);
  const [device, setDevice] = useState("");
  const [changes, setChanges] = useState<Change[] | null>(null);
  const key = JSON.stringify(template) + "\u0000" + tagsKey;
  const firstRun = useRef(true);

  useEffect(() => {
    const ac = new AbortController();
    const run = async () => {
      setRunning(true);
      try {
        const r = await api.evaluate(template, ac.signal);
        if (ac.signal.aborted) return;
        setResult(r);
        setError(null);
        let name = deviceNames.get(r.deviceID);
        if (!name) {
          name = await api.device(r.deviceID).then(deviceName, () => shortID(r.deviceID));
          deviceNames.set(r.deviceID, name);
        }
        if (!ac.signal.aborted) setDevice(name);
        const before = await polledConfig(r.deviceID).catch(() => undefined);
        if (!ac.signal.aborted) setChanges(before === undefined ? null : diff(before, r.configuration));
      } catch (e) {
        if (ac.signal.aborted) return;
        setResult(null);
        setChanges(null);
        setError(e instanceof ApiError && e.status > 0 && e.status !== 401 ? e.text : errorText(e));
      } finally {
        if (!ac.signal.aborted) setRunning(false);
      }
    };
    const delay = firstRun.current ? 0 : 500;
    firstRun.current = false;
    const t = setTimeout(run, delay);
    return () => {
      clearTimeout(t);
      ac.abort();
    };
  }, [key]);

  const rendered = result?.rendered ? Object.values(result.rendered)[0] : null;
  return (
    <div class="tv-evaluation" aria-live="polite" aria-busy={running}>
      <div class="d-flex align-items-center mb-2">
        <h2 class="h5 mb-0 me-auto">Evaluation</h2>
        {running && (
          <span class="small text-body-secondary">
            <span class="spinner-border spinner-border-sm me-1" aria-hidden="true" />
            evaluating
          </span>
        )}
      </div>
      {error && (
        <div class="card border-danger shadow-sm mb-3 tv-eval-error">
          <div class="card-header text-danger-emphasis bg-danger-subtle fw-semibold">
            <Icon name="x-octagon" label=" Template Error" />
          </div>
          <div class="card-body">
            <pre class="mb-0 tv-pre-wrap">{error}</pre>
          </div>
        </div>
      )}
      {result && !error && (
        <>
          {list(result.debug).length > 0 && (
            <div class="card shadow-sm mb-3 tv-eval-debug">
              <div class="card-header fw-semibold">
                <Icon name="bug" label=" Debug data" />
              </div>
              <div class="card-body">
                <pre class="mb-0 tv-pre-wrap">{list(result.debug).join("\n")}</pre>
              </div>
            </div>
          )}
          {changes && (
            <div class="card shadow-sm mb-3 tv-eval-changes">
              <div class="card-header fw-semibold">
                <Icon name="arrow-left-right" label={` Changes (on ${device})`} />
              </div>
              {changes.length === 0 ? (
                <div class="card-body text-body-secondary small">The template changes nothing on this device.</div>
              ) : (
                <ul class="list-group list-group-flush small font-monospace tv-scroll-sm">
                  {changes.map((c) => (
                    <li key={c.path} class="list-group-item text-break">
                      <span class={`badge me-2 ${c.kind === "added" ? "text-bg-success" : c.kind === "removed" ? "text-bg-danger" : "text-bg-warning"}`}>
                        {c.kind}
                      </span>
                      {c.path}
                      {c.kind === "changed" && (
                        <span class="text-body-secondary">
                          : {brief(c.before)} → {brief(c.after)}
                        </span>
                      )}
                      {c.kind === "added" && <span class="text-body-secondary">: {brief(c.after)}</span>}
                    </li>
                  ))}
                </ul>
              )}
            </div>
          )}
          <div class="card shadow-sm mb-3 tv-eval-rendered">
            <div class="card-header fw-semibold">
              <Icon name="file-earmark-text" label={` Rendered Template (as seen on ${device})`} />
            </div>
            <div class="card-body">
              {template.op === "python" ? (
                <p class="text-body-secondary small mb-0">Python templates edit the configuration directly; nothing is rendered.</p>
              ) : (
                <pre class="mb-0 tv-pre-wrap tv-scroll">{rendered === null || rendered === undefined ? "null" : JSON.stringify(rendered, null, 2)}</pre>
              )}
            </div>
          </div>
          <div class="card shadow-sm mb-3 tv-eval-config">
            <div class="card-header fw-semibold">
              <Icon name="braces" label={` Resulting Config (as seen on ${device})`} />
            </div>
            <div class="card-body tv-json tv-scroll">
              <JsonTree value={result.configuration} />
            </div>
          </div>
        </>
      )}
    </div>
  );
}
