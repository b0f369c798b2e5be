// The GUI end to end in a real browser: Debian's Chromium driven by
// playwright-core against a running tavrosrv that monitors simulated devices
// and one real Syncthing. Every view is saved as a screenshot in
// $TAVRO_SCREENSHOTS (default build/gui-screenshots).
//
// Environment: TAVROSRV and DEVICESIM name the binaries; TAVRO_SOURCE_DIR the
// checkout (the server's working directory). Exits with 77 (skipped) when
// Chromium or Syncthing is missing.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { execFileSync } from "node:child_process";
import { chromium } from "playwright-core";
import { restClient, startDeviceSim, startSyncthing, startTavro, stopAll, waitFor } from "./support.mjs";

process.env.NODE_TLS_REJECT_UNAUTHORIZED = "0"; // the servers' own self-signed certificates

const here = path.dirname(fileURLToPath(import.meta.url));
const source = process.env.TAVRO_SOURCE_DIR ?? path.resolve(here, "../..");
const TAVROSRV = process.env.TAVROSRV ?? path.join(source, "build/src/server/tavrosrv");
const DEVICESIM = process.env.DEVICESIM ?? path.join(source, "build/tools/devicesim/devicesim");
const SHOTS = process.env.TAVRO_SCREENSHOTS ?? path.join(source, "build/gui-screenshots");
const CHROMIUM = process.env.CHROMIUM ?? "/usr/bin/chromium";
const ADMIN_PASSWORD = "admin-password-e2e";
const SIM_DEVICES = 60;
// One more device that never answers: it keeps no label (polled devices
// take their Syncthing name) and counts offline.
const DEAD_ID = "AAAAAAA-BBBBBBB-CCCCCCC-DDDDDDD-EEEEEEE-FFFFFFF-GGGGGGG-HHHHHHH";
const TOTAL = SIM_DEVICES + 1;
// How long an action or a wait for an element may take: Playwright's 30 s
// default is missed on a loaded machine (a reload of the application, a
// view after a log-in), where nothing is wrong but Chromium and the server
// get a fraction of a core. A bound against hangs, not a timing check.
const WAIT_MS = 120_000;

function have(cmd) {
  try {
    execFileSync("sh", ["-c", `command -v ${cmd}`], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
}
if (!existsSync(CHROMIUM) || !have("syncthing")) {
  console.log(`skipped: needs ${CHROMIUM} and syncthing`);
  process.exit(77);
}

const work = mkdtempSync(path.join(tmpdir(), "tavro-gui-e2e-"));
let sim, st, srv, admin, browser, context, page;

async function shot(name, p = page) {
  mkdirSync(SHOTS, { recursive: true });
  await p.evaluate(() => window.scrollTo(0, 0)); // the sticky navigation bar stays on top
  await p.waitForTimeout(350); // let charts finish their short animation
  await p.screenshot({ path: path.join(SHOTS, `${name}.png`), fullPage: true });
}

async function go(hash, p = page) {
  await p.goto(`${srv.url}/${hash}`);
}

before(async () => {
  sim = await startDeviceSim(DEVICESIM, work, SIM_DEVICES);
  st = await startSyncthing(work);
  srv = await startTavro(TAVROSRV, work, { cwd: source, password: ADMIN_PASSWORD });
  admin = await restClient(srv.url, "admin", ADMIN_PASSWORD);
  // The simulated fleet: half labelled, tags "lab" on the first 30, "edge" on every third.
  for (const [i, d] of sim.devices.entries()) {
    await admin.call("PUT", `/api/v1/devices/${d.deviceID}`, {
      deviceID: d.deviceID,
      apiKey: d.apiKey,
      apiAddress: "127.0.0.1",
      apiPort: d.port,
      label: i % 2 === 0 ? `sim-${String(i).padStart(2, "0")}` : "",
    });
    if (i < 30) await admin.call("PUT", `/api/v1/devices/${d.deviceID}/tags/lab`);
    if (i % 3 === 0) await admin.call("PUT", `/api/v1/devices/${d.deviceID}/tags/edge`);
  }
  await admin.call("PUT", `/api/v1/devices/${DEAD_ID}`, { apiKey: "none", apiAddress: "127.0.0.1", apiPort: 9 });
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1366, height: 900 } });
  context.setDefaultTimeout(WAIT_MS);
  page = await context.newPage();
  page.on("dialog", (d) => d.accept());
});

after(async () => {
  await browser?.close();
  await stopAll();
  rmSync(work, { recursive: true, force: true });
});

async function login(userID, password) {
  await go("#/login");
  await page.getByLabel("User ID").fill(userID);
  await page.getByLabel("Password").fill(password);
  await page.getByRole("button", { name: "Log in" }).click();
}

test("the GUI is served with the version's entity tag, the documents and the API description", async (t) => {
  // From the archive inside the program, not from a directory.
  assert.doesNotMatch(srv.log(), /Falling back to local assets/);
  const sys = await (await fetch(`${srv.url}/api/v1/system`)).json();
  const res = await fetch(`${srv.url}/`);
  assert.equal(res.status, 200);
  assert.equal(res.headers.get("etag"), `"${sys.version}"`);
  assert.match(await res.text(), /<div id="app">/);
  for (const doc of ["docs/tavro-handbook.pdf", "docs/tavro-rest-api.pdf"]) {
    const r = await fetch(`${srv.url}/${doc}`);
    assert.equal(r.status, 200, doc);
    assert.equal(r.headers.get("content-type"), "application/pdf");
    assert.equal(Buffer.from(await r.arrayBuffer()).subarray(0, 5).toString(), "%PDF-");
  }
  // Every route the API description names exists on the server: no route
  // gives 405 (non-GET) or the file server's 404 (GET).
  const apiDoc = await (await fetch(`${srv.url}/api/v1/openapi.json`)).json();
  assert.equal(apiDoc.info.version, sys.version);
  const fill = (p) =>
    p
      .replace("{deviceID}", "NO-SUCH-DEVICE")
      .replace("{tag}", "no-such-tag")
      .replace("{tplID}", "987654")
      .replace("{user}", "no-such-user")
      .replace("{folderID}", "no-such-folder")
      .replace("{stage}", "polled");
  let checked = 0;
  const unwired = [];
  for (const p of ["/api/v1/forgot", "/api/v1/hold"]) if (!(await routeWired(p))) unwired.push(p);
  if (unwired.length) t.diagnostic(`not wired in this server: ${unwired.join(", ")}`);
  for (const [p, item] of Object.entries(apiDoc.paths)) {
    if (unwired.includes(p)) continue;
    for (const method of ["get", "post", "put", "delete"]) {
      if (!item[method]) continue;
      let url = fill(p);
      if (item[method].operationId === "putFolderByQuery") url += "?folderID=no-such-folder";
      // Bodies that do not decode: nothing is created or changed.
      const body = method === "post" || method === "put" ? "not json" : undefined;
      const r = await admin.call(method.toUpperCase(), url, body, null);
      const what = `${method.toUpperCase()} ${p} -> ${r.status} ${r.text.slice(0, 60)}`;
      assert.notEqual(r.status, 405, what);
      assert.ok(!(r.status === 404 && /page not found/.test(r.text)), what);
      checked++;
    }
  }
  assert.ok(checked >= 40, `checked ${checked} operations`);
});

// Password reset and the tunnels' hold route come with their own modules;
// a server built without them answers 405.
async function routeWired(p) {
  return (await fetch(srv.url + p, { method: "POST", body: "{}" })).status !== 405;
}

test("log-in refuses a wrong password and opens the dashboard", async (t) => {
  await go("");
  await page.getByRole("button", { name: "Log in" }).waitFor();
  const system = await (await fetch(`${srv.url}/api/v1/system`)).json();
  await page.getByText(`Version ${system.version}`).waitFor();
  await page.getByText(`Build ${system.buildTime}`).waitFor();
  await page.getByRole("link", { name: "I forgot :(" }).waitFor();
  await login("admin", "not-the-password");
  await page.getByText("Bad userID or password").waitFor();
  await shot("01-login-refused");

  await page.getByRole("link", { name: "I forgot :(" }).click();
  await page.getByText("Enter your user ID or your email address. A password reset link will be sent to you via email.").waitFor();
  await page.getByLabel("User ID or Email Address").fill("admin");
  if (await routeWired("/api/v1/forgot")) {
    await page.getByRole("button", { name: "Reset Password" }).click();
    await page.getByText("Check your email! Don't forget the spam folder.").waitFor();
  } else t.diagnostic("the server has no /api/v1/forgot route: the request is not sent");
  await shot("02-forgot");

  await login("ADMIN", ADMIN_PASSWORD);
  await page.getByRole("heading", { name: "Dashboard" }).waitFor();
  assert.match(page.url(), /#\/dashboard$/);
});

test("dashboard: three charts, counts per tag with Pending, folders", async () => {
  // Wait until the fleet has been polled (the Total row counts the devices).
  await waitFor(
    async () => {
      await page.getByRole("button", { name: "Refresh" }).click();
      const cells = await page.locator("#device-summary tfoot td").allTextContents();
      return cells.length && Number(cells[0].replace(/,/g, "")) === TOTAL && Number(cells[2]) === 1;
    },
    { timeout: 90_000, step: 1500, what: "the fleet to be polled" },
  );
  for (const t of ["Device Online Status", "Device Sync Status", "Device Configuration Status"])
    await page.getByRole("heading", { name: t }).waitFor();
  assert.equal(await page.locator(".tv-chart-card canvas").count(), 3);
  const headers = await page.locator("#device-summary thead th").allTextContents();
  for (const h of ["Tag", "Online Status", "Sync Status", "Config Status", "Devices", "Online", "Offline", "In Sync", "Syncing", "Errored", "Pending"])
    assert.ok(headers.includes(h), `header ${h} in ${headers}`);
  // Each row: Pending is Online minus configured (In Sync of the config group).
  const rows = await page.locator("#device-summary tbody tr, #device-summary tfoot tr").all();
  assert.ok(rows.length >= 3, "rows for lab, edge and Total");
  for (const row of rows) {
    const n = (await row.locator("td").allTextContents()).map((x) => Number(x.replace(/,/g, "")));
    assert.equal(n[0], n[1] + n[2], "Devices = Online + Offline");
    assert.equal(n[7], n[1] - n[6], "Pending = Online - cfgSynced");
  }
  const labRow = page.locator("#device-summary tbody tr", { has: page.getByRole("link", { name: "lab" }) });
  assert.equal((await labRow.locator("td").first().textContent()).trim(), "30");
  await shot("03-dashboard-devices");

  await page.getByRole("tab", { name: "Folders" }).click();
  await waitFor(
    async () => {
      await page.getByRole("button", { name: "Refresh" }).click();
      return (await page.locator("#folder-summary tbody tr").count()) > 0;
    },
    { timeout: 90_000, step: 1500, what: "folders to be reported" },
  );
  const fh = await page.locator("#folder-summary thead th").allTextContents();
  for (const h of ["Folder", "Online Status", "Sync Status", "Devices", "Online", "Offline", "In Sync", "Syncing", "Errored"]) assert.ok(fh.includes(h), h);
  await shot("04-dashboard-folders");
});

test("dashboard refreshes every half minute and keeps the tab", async () => {
  const p = await context.newPage();
  await p.clock.install();
  await go("#/dashboard", p);
  await p.getByRole("tab", { name: "Folders" }).click();
  await p.locator("#folder-summary").waitFor();
  let polls = 0;
  p.on("request", (r) => {
    if (r.url().endsWith("/api/v1/summary/devices")) polls++;
  });
  await p.clock.fastForward("00:31");
  await waitFor(() => polls >= 1, { timeout: WAIT_MS, what: "the refresh" });
  assert.equal(await p.getByRole("tab", { name: "Folders" }).getAttribute("aria-selected"), "true");
  await p.close();
});

test("device list: 25 a page, names, tag filter", async () => {
  await page.getByRole("link", { name: "Devices" }).first().click();
  await page.getByRole("heading", { name: "Devices", exact: true }).waitFor();
  await page.locator(".tv-device-row").first().waitFor();
  assert.equal(await page.locator(".tv-device-row").count(), 25);
  await page.getByText(`1–25 of ${TOTAL} devices`).first().waitFor();
  const names = await page.locator(".tv-device-name").allTextContents();
  // Labelled: label and the last ID group; unlabelled: the first three groups.
  const labelled = sim.devices[0];
  const all = [];
  for (let i = 0; i < 3; i++) {
    await page.getByText(`${i * 25 + 1}–${Math.min(TOTAL, i * 25 + 25)} of ${TOTAL} devices`).first().waitFor();
    all.push(...(await page.locator(".tv-device-name").allTextContents()));
    if (i < 2) await page.getByRole("button", { name: "Next" }).first().click();
  }
  assert.ok(all.includes(`sim-00 (${labelled.deviceID.split("-").at(-1)})`), "labelled device name");
  assert.ok(all.includes("AAAAAAA-BBBBBBB-CCCCCCC"), `unlabelled device by its first three groups in ${all}`);
  assert.equal(new Set(all).size, TOTAL, "three pages hold every device once");
  assert.ok(names.length === 25);
  await page.getByText(`51–${TOTAL} of ${TOTAL} devices`).first().waitFor();
  assert.ok(await page.getByRole("button", { name: "Next" }).first().isDisabled());

  await page.getByRole("button", { name: "lab", exact: true }).click();
  await page.getByText("1–25 of 30 devices").first().waitFor();
  assert.match(page.url(), /#\/devices\/lab$/);
  await page.getByRole("button", { name: "edge", exact: true }).click();
  await page.getByText("1–10 of 10 devices").first().waitFor(); // both tags: i < 30 and i % 3 == 0
  await shot("05-devices-filtered");
  await page.getByRole("button", { name: "Clear" }).click();
  await page.getByText(`1–25 of ${TOTAL} devices`).first().waitFor();
  await shot("06-devices");
});

test("add and edit a device and its tags; its status, version and configuration", async () => {
  await go("#/devices");
  await page.getByRole("link", { name: "Add Device" }).click();
  await page.getByRole("heading", { name: "New Device" }).waitFor();
  await page.getByLabel("Syncthing API Port *").fill("");
  await page.getByRole("button", { name: "Save" }).click();
  await page.getByText("Device ID is required").waitFor();
  await page.getByText("API key is required").waitFor();
  await page.getByText("API port is required").waitFor();
  await page.getByText("View the Device ID in Syncthing under Actions > Show ID.").waitFor();
  await page.getByText("Leave address blank to use global discovery.").waitFor();
  assert.equal(await page.getByLabel("Syncthing API Address").getAttribute("placeholder"), "dynamic");
  await shot("07-device-new-checks");

  await page.getByLabel("Device ID *").fill(st.deviceID);
  await page.getByLabel("Device Label").fill("real-syncthing");
  await page.getByLabel("Syncthing API Key *").fill(st.apiKey);
  await page.getByLabel("Syncthing API Address").fill("127.0.0.1");
  await page.getByLabel("Syncthing API Port *").fill(String(st.port));
  await page.getByRole("button", { name: "Save" }).click();
  const name = `real-syncthing (${st.deviceID.split("-").at(-1)})`;
  await page.getByRole("heading", { name }).waitFor();
  assert.ok(page.url().endsWith(`#/device/${encodeURIComponent(st.deviceID)}`));
  assert.equal(await page.getByLabel("Device ID *").getAttribute("readonly"), "");

  // Tags: create two, delete one.
  await page.getByLabel("New tag").fill("real");
  await page.getByRole("button", { name: "Create" }).click();
  await page.locator(".tv-tags-card").getByRole("button", { name: "real", exact: true }).waitFor();
  await page.getByLabel("New tag").fill("to go");
  await page.getByLabel("New tag").press("Enter");
  const toGo = page.locator(".tv-tags-card").getByRole("button", { name: "to go", exact: true });
  await toGo.click();
  await page.getByRole("button", { name: "Delete", exact: true }).click();
  await toGo.waitFor({ state: "detached" });
  const stored = await (await admin.call("GET", `/api/v1/devices/${st.deviceID}/tags`)).json();
  assert.deepEqual(stored, ["real"]);

  // Edit the label.
  await page.getByLabel("Device Label").fill("real-st");
  await page.getByRole("button", { name: "Save" }).click();
  await page.getByText("The device was saved.").waitFor();
  assert.equal((await (await admin.call("GET", `/api/v1/devices/${st.deviceID}`)).json()).label, "real-st");

  // Once polled, the view shows status, version and the configuration tree.
  await waitFor(
    async () => {
      await page.reload();
      await page.locator(".tv-status-card").waitFor();
      return (await page.getByText(" Device Status (at ").count()) > 0 && (await page.locator(".tv-config-card .tv-json-toggle").count()) > 0;
    },
    { timeout: 60_000, step: 1000, what: "the device to be polled" },
  );
  await page.getByText("CPU Usage:").waitFor();
  await page.getByText("RAM Usage:").waitFor();
  await page.getByText(/Device Version \(at /).waitFor();
  await page.getByText("Version:", { exact: true }).waitFor();
  await page.getByText("System:", { exact: true }).waitFor();
  const optionsNode = page.locator(".tv-config-card .tv-json-toggle", { hasText: "options:" });
  await optionsNode.waitFor();
  assert.match(await optionsNode.textContent(), /JSON object with \d+ keys/);
  const folders = page.locator(".tv-config-card .tv-json-toggle", { hasText: "folders:" });
  assert.match(await folders.textContent(), /JSON array with 1 items/);
  await optionsNode.click();
  await page.locator(".tv-config-card").getByText("urAccepted:").waitFor();
  await shot("08-device");
});

test("label a folder", async () => {
  await go("#/dashboard");
  await page.getByRole("tab", { name: "Folders" }).click();
  await waitFor(
    async () => {
      // A change and a scan make Syncthing report the folder's summary anew
      // (events from before the device was added are not read).
      writeFileSync(path.join(st.dataDir, "changed.txt"), `changed at ${Date.now()}\n`);
      await fetch(`https://127.0.0.1:${st.port}/rest/db/scan?folder=data`, { method: "POST", headers: { "X-API-Key": st.apiKey } }).catch(() => {});
      await page.getByRole("button", { name: "Refresh" }).click();
      return (await page.locator("#folder-summary").getByRole("link", { name: "data" }).count()) > 0;
    },
    // The event poller tries again a minute after a failed request.
    { timeout: 180_000, step: 3000, what: "the real folder to be reported" },
  );
  await page.locator("#folder-summary").getByRole("link", { name: "data" }).click();
  await page.getByRole("heading", { name: "Folder data" }).waitFor();
  assert.equal(await page.getByLabel("Folder ID").inputValue(), "data");
  await page.locator("#folder-devices").getByRole("link", { name: /real-st/ }).waitFor();
  const headers = await page.locator("#folder-devices thead th").allTextContents();
  assert.deepEqual(headers, ["Device", "Has Files", "Has Bytes", "Needs Files", "Needs Bytes"]);
  await page.getByLabel("Folder Label").fill("  Shared data  ");
  await page.getByRole("button", { name: "Save" }).click();
  await page.getByText("The folder label was saved.").waitFor();
  const labels = await (await admin.call("GET", "/api/v1/folders")).json();
  assert.equal(labels.find((f) => f.folder === "data").label, "Shared data");
  await shot("09-folder");
});

async function newTemplate(label, op, key, text) {
  await go("#/templates");
  await page.getByRole("link", { name: "Add Template" }).click();
  await page.getByRole("heading", { name: "New Template" }).waitFor();
  await page.getByLabel("Label").fill(label);
  await page.getByLabel("Priority").fill("20");
  await page.getByLabel("Operation").selectOption({ label: op });
  if (key !== null) await page.getByLabel("Key").fill(key);
  if (text !== null) await page.locator("#tpl-text").fill(text);
}

test("templates of each operation and their evaluation", async () => {
  // Checks first.
  await go("#/template");
  await page.getByLabel("Priority").fill("300");
  await page.getByRole("button", { name: "Save" }).click();
  await page.getByText("Template label is required.").waitFor();
  await page.getByText("Template priority is required and must be in range 0 through 255.").waitFor();
  await page.getByText("Template key is required.").waitFor();

  // Set: the rendered value follows the text.
  await newTemplate("Usage reporting off", "Set", "options.urAccepted", "-1");
  const rendered = page.locator(".tv-eval-rendered pre");
  await waitFor(async () => (await rendered.textContent()) === "-1", { what: "the first evaluation" });
  await page.getByText(/Rendered Template \(as seen on /).waitFor();
  await page.getByText(/Resulting Config \(as seen on /).waitFor();
  await page.getByRole("button", { name: "Save" }).click();
  await page.waitForURL(/#\/template\/\d+$/);
  const setID = page.url().match(/(\d+)$/)[1];
  await page.getByLabel("New tag").fill("real");
  await page.getByRole("button", { name: "Create" }).click();
  await page.locator(".tv-tags-card").getByRole("button", { name: "real", exact: true }).waitFor();
  // Evaluated against the tagged device, typing re-evaluates.
  await page.getByText("(as seen on real-st (").first().waitFor();
  await page.locator("#tpl-text").fill('{ "answer": {{ len "abc" }} }');
  await waitFor(async () => /"answer": 3/.test(await rendered.textContent()), { what: "the re-evaluation" });
  await page.locator(".tv-eval-changes").getByText("options.urAccepted").waitFor();
  await page.locator("#tpl-text").fill("{{ nosuchfunction }}");
  await page.locator(".tv-eval-error").getByText("Template Error").waitFor();
  await shot("10-template-error");
  await page.locator("#tpl-text").fill("-1");
  await waitFor(async () => (await rendered.textContent()) === "-1", { what: "the fixed template" });
  await page.getByRole("button", { name: "Save" }).click();
  await page.getByText("The template was saved.").waitFor();
  assert.equal((await (await admin.call("GET", `/api/v1/templates/${setID}`)).json()).template, "-1");
  await shot("11-template-set");

  // Delete.
  await newTemplate("No GUI theme", "Delete", "gui.theme", null);
  await page.locator(".tv-eval-changes").getByText("gui.theme").waitFor();
  await page.getByRole("button", { name: "Save" }).click();
  await page.waitForURL(/#\/template\/\d+$/);
  await shot("12-template-remove");

  // Python, with its debug lines.
  await newTemplate("Pick a relay", "Python", null, 'def main():\n    r = pick_one(["relay-a", "relay-b"])\n    cfg["options"]["maxSendKbps"] = 1000\n    debug("picked " + r)\n\nmain()\n');
  assert.equal(await page.getByLabel("Key").count(), 0, "no key for Python");
  await page.locator(".tv-eval-debug").getByText(/picked relay-[ab]/).waitFor();
  await page.locator(".tv-eval-changes").getByText("options.maxSendKbps").waitFor();
  await page.getByRole("button", { name: "Save" }).click();
  await page.waitForURL(/#\/template\/\d+$/);
  const py = await (await admin.call("GET", `/api/v1/templates/${page.url().match(/(\d+)$/)[1]}`)).json();
  assert.equal(py.op, "python");
  assert.equal(py.key, "-root-");
  await shot("13-template-python");

  await go("#/templates");
  await page.locator("#template-list tbody tr").nth(2).waitFor();
  assert.equal(await page.locator("#template-list tbody tr").count(), 3);
  await page.getByRole("button", { name: "real", exact: true }).click();
  await page.waitForFunction(() => document.querySelectorAll("#template-list tbody tr").length === 1);
  await shot("14-templates");
});

test("an administrator manages users", async () => {
  await page.getByRole("link", { name: "Users" }).click();
  await page.getByRole("heading", { name: "Users" }).waitFor();
  await page.locator("#user-list").getByRole("cell", { name: "Devices, Templates, Users" }).waitFor();
  await shot("15-users");
  await page.getByRole("link", { name: "Add User" }).click();
  await page.getByRole("heading", { name: "New User" }).waitFor();
  await page.getByRole("button", { name: "Save" }).click();
  await page.getByText("User ID is required").waitFor();
  await page.getByText("Name is required").waitFor();
  await page.getByText("E-mail is required").waitFor();
  await page.getByLabel("User ID").fill("Viewer");
  await page.getByLabel("Name").fill("Vera Viewer");
  await page.getByLabel("E-mail").fill("vera@example.com");
  await page.getByLabel("New Password", { exact: true }).fill("short");
  await page.getByLabel("New Password (again)").fill("different");
  await page.getByRole("button", { name: "Save" }).click();
  await page.getByText("Password must be at least 10 characters").waitFor();
  await page.getByText("Passwords must match").waitFor();
  await page.getByLabel("New Password", { exact: true }).fill("viewer-password");
  await page.getByLabel("New Password (again)").fill("viewer-password");
  await page.getByLabel("Edit devices").check();
  await page.getByRole("button", { name: "Save" }).click();
  await page.getByRole("heading", { name: 'User "viewer"' }).waitFor();
  await page.getByText("Changed were saved!").waitFor();
  // Take the permission away again: a read-only user.
  await page.getByLabel("Edit devices").uncheck();
  await page.getByRole("button", { name: "Save" }).click();
  await page.getByText("Changed were saved!").waitFor();
  const v = await (await admin.call("GET", "/api/v1/users/viewer")).json();
  assert.deepEqual(v.permissions, { editUsers: false, editDevices: false, editTemplates: false });
  await shot("16-user");
  await go("#/users");
  await page.locator("#user-list").getByRole("cell", { name: "Read-Only" }).waitFor();
});

test("own profile and log-out", async () => {
  await page.locator("#nav-self").click();
  await page.getByRole("heading", { name: "Your profile" }).waitFor();
  await page.getByLabel("Name").fill("Ada Admin");
  await page.getByLabel("E-mail").fill("ada@example.com");
  await page.getByRole("button", { name: "Save" }).click();
  await page.getByText("Changed were saved!").waitFor();
  await page.locator("#nav-self", { hasText: "Ada Admin" }).waitFor();
  await shot("17-self");
  await page.getByRole("button", { name: "Log out" }).click();
  await page.getByRole("button", { name: "Log in" }).waitFor();
  // The session is gone: a private view leads back to the log-in form.
  await go("#/devices");
  await page.getByRole("button", { name: "Log in" }).waitFor();
});

test("a read-only user is refused user management and changes", async () => {
  // Logging in again returns to the view that asked for it.
  await login("viewer", "viewer-password");
  await page.getByRole("heading", { name: "Devices", exact: true }).waitFor();
  assert.match(page.url(), /#\/devices$/);
  assert.equal(await page.locator(".tv-navbar").getByRole("link", { name: "Users" }).count(), 0);
  await go("#/users");
  await page.getByText("Your account may not manage users.").waitFor();
  await shot("18-users-refused");
  // The API refuses as well.
  const viewer = await (await import("./support.mjs")).restClient(srv.url, "viewer", "viewer-password");
  assert.equal((await viewer.call("GET", "/api/v1/users", undefined, null)).status, 401);
  await go(`#/device/${encodeURIComponent(st.deviceID)}`);
  await page.getByText("Your account may look at devices but not change them.").waitFor();
  assert.ok(await page.getByRole("button", { name: "Save" }).isDisabled());
  // The device's API key is not shown, only that it is set; the polled
  // configuration shows its key masked.
  assert.equal(await page.getByLabel("Syncthing API Key").inputValue(), "set");
  await page.locator(".tv-config-card .tv-json-toggle", { hasText: "gui:" }).click();
  await page.locator(".tv-config-card li", { hasText: "apiKey:" }).getByText('"********"').waitFor();
  assert.ok(!(await page.content()).includes(st.apiKey), "the API key is nowhere on the page");
  await shot("18b-device-read-only");
  // The API answers without it too, and refuses evaluations.
  const rec = (await viewer.call("GET", `/api/v1/devices/${encodeURIComponent(st.deviceID)}`)).json();
  assert.equal(rec.apiKey, undefined);
  assert.equal(rec.apiKeySet, true);
  for (const path of ["/api/v1/devices", `/api/v1/devices/${encodeURIComponent(st.deviceID)}/config/polled`]) {
    assert.ok(!(await viewer.call("GET", path)).text.includes(st.apiKey), path);
  }
  const tpl = (await viewer.call("GET", "/api/v1/templates")).json()[0];
  const ev = await viewer.call("GET", `/api/v1/templates/${tpl.id}/evaluate`, undefined, null);
  assert.equal(ev.status, 403);
  await go(`#/template/${tpl.id}`);
  await page.getByText("Your account may not evaluate templates").waitFor();
  assert.equal(await page.locator(".tv-eval-rendered").count(), 0);
  await shot("18c-template-read-only");
  await go("#/about");
  await page.getByRole("link", { name: /^Handbook/ }).waitFor();
  await page.getByRole("link", { name: /^REST API/ }).waitFor();
  await shot("19-about");
});

test("an expired session leads back to the log-in form", async () => {
  await go("#/templates");
  await page.getByRole("heading", { name: "Templates" }).waitFor();
  await context.clearCookies();
  await page.reload();
  await page.getByRole("button", { name: "Log in" }).waitFor();
  // A request that fails with 401 in a running view does the same.
  await login("admin", ADMIN_PASSWORD);
  await page.getByRole("heading", { name: "Templates" }).waitFor();
  await go("#/devices");
  await page.locator(".tv-device-row").first().waitFor();
  await context.clearCookies();
  await page.getByRole("button", { name: "lab", exact: true }).click();
  await page.getByRole("link", { name: /Dashboard/ }).click();
  await page.getByRole("button", { name: "Log in" }).waitFor();
  await page.getByText("Authentication refused").waitFor();
  await shot("20-session-expired");
});

test("phone width", async () => {
  const phone = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true });
  phone.setDefaultTimeout(WAIT_MS);
  const p = await phone.newPage();
  await p.goto(`${srv.url}/#/login`);
  await p.getByLabel("User ID").fill("admin");
  await p.getByLabel("Password").fill(ADMIN_PASSWORD);
  await p.getByRole("button", { name: "Log in" }).click();
  await p.getByRole("heading", { name: "Dashboard" }).waitFor();
  await p.locator("#device-summary").waitFor();
  // No horizontal scrolling of the page itself.
  assert.ok(await p.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1));
  await shot("21-phone-dashboard", p);
  await p.goto(`${srv.url}/#/devices`);
  await p.locator(".tv-device-row").first().waitFor();
  assert.ok(await p.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1));
  await shot("22-phone-devices", p);
  await p.getByRole("button", { name: "Toggle navigation" }).click();
  await p.getByRole("link", { name: "Templates" }).click();
  await p.getByRole("heading", { name: "Templates" }).waitFor();
  await phone.close();
});
