// How quick the GUI's big views are with a large fleet: tavrosrv with N
// devices (default 10,000; none reachable, so nothing is polled but the
// lists), measured in headless Chromium:
//   - device list: from opening the view to the first page shown,
//   - one keystroke in its search field, one tag-filter click, one page turn,
//   - dashboard: from opening to the table shown.
// Usage: node bench/gui/bench.mjs [N]   (after building tavrosrv)
import path from "node:path";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { fileURLToPath } from "node:url";
import { createRequire } from "node:module";

const here = path.dirname(fileURLToPath(import.meta.url));
const source = path.resolve(here, "../..");
const require = createRequire(path.join(source, "gui/package.json"));
const { chromium } = require("playwright-core");
const { restClient, startTavro, stopAll } = await import(path.join(source, "gui/tests/support.mjs"));

process.env.NODE_TLS_REJECT_UNAUTHORIZED = "0";
const N = Number(process.argv[2] ?? 10000);
const work = mkdtempSync(path.join(tmpdir(), "tavro-gui-bench-"));
const password = "bench-password-1";

try {
  const srv = await startTavro(path.join(source, "build/src/server/tavrosrv"), work, { cwd: source, password });
  const admin = await restClient(srv.url, "admin", password);
  const t0 = Date.now();
  const batch = 50;
  for (let i = 0; i < N; i += batch) {
    await Promise.all(
      Array.from({ length: Math.min(batch, N - i) }, async (_, k) => {
        const n = i + k;
        const deviceID = `${String(n).padStart(7, "0")}-BENCHAA-BENCHBB-BENCHCC-BENCHDD-BENCHEE-BENCHFF-BENCHGG`;
        await admin.call("PUT", `/api/v1/devices/${deviceID}`, { apiKey: "k", apiAddress: "127.0.0.1", apiPort: 9, label: n % 3 ? `device-${n}` : "" });
        if (n % 10 === 0) await admin.call("PUT", `/api/v1/devices/${deviceID}/tags/tenth`);
      }),
    );
  }
  console.log(`${N} devices stored in ${((Date.now() - t0) / 1000).toFixed(1)} s`);

  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  const page = await (await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1366, height: 900 } })).newPage();
  await page.goto(`${srv.url}/#/login`);
  await page.getByLabel("User ID").fill("admin");
  await page.getByLabel("Password").fill(password);
  await page.getByRole("button", { name: "Log in" }).click();
  await page.getByRole("heading", { name: "Dashboard" }).waitFor();

  const time = async (what, fn) => {
    const runs = [];
    for (let r = 0; r < 5; r++) {
      const s = performance.now();
      await fn(r);
      runs.push(performance.now() - s);
    }
    runs.sort((a, b) => a - b);
    console.log(`${what.padEnd(44)} median ${runs[2].toFixed(0).padStart(5)} ms  (min ${runs[0].toFixed(0)}, max ${runs[4].toFixed(0)})`);
  };
  await time("device list: open to first page", async () => {
    await page.goto(`${srv.url}/#/about`);
    await page.getByRole("heading", { name: "Tavro" }).waitFor();
    await page.evaluate(() => (location.hash = "#/devices"));
    await page.locator(".tv-device-row").first().waitFor();
  });
  // In the page: from the user's action to the updated list on screen
  // (the next frame after the pager's text changed), without the test
  // driver's round trips.
  const timeIn = async (what, actions) => {
    const runs = [];
    for (let r = 0; r < 5; r++) for (const [i, a] of actions.entries()) {
      const ms = await page.evaluate(async (action) => {
        const pager = () => document.querySelector(".tv-pager span")?.textContent;
        const before = pager();
        const t = performance.now();
        if (action.search !== undefined) {
          const el = document.querySelector('input[aria-label="Search devices"]');
          el.value = action.search;
          el.dispatchEvent(new Event("input", { bubbles: true }));
        } else {
          [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === action.button).click();
        }
        while (pager() === before) await new Promise((r) => requestAnimationFrame(r));
        await new Promise((r) => requestAnimationFrame(r));
        return performance.now() - t;
      }, a);
      if (i === 0) runs.push(ms);
    }
    runs.sort((a, b) => a - b);
    console.log(`${what.padEnd(44)} median ${runs[2].toFixed(0).padStart(5)} ms  (min ${runs[0].toFixed(0)}, max ${runs[4].toFixed(0)}, in the page)`);
  };
  await timeIn("device list: a search narrows the list", [{ search: "device-11" }, { search: "" }]);
  await page.getByLabel("Search devices").fill("");
  await timeIn("device list: a tag filter click", [{ button: "tenth" }, { button: "tenth" }]);
  await timeIn("device list: next page", [{ button: "Next" }]);
  await time("dashboard: open to table", async () => {
    await page.goto(`${srv.url}/#/about`);
    await page.getByRole("heading", { name: "Tavro" }).waitFor();
    await page.evaluate(() => (location.hash = "#/dashboard"));
    await page.locator("#device-summary, .tv-empty").first().waitFor();
  });
  await browser.close();
} finally {
  await stopAll();
  rmSync(work, { recursive: true, force: true });
}
