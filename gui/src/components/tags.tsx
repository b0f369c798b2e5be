// Tags as toggle buttons: the filter card of the list views and the tags
// card of the device and template views.
import { useState } from "preact/hooks";
import { ErrorAlert, Icon } from "./common";

interface ToggleProps {
  tags: string[];
  selected: Set<string>;
  onToggle: (tag: string) => void;
  disabled?: boolean;
}

export function TagToggles({ tags, selected, onToggle, disabled }: ToggleProps) {
  return (
    <div class="d-flex flex-wrap gap-1 tv-tag-toggles">
      {tags.map((t) => {
        const on = selected.has(t);
        return (
          <button
            key={t}
            type="button"
            class={`btn btn-sm ${on ? "btn-primary" : "btn-outline-primary"} tv-tag`}
            aria-pressed={on}
            disabled={disabled}
            onClick={() => onToggle(t)}
          >
            {on && <i class="bi bi-check2 me-1" aria-hidden="true" />}
            {t}
          </button>
        );
      })}
    </div>
  );
}

interface FilterProps {
  tags: string[];
  selected: string[];
  onChange: (tags: string[]) => void;
  what: string;
}

/** The " Tag Filter" card: narrows a list to the items carrying every selected tag. */
export function TagFilterCard({ tags, selected, onChange, what }: FilterProps) {
  const [find, setFind] = useState("");
  const sel = new Set(selected);
  const needle = find.trim().toLowerCase();
  // Selected tags stay visible whatever the search says.
  const shown = needle ? tags.filter((t) => sel.has(t) || t.toLowerCase().includes(needle)) : tags;
  const toggle = (t: string) => onChange(sel.has(t) ? selected.filter((x) => x !== t) : [...selected, t]);
  return (
    <div class="card shadow-sm mb-3 tv-tag-filter">
      <div class="card-header d-flex align-items-center">
        <span class="fw-semibold">
          <Icon name="funnel" label=" Tag Filter" />
        </span>
        {selected.length > 0 && (
          <button type="button" class="btn btn-link btn-sm ms-auto p-0" onClick={() => onChange([])}>
            Clear
          </button>
        )}
      </div>
      <div class="card-body">
        {tags.length === 0 ? (
          <p class="text-body-secondary small mb-0">No tags yet.</p>
        ) : (
          <>
            {tags.length > 12 && (
              <input
                type="search"
                class="form-control form-control-sm mb-2"
                placeholder="Find a tag"
                aria-label="Find a tag"
                value={find}
                onInput={(e) => setFind((e.target as HTMLInputElement).value)}
              />
            )}
            <TagToggles tags={shown} selected={sel} onToggle={toggle} />
            <p class="form-text mb-0 mt-2">
              {selected.length === 0
                ? `Select tags to show only the ${what} that carry them.`
                : `Showing ${what} that carry ${selected.length === 1 ? "this tag" : "all selected tags"}.`}
            </p>
          </>
        )}
      </div>
    </div>
  );
}

interface TagsCardProps {
  tags: string[];
  known: string[];
  canEdit: boolean;
  /** Why editing is off, shown instead of the form. */
  note?: string;
  onCreate: (tag: string) => Promise<void>;
  onDelete: (tags: string[]) => Promise<void>;
}

/** The " Tags" card: the item's tags as toggle buttons, "New tag", " Create" and " Delete". */
export function TagsCard({ tags, known, canEdit, note, onCreate, onDelete }: TagsCardProps) {
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [newTag, setNewTag] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [invalid, setInvalid] = useState<string | null>(null);
  const listID = "tv-known-tags";

  const toggle = (t: string) => {
    const s = new Set(selected);
    if (s.has(t)) s.delete(t);
    else s.add(t);
    setSelected(s);
  };
  const run = async (fn: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    try {
      await fn();
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    } finally {
      setBusy(false);
    }
  };
  const create = (e: Event) => {
    e.preventDefault();
    const t = newTag.trim();
    if (!t) {
      setInvalid("Enter a tag to create.");
      return;
    }
    if (new TextEncoder().encode(t).length > 255) {
      setInvalid("A tag can be at most 255 bytes long.");
      return;
    }
    setInvalid(null);
    run(async () => {
      await onCreate(t);
      setNewTag("");
    });
  };
  const remove = () =>
    run(async () => {
      await onDelete([...selected].filter((t) => tags.includes(t)));
      setSelected(new Set());
    });
  const selectedCount = [...selected].filter((t) => tags.includes(t)).length;

  return (
    <div class="card shadow-sm mb-3 tv-tags-card">
      <div class="card-header fw-semibold">
        <Icon name="tags" label=" Tags" />
      </div>
      <div class="card-body">
        {tags.length === 0 ? (
          <p class="text-body-secondary small">No tags.</p>
        ) : (
          <TagToggles tags={tags} selected={selected} onToggle={toggle} disabled={!canEdit || busy} />
        )}
        <ErrorAlert error={error} onClose={() => setError(null)} />
        {canEdit ? (
          <form class="mt-3" onSubmit={create} noValidate>
            <label class="form-label small" for="tv-new-tag">
              New tag
            </label>
            <div class="input-group input-group-sm">
              <input
                id="tv-new-tag"
                class={`form-control ${invalid ? "is-invalid" : ""}`}
                list={listID}
                value={newTag}
                autocomplete="off"
                placeholder="New tag"
                onInput={(e) => setNewTag((e.target as HTMLInputElement).value)}
              />
              <button type="submit" class="btn btn-outline-success" disabled={busy}>
                <Icon name="plus-lg" label=" Create" />
              </button>
              <button
                type="button"
                class="btn btn-outline-danger"
                disabled={busy || selectedCount === 0}
                onClick={remove}
                title="Delete the selected tags"
              >
                <Icon name="trash" label=" Delete" />
              </button>
            </div>
            {invalid && <div class="invalid-feedback d-block">{invalid}</div>}
            <datalist id={listID}>
              {known
                .filter((t) => !tags.includes(t))
                .slice(0, 500)
                .map((t) => (
                  <option key={t} value={t} />
                ))}
            </datalist>
            <div class="form-text">Select tags above and press Delete to remove them.</div>
          </form>
        ) : (
          note && <p class="form-text mb-0">{note}</p>
        )}
      </div>
    </div>
  );
}
