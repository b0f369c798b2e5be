// Builds the two documents the GUI links to, into the GUI's build output:
//   build/docs/tavro-handbook.pdf   from ../docs/handbook.md
//   build/docs/tavro-rest-api.pdf   from ../docs/openapi.yaml
//   build/api/v1/openapi.json       the same description as JSON, served by
//                                   the server at /api/v1/openapi.json
// The PDFs are printed by headless Chromium (Debian's chromium, or the one
// named by CHROMIUM) from HTML rendered here.
import { mkdir, readFile, writeFile, mkdtemp, rm } from "node:fs/promises";
import { existsSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import MarkdownIt from "markdown-it";
import YAML from "yaml";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const gui = path.resolve(here, "..");
const docs = path.resolve(gui, "../docs");
const out = path.resolve(gui, process.env.TAVRO_GUI_OUT ?? "build");
const pkg = JSON.parse(await readFile(path.join(gui, "package.json"), "utf8"));
const version = process.env.TAVRO_VERSION ?? pkg.version;

const fontURL = (p) => pathToFileURL(path.join(gui, "node_modules", p)).href;
const fonts = [
  ["Inter", 400, "@fontsource/inter/files/inter-latin-400-normal.woff2"],
  ["Inter", 600, "@fontsource/inter/files/inter-latin-600-normal.woff2"],
  ["Inter", 700, "@fontsource/inter/files/inter-latin-700-normal.woff2"],
  ["JetBrains Mono", 400, "@fontsource/jetbrains-mono/files/jetbrains-mono-latin-400-normal.woff2"],
]
  .map(([f, w, p]) => `@font-face{font-family:"${f}";font-weight:${w};src:url("${fontURL(p)}") format("woff2");}`)
  .join("\n");

const esc = (s) =>
  String(s).replace(/[&<>"]/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;" })[c]);

export function slug(text) {
  return text
    .toLowerCase()
    .replace(/<[^>]+>/g, "")
    .replace(/[^a-z0-9 -]/g, "")
    .trim()
    .replace(/\s+/g, "-");
}

const baseCSS = `
${fonts}
@page { size: A4; margin: 22mm 18mm 20mm 18mm; }
* { box-sizing: border-box; }
html { font-family: Inter, "DejaVu Sans", sans-serif; font-size: 10pt; line-height: 1.5; color: #1f2933; }
body { margin: 0; }
h1, h2, h3, h4 { font-weight: 700; line-height: 1.25; color: #0b4f5c; break-after: avoid; }
h1 { font-size: 20pt; margin: 0 0 10pt; padding-top: 2pt; }
h2 { font-size: 13.5pt; margin: 18pt 0 6pt; }
h3 { font-size: 11.5pt; margin: 14pt 0 4pt; color: #1f2933; }
h4 { font-size: 10.5pt; margin: 10pt 0 4pt; color: #1f2933; }
p, ul, ol { margin: 0 0 7pt; orphans: 3; widows: 3; }
li { margin-bottom: 2pt; }
a { color: #0b7285; text-decoration: none; }
code, pre { font-family: "JetBrains Mono", "DejaVu Sans Mono", monospace; font-size: 8.6pt; }
code { background: #eef4f5; padding: 0.5pt 3pt; border-radius: 3pt; }
pre { background: #f3f6f7; border: 0.6pt solid #d5e1e4; border-left: 3pt solid #0b7285; padding: 7pt 9pt;
  border-radius: 3pt; white-space: pre-wrap; word-break: break-word; break-inside: avoid; margin: 0 0 9pt; }
pre code { background: none; padding: 0; }
table { border-collapse: collapse; width: 100%; margin: 0 0 10pt; font-size: 9pt; break-inside: auto; }
tr { break-inside: avoid; }
th, td { text-align: left; vertical-align: top; padding: 3.5pt 6pt; border-bottom: 0.6pt solid #d5dde0; }
th { background: #eaf2f4; color: #0b4f5c; font-weight: 600; }
td code { word-break: break-word; }
.cover { height: 240mm; display: flex; flex-direction: column; justify-content: center; break-after: page; }
.cover .logo { width: 64pt; height: 64pt; margin-bottom: 18pt; }
.cover h1 { font-size: 34pt; margin: 0 0 6pt; padding: 0; }
.cover .sub { font-size: 14pt; color: #52606d; margin-bottom: 28pt; }
.cover .meta { font-size: 10pt; color: #52606d; border-top: 1pt solid #c5d3d7; padding-top: 10pt; }
.toc { break-after: page; }
.toc h1 { margin-bottom: 12pt; }
.toc ol { list-style: none; padding: 0; margin: 0; }
.toc li { margin: 0; }
.toc > ol > li { margin-top: 6pt; font-weight: 600; }
.toc ol ol { padding-left: 14pt; font-weight: 400; }
.toc a { color: #1f2933; display: flex; }
.toc a .dots { display: none; }
.chapter { break-before: page; }
`;

const logo = await readFile(path.join(gui, "public/logo.svg"), "utf8");

function cover(title, subtitle, extra) {
  const date = new Date().toISOString().slice(0, 10);
  return `<section class="cover">
  <div class="logo">${logo}</div>
  <h1>${esc(title)}</h1>
  <div class="sub">${esc(subtitle)}</div>
  <div class="meta">Version ${esc(version)} · ${date}${extra ? ` · ${extra}` : ""}</div>
</section>`;
}

function toc(entries) {
  // entries: [{level, text, id}] with levels 1 and 2
  let html = '<nav class="toc"><h1>Contents</h1><ol>';
  let open = false;
  for (const e of entries) {
    if (e.level === 1) {
      if (open) html += "</ol></li>";
      html += `<li><a href="#${e.id}">${esc(e.text)}<span class="dots"></span></a><ol>`;
      open = true;
    } else if (open) {
      html += `<li><a href="#${e.id}">${esc(e.text)}<span class="dots"></span></a></li>`;
    }
  }
  if (open) html += "</ol></li>";
  return html + "</ol></nav>";
}

function page(title, css, body) {
  return `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>${esc(title)}</title>
<style>${baseCSS}${css}</style></head><body>${body}</body></html>`;
}

// The handbook -----------------------------------------------------------

function renderHandbook(src) {
  let meta = {};
  const fm = src.match(/^---\n([\s\S]*?)\n---\n/);
  if (fm) {
    meta = YAML.parse(fm[1]);
    src = src.slice(fm[0].length);
  }
  const md = new MarkdownIt({ html: false, linkify: true, typographer: true });
  const headings = [];
  md.core.ruler.push("heading_ids", (state) => {
    const toks = state.tokens;
    for (let i = 0; i < toks.length; i++) {
      if (toks[i].type !== "heading_open") continue;
      const text = toks[i + 1].content;
      const id = slug(text);
      toks[i].attrSet("id", id);
      const level = Number(toks[i].tag.slice(1));
      if (level <= 2) headings.push({ level, text, id });
      if (level === 1) toks[i].attrJoin("class", "chapter");
    }
  });
  const body = md.render(src);
  const title = meta.title ?? "Tavro Handbook";
  return page(title, "", cover(title, meta.subtitle ?? "", "") + toc(headings) + `<main>${body}</main>`);
}

// The REST API reference -------------------------------------------------

const apiCSS = `
.op { break-inside: avoid-page; margin: 0 0 14pt; padding: 0 0 8pt; border-bottom: 0.6pt solid #d5dde0; }
.op h3 { display: flex; gap: 8pt; align-items: baseline; margin: 12pt 0 3pt; font-size: 10.5pt; }
.method { display: inline-block; min-width: 44pt; text-align: center; color: #fff; border-radius: 3pt;
  padding: 1pt 5pt; font-size: 8.5pt; font-weight: 700; font-family: "JetBrains Mono", monospace; }
.m-get { background: #0b7285; } .m-post { background: #2b8a3e; } .m-put { background: #e67700; }
.m-delete { background: #c92a2a; }
.path { font-family: "JetBrains Mono", monospace; font-size: 9.5pt; color: #1f2933; word-break: break-all; }
.summary { font-weight: 600; margin: 0 0 3pt; }
.access { display: inline-block; font-size: 8.5pt; font-weight: 600; border: 0.6pt solid #0b7285; color: #0b7285;
  border-radius: 8pt; padding: 0 6pt; margin-bottom: 4pt; }
.label { font-size: 8.5pt; font-weight: 700; text-transform: uppercase; letter-spacing: 0.04em; color: #52606d;
  margin: 6pt 0 2pt; }
.schema td:first-child { white-space: nowrap; }
.intro p { margin-bottom: 6pt; }
`;

function refName(ref) {
  return ref.split("/").pop();
}

function resolve(apiDoc, obj) {
  let o = obj;
  while (o && o.$ref) {
    const parts = o.$ref.replace(/^#\//, "").split("/");
    o = parts.reduce((a, k) => a[k], apiDoc);
  }
  return o;
}

function typeText(s) {
  if (!s) return "";
  if (s.$ref) return `<a href="#schema-${slug(refName(s.$ref))}">${esc(refName(s.$ref))}</a>`;
  if (s.oneOf) return s.oneOf.map(typeText).join(" or ");
  let t;
  if (s.type === "array") t = `list of ${typeText(s.items)}`;
  else if (s.enum) t = `${s.type ?? "text"}: ${s.enum.map((e) => `<code>${esc(e)}</code>`).join(", ")}`;
  else if (s.type === "string") t = s.format === "date-time" ? "time (RFC 3339)" : "text";
  else if (s.type === "integer") t = s.format === "int64" ? "integer (64 bit)" : "integer";
  else if (s.type === "number") t = "number";
  else if (s.type === "boolean") t = "boolean";
  else if (s.type === "object") t = "object";
  else t = s.type ?? "any";
  if (s.nullable) t += " or null";
  return t;
}

function inlineMd(md, s) {
  return s ? md.renderInline(String(s)) : "";
}

function renderApi(apiDoc) {
  const md = new MarkdownIt({ html: false, linkify: false, typographer: true });
  const groups = new Map(apiDoc.tags.map((t) => [t.name, { tag: t, ops: [] }]));
  const methods = ["get", "post", "put", "delete"];
  for (const [p, item] of Object.entries(apiDoc.paths)) {
    for (const m of methods) {
      const op = item[m];
      if (!op) continue;
      const g = groups.get(op.tags[0]);
      g.ops.push({ path: p, method: m, op, params: [...(item.parameters ?? []), ...(op.parameters ?? [])] });
    }
  }
  const headings = [{ level: 1, text: "Overview", id: "overview" }];
  let body = `<section class="chapter intro"><h1 id="overview">Overview</h1>${md.render(apiDoc.info.description)}</section>`;
  for (const { tag, ops } of groups.values()) {
    if (!ops.length) continue;
    const id = `tag-${slug(tag.name)}`;
    headings.push({ level: 1, text: tag.name, id });
    body += `<section class="chapter"><h1 id="${id}">${esc(tag.name)}</h1>${md.render(tag.description ?? "")}`;
    for (const { path: p, method, op, params } of ops) {
      const access = (op.description ?? "").match(/Access: ([^.\n]+)\./);
      const desc = (op.description ?? "").replace(/^Access: [^.\n]+\.\s*/, "");
      headings.push({ level: 2, text: `${method.toUpperCase()} ${p}`, id: op.operationId });
      body += `<div class="op"><h3 id="${op.operationId}"><span class="method m-${method}">${method.toUpperCase()}</span>
<span class="path">${esc(p)}</span></h3>
<p class="summary">${esc(op.summary ?? "")}</p>
${access ? `<span class="access">Access: ${esc(access[1])}</span>` : ""}
${md.render(desc)}`;
      const ps = params.map((x) => resolve(apiDoc, x));
      if (ps.length) {
        body += `<div class="label">Parameters</div><table class="schema"><tr><th>Name</th><th>In</th><th>Type</th><th>Description</th></tr>`;
        for (const x of ps)
          body += `<tr><td><code>${esc(x.name)}</code>${x.required ? " *" : ""}</td><td>${esc(x.in)}</td><td>${typeText(x.schema)}</td><td>${inlineMd(md, x.description)}</td></tr>`;
        body += "</table>";
      }
      if (op.requestBody) {
        const c = op.requestBody.content;
        const [ct, media] = Object.entries(c)[0];
        body += `<div class="label">Request body</div><p>${typeText(media.schema)} <span style="color:#52606d">(${esc(ct)})</span></p>`;
        if (media.example) body += `<pre><code>${esc(JSON.stringify(media.example, null, 2))}</code></pre>`;
      }
      body += `<div class="label">Responses</div><table><tr><th style="width:40pt">Status</th><th>Meaning</th><th>Body</th></tr>`;
      for (const [code, r0] of Object.entries(op.responses)) {
        const r = resolve(apiDoc, r0);
        const media = r.content ? Object.entries(r.content)[0] : null;
        const bodyText = media ? `${typeText(media[1].schema)} <span style="color:#52606d">(${esc(media[0])})</span>` : "none";
        body += `<tr><td><b>${esc(code)}</b></td><td>${inlineMd(md, r.description)}</td><td>${bodyText}</td></tr>`;
      }
      body += "</table></div>";
    }
    body += "</section>";
  }
  headings.push({ level: 1, text: "Records", id: "records" });
  body += `<section class="chapter"><h1 id="records">Records</h1><p>The JSON objects the routes above take and return. Keys are written in this order; keys without a value may be left out of answers.</p>`;
  for (const [name, s] of Object.entries(apiDoc.components.schemas)) {
    body += `<h3 id="schema-${slug(name)}">${esc(name)}</h3>`;
    if (s.description) body += md.render(s.description);
    body += `<table class="schema"><tr><th>Key</th><th>Type</th><th>Description</th></tr>`;
    for (const [k, v] of Object.entries(s.properties ?? {}))
      body += `<tr><td><code>${esc(k)}</code></td><td>${typeText(v)}</td><td>${inlineMd(md, v.description)}</td></tr>`;
    body += "</table>";
    if (s.example) body += `<pre><code>${esc(JSON.stringify(s.example, null, 2))}</code></pre>`;
  }
  body += "</section>";
  return page(apiDoc.info.title, apiCSS, cover(apiDoc.info.title, "Reference of every route: access, input, output and errors", "OpenAPI 3") + toc(headings) + body);
}

// Printing ---------------------------------------------------------------

function chromiumPath() {
  for (const p of [process.env.CHROMIUM, "/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/bin/google-chrome"])
    if (p && existsSync(p)) return p;
  throw new Error("build-docs: no Chromium found (install Debian's chromium, or set CHROMIUM)");
}

const footer = (title) => `<div style="width:100%;font-family:Inter,'DejaVu Sans',sans-serif;font-size:7.5pt;color:#7b8794;
  padding:0 18mm;display:flex;justify-content:space-between;"><span>${esc(title)} · version ${esc(version)}</span>
  <span><span class="pageNumber"></span> / <span class="totalPages"></span></span></div>`;

async function printPDF(browser, html, file, title) {
  // Loading from a file lets the page reach the fonts in node_modules.
  const dir = await mkdtemp(path.join(tmpdir(), "tavro-docs-"));
  try {
    const htmlFile = path.join(dir, "doc.html");
    await writeFile(htmlFile, html);
    const page = await browser.newPage();
    await page.goto(pathToFileURL(htmlFile).href, { waitUntil: "load" });
    await page.evaluate(() => document.fonts.ready);
    await page.pdf({
      path: file,
      format: "A4",
      printBackground: true,
      displayHeaderFooter: true,
      headerTemplate: "<span></span>",
      footerTemplate: footer(title),
      margin: { top: "18mm", bottom: "18mm", left: "18mm", right: "18mm" },
      outline: true,
      tagged: true,
    });
    await page.close();
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
}

async function main() {
  const apiDoc = YAML.parse(await readFile(path.join(docs, "openapi.yaml"), "utf8"));
  apiDoc.info.version = version;
  await mkdir(path.join(out, "api/v1"), { recursive: true });
  await mkdir(path.join(out, "docs"), { recursive: true });
  await writeFile(path.join(out, "api/v1/openapi.json"), JSON.stringify(apiDoc, null, 2) + "\n");

  const handbook = renderHandbook(await readFile(path.join(docs, "handbook.md"), "utf8"));
  const reference = renderApi(apiDoc);
  if (process.env.TAVRO_DOCS_HTML) {
    await writeFile(path.join(out, "docs/handbook.html"), handbook);
    await writeFile(path.join(out, "docs/rest-api.html"), reference);
  }

  const userDataDir = await mkdtemp(path.join(tmpdir(), "tavro-chromium-"));
  const browser = await chromium.launchPersistentContext(userDataDir, {
    executablePath: chromiumPath(),
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--allow-file-access-from-files",
    ],
  });
  try {
    await printPDF(browser, handbook, path.join(out, "docs/tavro-handbook.pdf"), "Tavro Handbook");
    await printPDF(browser, reference, path.join(out, "docs/tavro-rest-api.pdf"), "Tavro REST API");
  } finally {
    await browser.close();
    await rm(userDataDir, { recursive: true, force: true });
  }
  console.log(`build-docs: ${path.relative(process.cwd(), out)}/docs/tavro-handbook.pdf, tavro-rest-api.pdf, api/v1/openapi.json`);
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  main().catch((e) => {
    console.error(e);
    process.exit(1);
  });
}
