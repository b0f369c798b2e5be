// The dashboard: device and folder summaries, refreshed every half minute
// in place (the tab, the scroll position and the charts stay as they are).
import { useEffect, useRef, useState } from "preact/hooks";
import { api, errorText } from "../api";
import { DoughnutCard } from "../components/chart";
import { ErrorAlert, Loading, SuccessAlert, useInterval, useTitle } from "../components/common";
import { formatCount } from "../format";
import { href, tagsHref } from "../router";
import { takeDashboardNotice } from "../state";
import type { DeviceSummary, FolderLabel, FolderSummary } from "../types";

const REFRESH_MS = 30_000;
const COLORS = {
  good: "#198754",
  busy: "#0d6efd",
  bad: "#dc3545",
  idle: "#adb5bd",
  warn: "#fd7e14",
};

// The tab survives leaving the dashboard and coming back.
let lastTab: "devices" | "folders" = "devices";

interface Data {
  devices: DeviceSummary[];
  folders: FolderSummary[];
  labels: Map<string, string>;
  at: Date;
}

export function DashboardView() {
  useTitle("Dashboard");
  const [tab, setTab] = useState<"devices" | "folders">(lastTab);
  const [data, setData] = useState<Data | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState(() => takeDashboardNotice());
  const inFlight = useRef<AbortController | null>(null);

  const load = async () => {
    inFlight.current?.abort();
    const ac = new AbortController();
    inFlight.current = ac;
    setLoading(true);
    try {
      const [devices, folders, labels] = await Promise.all([
        api.devicesSummary(ac.signal),
        api.foldersSummary(ac.signal),
        api.folders().catch(() => [] as FolderLabel[]),
      ]);
      if (ac.signal.aborted) return;
      const m = new Map<string, string>();
      for (const f of labels) if (f.folder && f.label) m.set(f.folder, f.label);
      setData({ devices, folders, labels: m, at: new Date() });
      setError(null);
    } catch (e) {
      if (!ac.signal.aborted) setError(errorText(e));
    } finally {
      if (inFlight.current === ac) setLoading(false);
    }
  };
  useEffect(() => {
    load();
    return () => inFlight.current?.abort();
  }, []);
  useInterval(load, REFRESH_MS);

  const choose = (t: "devices" | "folders") => {
    lastTab = t;
    setTab(t);
  };
  const onTabKey = (e: KeyboardEvent) => {
    if (e.key === "ArrowRight" || e.key === "ArrowLeft") {
      const next = tab === "devices" ? "folders" : "devices";
      choose(next);
      document.getElementById(`tab-${next}`)?.focus();
      e.preventDefault();
    }
  };

  return (
    <div class="tv-dashboard">
      <div class="d-flex flex-wrap align-items-center gap-2 mb-3">
        <h1 class="h3 mb-0 me-auto">Dashboard</h1>
        {data && (
          <span class="small text-body-secondary" aria-live="polite">
            Updated {data.at.toLocaleTimeString()}
          </span>
        )}
        <button type="button" class="btn btn-sm btn-outline-secondary" onClick={load} disabled={loading} title="Refresh now">
          <i class={`bi bi-arrow-clockwise ${loading && data ? "tv-spin" : ""}`} aria-hidden="true" />
          <span class="visually-hidden">Refresh</span>
        </button>
      </div>
      <SuccessAlert text={notice} onClose={() => setNotice(null)} />
      <ErrorAlert error={error} />
      <ul class="nav nav-tabs mb-3" role="tablist" onKeyDown={onTabKey}>
        {(["devices", "folders"] as const).map((t) => (
          <li class="nav-item" role="presentation" key={t}>
            <button
              id={`tab-${t}`}
              type="button"
              role="tab"
              class={`nav-link ${tab === t ? "active" : ""}`}
              aria-selected={tab === t}
              aria-controls={`panel-${t}`}
              tabIndex={tab === t ? 0 : -1}
              onClick={() => choose(t)}
            >
              <i class={`bi ${t === "devices" ? "bi-hdd-network" : "bi-folder2"} me-1`} aria-hidden="true" />
              {t === "devices" ? "Devices" : "Folders"}
            </button>
          </li>
        ))}
      </ul>
      {!data && <Loading active={loading} />}
      {data && (
        <div id={`panel-${tab}`} role="tabpanel" aria-labelledby={`tab-${tab}`}>
          {tab === "devices" ? <DevicesTab rows={data.devices} /> : <FoldersTab rows={data.folders} labels={data.labels} />}
        </div>
      )}
    </div>
  );
}

function DevicesTab({ rows }: { rows: DeviceSummary[] }) {
  const total = rows.find((r) => !r.tag);
  const tagged = rows.filter((r) => r.tag);
  if (!total || total.online + total.offline === 0) {
    return (
      <div class="tv-empty text-center text-body-secondary py-5">
        <i class="bi bi-hdd-network fs-1 d-block mb-2" aria-hidden="true" />
        There are no devices yet. Add some on the device tab!
        <div class="mt-3">
          <a class="btn btn-primary btn-sm" href={href("device")}>
            <i class="bi bi-plus-lg" aria-hidden="true" /> Add Device
          </a>
        </div>
      </div>
    );
  }
  const devices = total.online + total.offline;
  const pending = total.online - total.cfgSynced;
  const pct = (n: number, of: number) => (of ? `${Math.round((n / of) * 100)} %` : "–");
  return (
    <>
      <div class="row g-3 mb-4">
        <div class="col-12 col-md-4">
          <DoughnutCard
            title="Device Online Status"
            center={pct(total.online, devices)}
            centerCaption="online"
            slices={[
              { label: "Online", value: total.online, color: COLORS.good },
              { label: "Offline", value: total.offline, color: COLORS.bad },
            ]}
          />
        </div>
        <div class="col-12 col-md-4">
          <DoughnutCard
            title="Device Sync Status"
            center={pct(total.inSync, total.online)}
            centerCaption="in sync"
            slices={[
              { label: "In Sync", value: total.inSync, color: COLORS.good },
              { label: "Syncing", value: total.syncing, color: COLORS.busy },
              { label: "Errored", value: total.errored, color: COLORS.bad },
              {
                label: "No Folders",
                value: Math.max(0, total.online - total.inSync - total.syncing - total.errored),
                color: COLORS.idle,
              },
            ]}
          />
        </div>
        <div class="col-12 col-md-4">
          <DoughnutCard
            title="Device Configuration Status"
            center={pct(total.cfgSynced, total.online)}
            centerCaption="configured"
            slices={[
              { label: "In Sync", value: total.cfgSynced, color: COLORS.good },
              { label: "Pending", value: pending, color: COLORS.warn },
            ]}
          />
        </div>
      </div>
      <div class="card shadow-sm">
        <div class="table-responsive">
          <table class="table table-sm table-hover align-middle mb-0 tv-summary-table" id="device-summary">
            <thead>
              <tr class="tv-group-row">
                <th rowSpan={2} class="align-bottom">
                  Tag
                </th>
                <th colSpan={3} class="text-center border-start">
                  Online Status
                </th>
                <th colSpan={3} class="text-center border-start">
                  Sync Status
                </th>
                <th colSpan={2} class="text-center border-start">
                  Config Status
                </th>
              </tr>
              <tr>
                <th class="text-end border-start">Devices</th>
                <th class="text-end">Online</th>
                <th class="text-end">Offline</th>
                <th class="text-end border-start">In Sync</th>
                <th class="text-end">Syncing</th>
                <th class="text-end">Errored</th>
                <th class="text-end border-start">In Sync</th>
                <th class="text-end">Pending</th>
              </tr>
            </thead>
            <tbody>
              {tagged.map((r) => (
                <SummaryRow key={r.tag} row={r} />
              ))}
            </tbody>
            <tfoot>
              <SummaryRow row={total} />
            </tfoot>
          </table>
        </div>
      </div>
    </>
  );
}

function Num({ n, kind, first }: { n: number; kind?: "good" | "bad" | "warn" | "busy"; first?: boolean }) {
  const cls = n > 0 && kind ? `tv-num-${kind}` : n === 0 ? "text-body-tertiary" : "";
  return <td class={`text-end tv-num ${cls} ${first ? "border-start" : ""}`}>{formatCount(n)}</td>;
}

function SummaryRow({ row }: { row: DeviceSummary }) {
  const isTotal = !row.tag;
  return (
    <tr class={isTotal ? "tv-total fw-semibold" : ""}>
      <th scope="row" class="fw-normal">
        {isTotal ? (
          <span class="fw-semibold">Total</span>
        ) : (
          <a href={tagsHref("devices", [row.tag!])} class="tv-tag-link">
            <i class="bi bi-tag me-1 text-body-secondary" aria-hidden="true" />
            {row.tag}
          </a>
        )}
      </th>
      <Num n={row.online + row.offline} first />
      <Num n={row.online} kind="good" />
      <Num n={row.offline} kind="bad" />
      <Num n={row.inSync} kind="good" first />
      <Num n={row.syncing} kind="busy" />
      <Num n={row.errored} kind="bad" />
      <Num n={row.cfgSynced} kind="good" first />
      <Num n={row.online - row.cfgSynced} kind="warn" />
    </tr>
  );
}

const FOLDERS_PER_PAGE = 100;

function FoldersTab({ rows, labels }: { rows: FolderSummary[]; labels: Map<string, string> }) {
  const [find, setFind] = useState("");
  const [limit, setLimit] = useState(FOLDERS_PER_PAGE);
  if (rows.length === 0) {
    return (
      <div class="tv-empty text-center text-body-secondary py-5">
        <i class="bi bi-folder2 fs-1 d-block mb-2" aria-hidden="true" />
        There are no folders yet. Folders will show up once they have been polled from devices.
      </div>
    );
  }
  const needle = find.trim().toLowerCase();
  const shown = needle
    ? rows.filter((r) => r.folder.toLowerCase().includes(needle) || (labels.get(r.folder) ?? "").toLowerCase().includes(needle))
    : rows;
  return (
    <>
      {rows.length > 10 && (
        <input
          type="search"
          class="form-control form-control-sm mb-2 tv-search"
          placeholder="Find a folder by ID or label"
          aria-label="Find a folder"
          value={find}
          onInput={(e) => setFind((e.target as HTMLInputElement).value)}
        />
      )}
      <div class="card shadow-sm">
        <div class="table-responsive">
          <table class="table table-sm table-hover align-middle mb-0 tv-summary-table" id="folder-summary">
            <thead>
              <tr class="tv-group-row">
                <th rowSpan={2} class="align-bottom">
                  Folder
                </th>
                <th colSpan={3} class="text-center border-start">
                  Online Status
                </th>
                <th colSpan={3} class="text-center border-start">
                  Sync Status
                </th>
              </tr>
              <tr>
                <th class="text-end border-start">Devices</th>
                <th class="text-end">Online</th>
                <th class="text-end">Offline</th>
                <th class="text-end border-start">In Sync</th>
                <th class="text-end">Syncing</th>
                <th class="text-end">Errored</th>
              </tr>
            </thead>
            <tbody>
              {shown.slice(0, limit).map((r) => {
                const label = labels.get(r.folder);
                return (
                  <tr key={r.folder}>
                    <th scope="row" class="fw-normal">
                      <a href={href("folder", r.folder)}>
                        <i class="bi bi-folder2 me-1 text-body-secondary" aria-hidden="true" />
                        {label ? (
                          <>
                            {label} <span class="text-body-secondary small">({r.folder})</span>
                          </>
                        ) : (
                          r.folder
                        )}
                      </a>
                    </th>
                    <Num n={r.online + r.offline} first />
                    <Num n={r.online} kind="good" />
                    <Num n={r.offline} kind="bad" />
                    <Num n={r.inSync} kind="good" first />
                    <Num n={r.syncing} kind="busy" />
                    <Num n={r.errored} kind="bad" />
                  </tr>
                );
              })}
            </tbody>
          </table>
        </div>
      </div>
      {shown.length > limit && (
        <button type="button" class="btn btn-link" onClick={() => setLimit(limit + FOLDERS_PER_PAGE)}>
          Show more ({formatCount(shown.length - limit)} not shown)
        </button>
      )}
      {needle && shown.length === 0 && <p class="text-body-secondary mt-2">No folder matches “{find}”.</p>}
    </>
  );
}
