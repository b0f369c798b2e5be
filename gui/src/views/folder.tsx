// One folder: its label and every device's summary of it.
import { useEffect, useMemo, useState } from "preact/hooks";
import { api, errorText } from "../api";
import { ErrorAlert, Field, Icon, Loading, Pager, SuccessAlert, useTitle } from "../components/common";
import { deviceName, formatBytes, formatCount, shortID } from "../format";
import { href } from "../router";
import { useApp } from "../state";
import type { Device, DeviceFolderSummary } from "../types";

const PER_PAGE = 50;

export function FolderView({ id }: { id: string }) {
  useTitle(`Folder ${id}`);
  const { user } = useApp();
  const canEdit = !!user?.permissions.editDevices;
  const [label, setLabel] = useState("");
  const [rows, setRows] = useState<DeviceFolderSummary[] | null>(null);
  const [names, setNames] = useState<Map<string, Device>>(new Map());
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [saved, setSaved] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [page, setPage] = useState(0);

  useEffect(() => {
    let live = true;
    setLoading(true);
    (async () => {
      try {
        const [summaries, labels] = await Promise.all([api.folder(id), api.folders()]);
        if (!live) return;
        setRows(summaries);
        setLabel(labels.find((f) => f.folder === id)?.label ?? "");
        // Device names for the table; the list is only needed when devices share the folder.
        if (summaries.length) {
          const devices = await api.devices();
          if (live) setNames(new Map(devices.map((d) => [d.deviceID, d])));
        }
      } catch (e) {
        if (live) setError(errorText(e));
      } finally {
        if (live) setLoading(false);
      }
    })();
    return () => {
      live = false;
    };
  }, [id]);

  const sorted = useMemo(() => {
    if (!rows) return [];
    const name = (r: DeviceFolderSummary) => {
      const d = names.get(r.device);
      return d ? deviceName(d) : shortID(r.device);
    };
    return rows.map((r) => ({ r, name: name(r) })).sort((a, b) => a.name.localeCompare(b.name));
  }, [rows, names]);

  const save = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      await api.putFolder(id, label.trim());
      setLabel(label.trim());
      setSaved("The folder label was saved.");
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  const pages = Math.max(1, Math.ceil(sorted.length / PER_PAGE));
  const current = Math.min(page, pages - 1);

  return (
    <div class="tv-folder-view">
      <nav aria-label="breadcrumb">
        <ol class="breadcrumb small mb-2">
          <li class="breadcrumb-item">
            <a href={href("dashboard")}>Dashboard</a>
          </li>
          <li class="breadcrumb-item active" aria-current="page">
            Folder
          </li>
        </ol>
      </nav>
      <h1 class="h3 mb-3 text-break">Folder {id}</h1>
      <ErrorAlert error={error} onClose={() => setError(null)} />
      <Loading active={loading} />
      {!loading && rows && (
        <div class="row g-3">
          <div class="col-12 col-lg-4">
            <div class="card shadow-sm">
              <div class="card-header fw-semibold">
                <Icon name="folder2" label=" Folder" />
              </div>
              <div class="card-body">
                <SuccessAlert text={saved} onClose={() => setSaved(null)} />
                <form onSubmit={save} noValidate>
                  <Field id="folder-id" label="Folder ID">
                    <input id="folder-id" class="form-control font-monospace" value={id} readOnly />
                  </Field>
                  <fieldset disabled={!canEdit || busy}>
                    <Field id="folder-label" label="Folder Label" help="The label Tavro shows for this folder.">
                      <input
                        id="folder-label"
                        class="form-control"
                        value={label}
                        autocomplete="off"
                        onInput={(e) => {
                          setLabel((e.target as HTMLInputElement).value);
                          setSaved(null);
                        }}
                      />
                    </Field>
                    <button type="submit" class="btn btn-primary">
                      <Icon name="check-lg" label=" Save" />
                    </button>
                  </fieldset>
                  {!canEdit && <p class="form-text mb-0">Your account may not change folder labels.</p>}
                </form>
              </div>
            </div>
          </div>
          <div class="col-12 col-lg-8">
            <div class="card shadow-sm">
              <div class="card-header fw-semibold">
                <Icon name="hdd-stack" label=" Per Device Status" />
              </div>
              {sorted.length === 0 ? (
                <div class="card-body text-body-secondary">No device shares this folder.</div>
              ) : (
                <>
                  <div class="table-responsive">
                    <table class="table table-sm table-hover align-middle mb-0" id="folder-devices">
                      <caption class="visually-hidden">Per Device Status</caption>
                      <thead>
                        <tr>
                          <th>Device</th>
                          <th class="text-end">Has Files</th>
                          <th class="text-end">Has Bytes</th>
                          <th class="text-end">Needs Files</th>
                          <th class="text-end">Needs Bytes</th>
                        </tr>
                      </thead>
                      <tbody>
                        {sorted.slice(current * PER_PAGE, (current + 1) * PER_PAGE).map(({ r, name }) => (
                          <tr key={r.device}>
                            <th scope="row" class="fw-normal">
                              <a href={href("device", r.device)}>{name}</a>
                            </th>
                            <td class="text-end tv-num">{formatCount(r.localFiles ?? 0)}</td>
                            <td class="text-end tv-num" title={`${r.localBytes ?? 0} bytes`}>
                              {formatBytes(r.localBytes ?? 0)}
                            </td>
                            <td class={`text-end tv-num ${r.needFiles ? "tv-num-busy" : "text-body-tertiary"}`}>
                              {formatCount(r.needFiles ?? 0)}
                            </td>
                            <td class={`text-end tv-num ${r.needBytes ? "tv-num-busy" : "text-body-tertiary"}`} title={`${r.needBytes ?? 0} bytes`}>
                              {formatBytes(r.needBytes ?? 0)}
                            </td>
                          </tr>
                        ))}
                      </tbody>
                    </table>
                  </div>
                  {pages > 1 && (
                    <div class="card-footer">
                      <Pager page={current} pages={pages} total={sorted.length} perPage={PER_PAGE} onPage={setPage} what="devices" />
                    </div>
                  )}
                </>
              )}
            </div>
          </div>
        </div>
      )}
    </div>
  );
}
