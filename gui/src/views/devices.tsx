// The device list and the device view.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { ApiError, api, errorText } from "../api";
import {
  ErrorAlert,
  Field,
  Icon,
  Loading,
  Pager,
  SuccessAlert,
  focusFirstInvalid,
  useAutofocus,
  useTitle,
} from "../components/common";
import { JsonTree } from "../components/jsontree";
import { TagFilterCard, TagsCard } from "../components/tags";
import { deviceName, formatBytes, formatTime, matches } from "../format";
import { href, navigate, replaceRoute, tagsHref } from "../router";
import { useApp } from "../state";
import type { Device, DeviceStatus, DeviceVersion } from "../types";
import { list } from "../types";

const PER_PAGE = 25;

// Where the user was in the list, kept while the application runs so that
// coming back from a device shows the same page.
const listMemory = { key: "", page: 0, search: "" };

export function DeviceListView({ tags }: { tags: string[] }) {
  useTitle("Devices");
  const { user } = useApp();
  const [devices, setDevices] = useState<Device[] | null>(null);
  const [allTags, setAllTags] = useState<string[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const key = tags.join("\u0000");
  const [page, setPage] = useState(listMemory.key === key ? listMemory.page : 0);
  const [search, setSearch] = useState(listMemory.key === key ? listMemory.search : "");

  useEffect(() => {
    const ac = new AbortController();
    setLoading(true);
    Promise.all([api.devices(ac.signal), api.tags(ac.signal)])
      .then(([d, t]) => {
        setDevices(d);
        setAllTags(t);
        setError(null);
      })
      .catch((e) => {
        if (!ac.signal.aborted) setError(errorText(e));
      })
      .finally(() => {
        if (!ac.signal.aborted) setLoading(false);
      });
    return () => ac.abort();
  }, []);

  const filtered = useMemo(() => {
    if (!devices) return [];
    const needle = search.trim().toLowerCase();
    return devices.filter((d) => {
      const dt = list(d.tags);
      if (!tags.every((t) => dt.includes(t))) return false;
      if (!needle) return true;
      return matches(d.label, needle) || matches(d.deviceID, needle) || matches(d.apiAddress, needle);
    });
  }, [devices, key, search]);

  const pages = Math.max(1, Math.ceil(filtered.length / PER_PAGE));
  const current = Math.min(page, pages - 1);
  useEffect(() => {
    listMemory.key = key;
    listMemory.page = current;
    listMemory.search = search;
  }, [key, current, search]);
  useEffect(() => {
    if (listMemory.key !== key) setPage(0);
  }, [key]);

  const shown = filtered.slice(current * PER_PAGE, (current + 1) * PER_PAGE);
  const setTags = (t: string[]) => {
    setPage(0);
    replaceRoute(tagsHref("devices", t));
  };
  const canEdit = !!user?.permissions.editDevices;

  return (
    <div class="row g-3">
      <div class="col-12 col-lg-9 order-2 order-lg-1">
        <div class="d-flex flex-wrap align-items-center gap-2 mb-3">
          <h1 class="h3 mb-0 me-auto">Devices</h1>
          {canEdit && (
            <a class="btn btn-primary btn-sm" href={href("device")}>
              <Icon name="plus-lg" label=" Add Device" />
            </a>
          )}
        </div>
        <ErrorAlert error={error} />
        {devices && devices.length > 0 && (
          <input
            type="search"
            class="form-control mb-2 tv-search"
            placeholder="Search by label, device ID or address"
            aria-label="Search devices"
            value={search}
            onInput={(e) => {
              setSearch((e.target as HTMLInputElement).value);
              setPage(0);
            }}
          />
        )}
        <Loading active={loading} />
        {devices && devices.length === 0 && (
          <div class="tv-empty text-center text-body-secondary py-5">
            <i class="bi bi-hdd-network fs-1 d-block mb-2" aria-hidden="true" />
            There are no devices yet.
          </div>
        )}
        {devices && devices.length > 0 && (
          <>
            <Pager page={current} pages={pages} total={filtered.length} perPage={PER_PAGE} onPage={setPage} what="devices" />
            {filtered.length === 0 ? (
              <p class="text-body-secondary">No device matches the filter.</p>
            ) : (
              <div class="list-group shadow-sm tv-device-list">
                {shown.map((d) => (
                  <a key={d.deviceID} href={href("device", d.deviceID)} class="list-group-item list-group-item-action tv-device-row">
                    <div class="d-flex flex-wrap align-items-center gap-2">
                      <i class="bi bi-hdd text-body-secondary" aria-hidden="true" />
                      <span class="fw-semibold tv-device-name">{deviceName(d)}</span>
                      {d.apiReverseHTTP && (
                        <span class="badge text-bg-light border" title="Reached through a reverse HTTP tunnel">
                          <i class="bi bi-arrow-left-right" aria-hidden="true" /> tunnel
                        </span>
                      )}
                      <span class="ms-auto d-flex flex-wrap gap-1">
                        {list(d.tags).map((t) => (
                          <span key={t} class="badge rounded-pill text-bg-secondary tv-badge">
                            {t}
                          </span>
                        ))}
                      </span>
                    </div>
                    <div class="small text-body-secondary font-monospace text-truncate tv-device-id">{d.deviceID}</div>
                  </a>
                ))}
              </div>
            )}
            <Pager page={current} pages={pages} total={filtered.length} perPage={PER_PAGE} onPage={setPage} what="devices" />
          </>
        )}
      </div>
      <div class="col-12 col-lg-3 order-1 order-lg-2">
        <TagFilterCard tags={allTags} selected={tags} onChange={setTags} what="devices" />
      </div>
    </div>
  );
}

interface DeviceForm {
  deviceID: string;
  label: string;
  apiKey: string;
  apiReverseHTTP: boolean;
  apiAddress: string;
  apiPort: string;
}

type Checks = Partial<Record<keyof DeviceForm, string>>;

const emptyForm: DeviceForm = {
  deviceID: "",
  label: "",
  apiKey: "",
  apiReverseHTTP: false,
  apiAddress: "",
  apiPort: "8384",
};

function checkDevice(f: DeviceForm): Checks {
  const c: Checks = {};
  if (!f.deviceID.trim()) c.deviceID = "Device ID is required";
  if (!f.apiKey.trim()) c.apiKey = "API key is required";
  const port = f.apiPort.trim();
  if (!port) c.apiPort = "API port is required";
  else if (!/^\d+$/.test(port) || +port < 1 || +port > 65535) c.apiPort = "API port must be a number from 1 to 65535";
  return c;
}

// Shown once by the view that saving a new one opens.
let deviceSavedFlash: string | null = null;

export function DeviceView({ id }: { id?: string }) {
  const isNew = id === undefined;
  const { user } = useApp();
  const canEdit = !!user?.permissions.editDevices;
  const [form, setForm] = useState<DeviceForm>(emptyForm);
  const [loaded, setLoaded] = useState<Device | null>(null);
  const [tags, setTags] = useState<string[]>([]);
  const [known, setKnown] = useState<string[]>([]);
  const [status, setStatus] = useState<DeviceStatus | null | undefined>(undefined);
  const [version, setVersion] = useState<DeviceVersion | null | undefined>(undefined);
  const [config, setConfig] = useState<{ value: unknown; at: string } | null | undefined>(undefined);
  const [loading, setLoading] = useState(!isNew);
  const [error, setError] = useState<string | null>(null);
  const [saved, setSaved] = useState<string | null>(() => {
    const f = deviceSavedFlash;
    deviceSavedFlash = null;
    return f;
  });
  const [checks, setChecks] = useState<Checks>({});
  const [busy, setBusy] = useState(false);
  const formRef = useRef<HTMLFormElement>(null);
  const first = useAutofocus<HTMLInputElement>(canEdit);
  useTitle(isNew ? "New Device" : loaded ? deviceName(loaded) : "Device");

  useEffect(() => {
    api.tags().then(setKnown, () => {});
    if (isNew) {
      setForm(emptyForm);
      setLoaded(null);
      setTags([]);
      setLoading(false);
      return;
    }
    let live = true;
    setLoading(true);
    setError(null);
    const optional = <T,>(p: Promise<T>) => p.then((v) => v as T | null).catch((e) => (e instanceof ApiError && e.status === 401 ? Promise.reject(e) : null));
    (async () => {
      try {
        const d = await api.device(id!);
        if (!live) return;
        setLoaded(d);
        setForm({
          deviceID: d.deviceID,
          label: d.label ?? "",
          apiKey: d.apiKey ?? "",
          apiReverseHTTP: !!d.apiReverseHTTP,
          apiAddress: d.apiAddress ?? "",
          apiPort: d.apiPort ? String(d.apiPort) : "",
        });
        setTags(list(d.tags));
        const [s, v, c, t] = await Promise.all([
          optional(api.deviceStatus(id!)),
          optional(api.deviceVersion(id!)),
          optional(api.deviceConfig(id!, "polled")),
          optional(api.deviceTags(id!)),
        ]);
        if (!live) return;
        setStatus(s);
        setVersion(v);
        if (t) setTags(t);
        if (c && c.configuration) {
          try {
            setConfig({ value: JSON.parse(c.configuration), at: c.updatedAt });
          } catch {
            setConfig({ value: c.configuration, at: c.updatedAt });
          }
        } else setConfig(null);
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

  const set = <K extends keyof DeviceForm>(k: K, v: DeviceForm[K]) => {
    setForm((f) => ({ ...f, [k]: v }));
    if (checks[k]) setChecks((c) => ({ ...c, [k]: undefined }));
    setSaved(null);
  };

  const save = async (e: Event) => {
    e.preventDefault();
    const c = checkDevice(form);
    setChecks(c);
    if (Object.values(c).some(Boolean)) {
      focusFirstInvalid(formRef.current);
      return;
    }
    setBusy(true);
    setError(null);
    try {
      const dev: Device = {
        deviceID: form.deviceID.trim(),
        label: form.label.trim(),
        apiKey: form.apiKey.trim(),
        apiReverseHTTP: form.apiReverseHTTP,
        apiAddress: form.apiAddress.trim(),
        apiPort: Number(form.apiPort.trim()),
      };
      const stored = await api.putDevice(dev);
      if (isNew) {
        deviceSavedFlash = "The device was saved.";
        navigate("device", stored.deviceID || dev.deviceID);
      } else {
        setLoaded({ ...stored, tags });
        setSaved("The device was saved.");
      }
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  const remove = async () => {
    if (!loaded || !confirm(`Delete the device ${deviceName(loaded)}? Tavro stops monitoring and configuring it.`)) return;
    setBusy(true);
    try {
      await api.deleteDevice(loaded.deviceID);
      navigate("devices");
    } catch (err) {
      setError(errorText(err));
      setBusy(false);
    }
  };

  const readOnly = !canEdit;
  const inv = (k: keyof DeviceForm) => (checks[k] ? "is-invalid" : "");

  return (
    <div class="tv-device-view">
      <nav aria-label="breadcrumb">
        <ol class="breadcrumb small mb-2">
          <li class="breadcrumb-item">
            <a href={href("devices")}>Devices</a>
          </li>
          <li class="breadcrumb-item active" aria-current="page">
            {isNew ? "New Device" : loaded ? deviceName(loaded) : id}
          </li>
        </ol>
      </nav>
      <h1 class="h3 mb-3 text-break">{isNew ? "New Device" : loaded ? deviceName(loaded) : "Device"}</h1>
      <ErrorAlert error={error} onClose={() => setError(null)} />
      <Loading active={loading} />
      {!loading && (isNew || loaded) && (
        <div class="row g-3">
          <div class="col-12 col-xl-7">
            <div class="card shadow-sm mb-3">
              <div class="card-header fw-semibold">
                <Icon name="pencil-square" label=" Device" />
              </div>
              <div class="card-body">
                {readOnly && (
                  <p class="form-text mt-0">Your account may look at devices but not change them.</p>
                )}
                <SuccessAlert text={saved} onClose={() => setSaved(null)} />
                <form ref={formRef} onSubmit={save} noValidate>
                  <fieldset disabled={readOnly || busy}>
                    <Field
                      id="device-id"
                      label="Device ID *"
                      error={checks.deviceID}
                      help="View the Device ID in Syncthing under Actions > Show ID."
                    >
                      <input
                        ref={isNew ? first : undefined}
                        id="device-id"
                        class={`form-control font-monospace ${inv("deviceID")}`}
                        value={form.deviceID}
                        readOnly={!isNew}
                        required
                        spellcheck={false}
                        autocomplete="off"
                        placeholder="XXXXXXX-XXXXXXX-XXXXXXX-XXXXXXX-XXXXXXX-XXXXXXX-XXXXXXX-XXXXXXX"
                        aria-describedby="device-id-help"
                        onInput={(e) => set("deviceID", (e.target as HTMLInputElement).value.toUpperCase())}
                      />
                    </Field>
                    <Field id="device-label" label="Device Label">
                      <input
                        ref={!isNew ? first : undefined}
                        id="device-label"
                        class="form-control"
                        value={form.label}
                        autocomplete="off"
                        onInput={(e) => set("label", (e.target as HTMLInputElement).value)}
                      />
                    </Field>
                    {readOnly ? (
                      <Field id="device-apikey" label="Syncthing API Key">
                        <input
                          id="device-apikey"
                          class="form-control"
                          value={loaded?.apiKey || loaded?.apiKeySet ? "set" : "not set"}
                          readOnly
                        />
                      </Field>
                    ) : (
                      <Field
                        id="device-apikey"
                        label="Syncthing API Key *"
                        error={checks.apiKey}
                        help="View the API key in the Syncthing settings dialog or config.xml."
                      >
                        <input
                          id="device-apikey"
                          class={`form-control font-monospace ${inv("apiKey")}`}
                          value={form.apiKey}
                          required
                          spellcheck={false}
                          autocomplete="off"
                          aria-describedby="device-apikey-help"
                          onInput={(e) => set("apiKey", (e.target as HTMLInputElement).value)}
                        />
                      </Field>
                    )}
                    <div class="mb-3 form-check">
                      <input
                        id="device-reverse"
                        type="checkbox"
                        class="form-check-input"
                        checked={form.apiReverseHTTP}
                        aria-describedby="device-reverse-help"
                        onChange={(e) => set("apiReverseHTTP", (e.target as HTMLInputElement).checked)}
                      />
                      <label class="form-check-label" for="device-reverse">
                        Use reverse HTTP tunnel
                      </label>
                      <div class="form-text" id="device-reverse-help">
                        By default Tavro connects directly to the Syncthing API. When this is checked, Tavro will instead
                        expect an incoming connection from a Syncthing API tunnel. Use together with <code>tavrotunnelsrv</code>.
                      </div>
                    </div>
                    <div class="row g-2">
                      <div class="col-sm-8">
                        <Field id="device-address" label="Syncthing API Address" help="Leave address blank to use global discovery.">
                          <input
                            id="device-address"
                            class="form-control"
                            value={form.apiAddress}
                            placeholder="dynamic"
                            spellcheck={false}
                            autocomplete="off"
                            aria-describedby="device-address-help"
                            onInput={(e) => set("apiAddress", (e.target as HTMLInputElement).value)}
                          />
                        </Field>
                      </div>
                      <div class="col-sm-4">
                        <Field id="device-port" label="Syncthing API Port *" error={checks.apiPort}>
                          <input
                            id="device-port"
                            type="number"
                            min={1}
                            max={65535}
                            class={`form-control ${inv("apiPort")}`}
                            value={form.apiPort}
                            required
                            onInput={(e) => set("apiPort", (e.target as HTMLInputElement).value)}
                          />
                        </Field>
                      </div>
                    </div>
                    <div class="d-flex flex-wrap gap-2">
                      <button type="submit" class="btn btn-primary">
                        {busy && <span class="spinner-border spinner-border-sm me-1" aria-hidden="true" />}
                        <Icon name="check-lg" label=" Save" />
                      </button>
                      {!isNew && (
                        <button type="button" class="btn btn-outline-danger ms-auto" onClick={remove}>
                          <Icon name="trash" label=" Delete Device" />
                        </button>
                      )}
                    </div>
                  </fieldset>
                </form>
              </div>
            </div>
          </div>
          <div class="col-12 col-xl-5">
            {isNew ? (
              <div class="card shadow-sm mb-3 tv-tags-card">
                <div class="card-header fw-semibold">
                  <Icon name="tags" label=" Tags" />
                </div>
                <div class="card-body">
                  <p class="form-text mt-0 mb-0">Save the device first, then give it tags.</p>
                </div>
              </div>
            ) : (
              <TagsCard
                tags={tags}
                known={known}
                canEdit={canEdit}
                note="Your account may not change tags of devices."
                onCreate={async (t) => {
                  await api.putDeviceTag(loaded!.deviceID, t);
                  setTags(await api.deviceTags(loaded!.deviceID));
                  if (!known.includes(t)) setKnown([...known, t].sort());
                }}
                onDelete={async (ts) => {
                  for (const t of ts) await api.deleteDeviceTag(loaded!.deviceID, t);
                  setTags(await api.deviceTags(loaded!.deviceID));
                }}
              />
            )}
            {!isNew && <StatusCard status={status} />}
            {!isNew && <VersionCard version={version} />}
          </div>
          {!isNew && (
            <div class="col-12">
              <div class="card shadow-sm mb-3 tv-config-card">
                <div class="card-header fw-semibold d-flex flex-wrap">
                  <span>
                    <Icon name="braces" label=" Device Config" />
                  </span>
                  {config && <span class="ms-auto small text-body-secondary fw-normal">polled {formatTime(config.at)}</span>}
                </div>
                <div class="card-body tv-json">
                  {config === undefined ? null : config === null ? (
                    <p class="text-body-secondary mb-0">No configuration has been polled from this device yet.</p>
                  ) : (
                    <JsonTree value={config.value} />
                  )}
                </div>
              </div>
            </div>
          )}
        </div>
      )}
    </div>
  );
}

function StatusCard({ status }: { status: DeviceStatus | null | undefined }) {
  return (
    <div class="card shadow-sm mb-3 tv-status-card">
      <div class="card-header fw-semibold">
        <i class="bi bi-activity" aria-hidden="true" />
        {status ? ` Device Status (at ${formatTime(status.updatedAt)})` : " Device Status"}
      </div>
      <div class="card-body">
        {status ? (
          <dl class="row mb-0 small">
            <dt class="col-5">CPU Usage:</dt>
            <dd class="col-7 mb-1">{(status.cpuPercent ?? 0).toFixed(2)} %</dd>
            <dt class="col-5">RAM Usage:</dt>
            <dd class="col-7 mb-0" title={`${status.sys ?? 0} bytes`}>
              {formatBytes(status.sys ?? 0)}
            </dd>
          </dl>
        ) : (
          <p class="text-body-secondary small mb-0">
            {status === undefined ? "…" : "No status yet: the device has not been reached."}
          </p>
        )}
      </div>
    </div>
  );
}

function VersionCard({ version }: { version: DeviceVersion | null | undefined }) {
  return (
    <div class="card shadow-sm mb-3 tv-version-card">
      <div class="card-header fw-semibold">
        <i class="bi bi-info-circle" aria-hidden="true" />
        {version ? ` Device Version (at ${formatTime(version.updatedAt)})` : " Device Version"}
      </div>
      <div class="card-body">
        {version ? (
          <dl class="row mb-0 small">
            <dt class="col-5">Version:</dt>
            <dd class="col-7 mb-1">{version.version}</dd>
            <dt class="col-5">System:</dt>
            <dd class="col-7 mb-0">
              {version.os}-{version.arch}
            </dd>
          </dl>
        ) : (
          <p class="text-body-secondary small mb-0">{version === undefined ? "…" : "No version yet."}</p>
        )}
      </div>
    </div>
  );
}

