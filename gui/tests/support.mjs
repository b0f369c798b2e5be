// Starting the programs the browser tests need: the device simulator, one
// real Syncthing and tavrosrv, each on a free loopback port with its own
// temporary home; every process is ended by its own process ID.
import { spawn, execFileSync } from "node:child_process";
import { mkdirSync, openSync, readFileSync, writeFileSync, existsSync } from "node:fs";
import net from "node:net";
import path from "node:path";

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitFor(fn, { timeout = 60_000, step = 250, what = "condition" } = {}) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    await sleep(step);
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message ?? last}` : ""}`);
}

const children = [];

// Children never outlive the test, also when it is stopped from outside
// (ctest's time-out, Ctrl-C).
process.on("exit", () => {
  for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill("SIGKILL");
});
for (const sig of ["SIGINT", "SIGTERM"]) process.on(sig, () => process.exit(128 + (sig === "SIGINT" ? 2 : 15)));

function start(cmd, args, logFile, opts = {}) {
  const fd = openSync(logFile, "w");
  const child = spawn(cmd, args, { stdio: ["ignore", fd, fd], ...opts });
  child.logFile = logFile;
  children.push(child);
  return child;
}

/** Ends every process this module started, by its own process ID. */
export async function stopAll() {
  for (const c of children.reverse()) {
    if (c.exitCode === null && c.signalCode === null) {
      const gone = new Promise((r) => c.once("exit", r));
      c.kill("SIGTERM");
      await Promise.race([gone, sleep(5000)]);
      if (c.exitCode === null && c.signalCode === null) c.kill("SIGKILL");
    }
  }
  children.length = 0;
}

export async function startDeviceSim(bin, dir, devices) {
  const port = await freePort();
  const ids = path.join(dir, "devicesim.ids");
  start(bin, ["--listen", `127.0.0.1:${port}`, "--devices", String(devices), "--folders", "2", "--key-prefix", "simkey-", "--ids-file", ids], path.join(dir, "devicesim.log"));
  await waitFor(() => existsSync(ids), { what: "the device simulator" });
  const list = readFileSync(ids, "utf8")
    .trim()
    .split("\n")
    .map((l) => {
      const [apiKey, deviceID, name] = l.split("\t");
      return { apiKey, deviceID, name, port };
    });
  return { port, devices: list };
}

function setOption(xml, tag, value) {
  const re = new RegExp(`<${tag}>[^<]*</${tag}>`);
  return re.test(xml) ? xml.replace(re, `<${tag}>${value}</${tag}>`) : xml.replace("</options>", `    <${tag}>${value}</${tag}>\n    </options>`);
}

/** One real Syncthing with its REST API over HTTPS on a loopback port and one folder "data". */
export async function startSyncthing(dir) {
  const home = path.join(dir, "syncthing");
  mkdirSync(home, { recursive: true });
  const env = { ...process.env, HOME: home, STNOUPGRADE: "1" };
  execFileSync("syncthing", ["generate", "--home", home, "--no-default-folder"], { env, stdio: "ignore" });
  const cfgPath = path.join(home, "config.xml");
  let xml = readFileSync(cfgPath, "utf8");
  const deviceID = xml.match(/<device id="([A-Z0-9-]+)"/)[1];
  const port = await freePort();
  const listen = await freePort();
  const apiKey = "e2e-api-key-0123456789";
  const data = path.join(home, "data");
  mkdirSync(data);
  writeFileSync(path.join(data, "hello.txt"), "hello from the browser test\n");
  xml = xml.replace(/<gui enabled="true" tls="false"/, '<gui enabled="true" tls="true"');
  xml = xml.replace(/(<gui[^>]*>\s*<address>)[^<]*(<\/address>)/, `$1127.0.0.1:${port}$2`);
  xml = xml.replace(/<apikey>[^<]*<\/apikey>/, `<apikey>${apiKey}</apikey>`);
  for (const [k, v] of [
    ["globalAnnounceEnabled", "false"],
    ["localAnnounceEnabled", "false"],
    ["relaysEnabled", "false"],
    ["natEnabled", "false"],
    ["urAccepted", "-1"],
    ["crashReportingEnabled", "false"],
    ["autoUpgradeIntervalH", "0"],
    ["startBrowser", "false"],
    ["listenAddress", `tcp://127.0.0.1:${listen}`],
  ])
    xml = setOption(xml, k, v);
  xml = xml.replace(
    "</configuration>",
    `    <folder id="data" label="Original" path="${data}" type="sendreceive" rescanIntervalS="3600" fsWatcherEnabled="false">\n        <device id="${deviceID}"></device>\n    </folder>\n</configuration>`,
  );
  writeFileSync(cfgPath, xml);
  const child = start("syncthing", ["serve", "--home", home, "--no-browser", "--no-restart", "--no-upgrade"], path.join(dir, "syncthing.log"), { env });
  await waitFor(
    async () => {
      const r = await fetch(`https://127.0.0.1:${port}/rest/system/ping`, { headers: { "X-API-Key": apiKey } });
      return r.ok;
    },
    { what: "Syncthing" },
  );
  return { deviceID, port, apiKey, child, dataDir: data };
}

export async function startTavro(bin, dir, { cwd, password }) {
  const port = await freePort();
  const home = path.join(dir, "tavro");
  const child = start(
    bin,
    [
      "--home", home,
      "--listen-address", `127.0.0.1:${port}`,
      "--check-interval", "2s",
      "--disable-v4-disco",
      "--disable-v6-disco",
      "--initial-admin-password", password,
    ],
    path.join(dir, "tavrosrv.log"),
    { cwd, env: Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith("TAVRO_"))) },
  );
  const url = `https://127.0.0.1:${port}`;
  await waitFor(async () => (await fetch(`${url}/api/v1/system`)).ok, { what: "tavrosrv" });
  return { url, port, child, log: () => readFileSync(child.logFile, "utf8") };
}

/** A REST client with a bearer token. */
export async function restClient(url, userID, password) {
  const r = await fetch(`${url}/api/v1/login`, { method: "POST", body: JSON.stringify({ userID, password }) });
  if (!r.ok) throw new Error(`login: ${r.status}`);
  const { token } = await r.json();
  const call = async (method, p, body, want = [200, 204]) => {
    const res = await fetch(url + p, {
      method,
      headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
      body: body === undefined ? undefined : typeof body === "string" ? body : JSON.stringify(body),
    });
    const text = await res.text();
    if (want && !want.includes(res.status)) throw new Error(`${method} ${p}: ${res.status} ${text}`);
    return { status: res.status, text, json: () => JSON.parse(text) };
  };
  return { call, token };
}
