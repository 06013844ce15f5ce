// The operator's day in a real browser (Debian's headless Chromium), on
// either store: times in the operator's zone with the stored value on hover,
// the fourteen-day chart by the day incidents happened, triage one by one
// and in bulk, a viewer who cannot arm, the audit trail, exports of a
// filtered list, one agent's page, and lists that refresh themselves without
// losing the filter or the scroll position. Screenshots go to SHOTS_DIR.
//
// usage: node console_ops_test.mjs WARDIX_CONSOLE_BIN sqlite|postgresql SHOTS_DIR [PGHOST_DIR]
import { spawn, spawnSync } from "node:child_process";
import { createHmac } from "node:crypto";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

const [consoleBin, store, shots, pgHost] = process.argv.slice(2);
const dir = mkdtempSync(join(tmpdir(), "wardix-ops-browser-"));
const config = join(dir, "console.ini");
mkdirSync(shots, { recursive: true });
const password = "browser test password";
const agentKey = "K".repeat(64);
// An offset of five and a half hours: a chart that counted UTC days would
// put these incidents on the wrong bars.
const zone = "Asia/Kolkata";
const zoneOffset = 19800;
let failures = 0;

function check(ok, what) {
  console.log(`${ok ? "[       OK ]" : "[  FAILED  ]"} ${store}: ${what}`);
  if (!ok) failures++;
}

function prepareStore() {
  if (store === "sqlite") {
    writeFileSync(config, `db = ${join(dir, "console.db")}\nport = 0\n`);
    return;
  }
  const name = `ops_browser_${process.pid}`;
  const r = spawnSync("/usr/lib/postgresql/15/bin/createdb", ["-h", pgHost, "-U", "postgres", name], { encoding: "utf8" });
  if (r.status !== 0) throw new Error(`createdb: ${r.stderr}`);
  writeFileSync(config, `store = postgresql\npostgres = host=${pgHost} dbname=${name} user=postgres\nport = 0\n`);
}

function run(args, input) {
  const r = spawnSync(consoleBin, ["--config", config, ...args], { input, encoding: "utf8" });
  if (r.status !== 0) throw new Error(`wardix-console ${args.join(" ")}: ${r.stderr}`);
  return r.stdout;
}

async function startConsole() {
  const child = spawn(consoleBin, ["--config", config, "serve"], { stdio: ["ignore", "ignore", "pipe"] });
  let log = "";
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`console did not start: ${log}`)), 20000);
    child.stderr.on("data", (d) => {
      log += d;
      const m = log.match(/listening on (http:\/\/[0-9.]+:\d+)/);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
  });
  return { child, url };
}

let uuid = 0;
async function postIncident(url, agent, title, time, command = "/bin/sh") {
  const record = {
    agent, time: String(time), command, parcommand: "/usr/bin/bash", preload: "", audit: "", pid: String(1000 + uuid),
    parpid: "1", username: "www-data", preloadstring: "", modulestring: "", auditstring: "", binstring: "",
    integrity: "ok", modulepath: "", filetouched: "", dirfile: "", libloaded: "", name: title,
    uuid: `00000000-0000-4000-8000-${String(++uuid).padStart(12, "0")}`,
  };
  const body = JSON.stringify(record);
  const res = await fetch(`${url}/sondas/insertinci`, {
    method: "POST",
    headers: { "Content-Type": "application/json", Signature: createHmac("sha256", agentKey).update(body).digest("hex") },
    body,
  });
  if (res.status !== 201) throw new Error(`incident post: ${res.status}`);
}

async function logIn(browser, url, name) {
  const context = await browser.newContext({ acceptDownloads: true, timezoneId: zone, viewport: { width: 1000, height: 400 } });
  const page = await context.newPage();
  page.on("dialog", (d) => d.accept());
  await page.goto(`${url}/?refresh=1`);
  await page.fill("#login-form input[name=name]", name);
  await page.fill("#login-form input[name=password]", password);
  await page.click("#login-form button");
  await page.waitForSelector("#app", { state: "visible" });
  return page;
}

async function download(page, selector, name) {
  const [d] = await Promise.all([page.waitForEvent("download"), page.click(selector)]);
  const saved = join(dir, name);
  await d.saveAs(saved);
  return readFileSync(saved, "utf8");
}

async function main() {
  prepareStore();
  run(["operator", "add", "alice"], password + "\n");
  run(["operator", "add", "victor", "--role", "viewer"], password + "\n");
  const pin = run(["pin", "create", "--label", "browser"]).split("\t")[0];
  const { child, url } = await startConsole();
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox"] });
  try {
    for (const [agent, os] of [["web1", "Debian 12"], ["db1", "Debian 11"]]) {
      const r = await fetch(`${url}/sondas/enroll`, { method: "POST", body: new URLSearchParams({ agent, apikey: agentKey, pin, so: os }) });
      if (r.status !== 201) throw new Error(`enrol ${agent}: ${r.status}`);
    }
    // Incidents that happened on days 0, 2, 5 and 13 back (local noon), none
    // on the other ten; two titles on day 2.
    const now = Math.floor(Date.now() / 1000);
    const today = Math.floor((now + zoneOffset) / 86400);
    const noon = (back) => (today - back) * 86400 - zoneOffset + 12 * 3600;
    const plan = [[0, "web1", "Command Execution", 2], [2, "web1", "Command Execution", 3], [2, "db1", "File Integrity", 4],
      [5, "db1", "File Integrity", 1], [13, "web1", "Command Execution", 5]];
    const expected = new Array(14).fill(0);
    for (const [back, agent, title, count] of plan) {
      for (let i = 0; i < count; i++) await postIncident(url, agent, title, Math.min(noon(back), now - 60) + i);
      expected[13 - back] += count;
    }

    const page = await logIn(browser, url, "alice");
    await page.waitForSelector("#chart .chart-day");
    const bars = await page.$$eval("#chart .chart-day", (days) => days.map((d) => ({
      total: Number(d.dataset.total),
      parts: [...d.querySelectorAll(".bars span")].map((s) => [s.dataset.title, Number(s.dataset.count)]),
    })));
    check(bars.length === 14 && bars.every((b, i) => b.total === expected[i]),
      `the chart has a bar for each of 14 days by event time, empty days included (${bars.map((b) => b.total)})`);
    const split = bars[11].parts;
    check(split.length === 2 && split.some(([t, n]) => t === "Command Execution" && n === 3) &&
      split.some(([t, n]) => t === "File Integrity" && n === 4), "a day's bar is split by title");
    check((await page.$$eval("#new-by-agent tr", (rows) => rows.slice(1).map((r) => r.textContent))).join() === "web110,db15",
      "the overview counts new incidents per agent");
    await page.screenshot({ path: join(shots, `${store}-overview.png`), fullPage: true });

    await page.click("nav button[data-view=incidents]");
    await page.waitForSelector("#record-table tr.clickable");
    const raw = String(Math.min(noon(0), now - 60) + 1);
    const first = await page.$$eval("#record-table tr.clickable", (rows, raw) => {
      const row = rows.find((r) => r.querySelector(`time[title="${raw}"]`));
      return row ? [...row.querySelectorAll("time")].map((t) => [t.textContent, t.title]) : [];
    }, raw);
    const local = new Date(Number(raw) * 1000).toLocaleString("en-US", { timeZone: zone });
    check(first.length === 2 && first[0][1] === raw && first[0][0] === local && Math.abs(Number(first[1][1]) - now) < 120,
      `the event's time and the receipt time are shown in the operator's zone, raw value on hover (${first}; ${local})`);

    // Triage one incident, then acknowledge every new one of db1 in bulk.
    await page.click("#record-table tr.clickable");
    await page.waitForSelector("#triage-form");
    await page.selectOption("#triage-form select", "resolved");
    await page.fill("#triage-form input[name=note]", "false alarm: backup job");
    await page.click("#triage-form button");
    await page.waitForFunction(() => [...document.querySelectorAll("#detail tr")].some((r) => r.cells[0].textContent === "state_by" && r.cells[1].textContent === "alice"));
    check(await page.$$eval("#record-table tr.clickable", (rows) => rows[0].querySelector(".state-resolved")?.textContent === "resolved"),
      "a triaged incident shows its new state in the list");
    await page.fill("#filter-form input[name=agent]", "db1");
    await page.click("#filter-form button[type=submit]");
    await page.waitForFunction(() => document.querySelectorAll("#record-table tr.clickable").length === 5);
    await page.click("#bulk-ack");
    await page.waitForFunction(() => document.querySelector("#bulk-result").textContent !== "");
    check((await page.textContent("#bulk-result")) === "5 acknowledged", "bulk acknowledge changes the filtered set");
    await page.fill("#filter-form input[name=agent]", "");
    await page.selectOption("#filter-form select[name=state]", "new");
    await page.click("#filter-form button[type=submit]");
    await page.waitForFunction(() => document.querySelectorAll("#record-table tr.clickable").length === 9);
    check(await page.$$eval("#record-table tr.clickable", (rows) => rows.every((r) => r.textContent.includes("web1"))),
      "the state filter lists only new incidents, all of web1 now");
    await page.screenshot({ path: join(shots, `${store}-incidents.png`), fullPage: true });

    const csv = await download(page, "#export-csv", "incidents.csv");
    const lines = csv.trim().split("\r\n");
    check(lines.length === 10 && lines[0].startsWith("id,agent,time") && lines.slice(1).every((l) => l.includes(",new,")),
      "CSV export downloads the filtered list");
    const jsonl = (await download(page, "#export-jsonl", "incidents.jsonl")).trim().split("\n").map((l) => JSON.parse(l));
    check(jsonl.length === 9 && jsonl.every((r) => r.state === "new" && r.agent === "web1"), "JSON lines export downloads the same set");

    // Live: a new incident appears while filter and scroll stay.
    await page.selectOption("#filter-form select[name=state]", "new");
    await page.evaluate(() => { document.activeElement.blur(); window.scrollTo(0, 200); });
    const scrolled = await page.evaluate(() => window.scrollY);
    await postIncident(url, "web1", "Command Execution", now);
    await page.waitForFunction(() => document.querySelectorAll("#record-table tr.clickable").length === 10, null, { timeout: 15000 });
    const kept = [await page.$eval("#filter-form select[name=state]", (s) => s.value), await page.evaluate(() => window.scrollY)];
    check(kept[0] === "new" && scrolled > 0 && kept[1] === scrolled,
      `the list refreshed by itself, filter and scroll kept (scrollY ${scrolled}, then ${kept})`);

    // Overlapping loads. An answer held back until a newer filter's rows are
    // shown must not draw over them; a refresh that finds the same rows must
    // leave the rows in place, or a click made during it reaches no row.
    let release;
    const held = new Promise((r) => { release = r; });
    const db1 = /\/api\/incidents\?.*agent=db1/;
    await page.route(db1, async (route) => { await held; await route.continue(); });
    await page.fill("#filter-form input[name=agent]", "db1");
    await page.click("#filter-form button[type=submit]");
    await page.fill("#filter-form input[name=agent]", "web1");
    await page.click("#filter-form button[type=submit]");
    await page.waitForFunction(() => document.querySelector("#record-table").dataset.query.includes("agent=web1"));
    const late = page.waitForResponse(db1);
    release();
    await late;
    await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
    const afterLate = await page.$$eval("#record-table tr.clickable", (rows) => rows.map((r) => r.textContent.includes("web1")));
    check(afterLate.length === 10 && afterLate.every(Boolean) &&
      (await page.$eval("#record-table", (t) => t.dataset.query)).includes("agent=web1"),
      `a filter's late answer does not draw over the newer filter's rows (${afterLate.length} rows)`);
    await page.unroute(db1);
    await page.evaluate(() => { document.activeElement.blur(); document.querySelector("#record-table tr.clickable").dataset.mark = "seen"; });
    await page.waitForResponse((r) => r.url().includes("/api/incidents?"), { timeout: 15000 });
    await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
    check(await page.$eval("#record-table tr.clickable", (r) => r.dataset.mark === "seen"),
      "a refresh that finds the same rows keeps the rows themselves");

    // One agent's page with its arming history.
    await page.click("nav button[data-view=agents]");
    await page.click("#agent-table tr:has(td:text-is('web1')) button:text-is('Arm')");
    await page.waitForSelector("#agent-table tr:has(td:text-is('web1')) .armed");
    await page.click("#agent-table td:text-is('web1')");
    await page.waitForSelector("#agent-history tr:nth-child(2)", { timeout: 10000 }).catch(async (e) => {
      throw new Error(`${e.message}; page says: ${await page.textContent("#message")}`);
    });
    const facts = await page.$$eval("#agent-facts tr", (rows) => Object.fromEntries(rows.slice(1).map((r) => [r.cells[0].textContent, r.cells[1].textContent])));
    check(facts.State === "Armed" && facts.System === "Debian 12" && facts["Last record received"] !== "never",
      "the agent's page shows its state, system and last record");
    check((await page.textContent("#agent-history tr:nth-child(2)")).includes("arm") &&
      (await page.textContent("#agent-history tr:nth-child(2)")).includes("alice"), "the agent's page shows who armed it");
    await page.click("#agent-incidents");
    await page.waitForFunction(() => document.querySelector("#filter-form input[name=agent]").value === "web1");
    await page.screenshot({ path: join(shots, `${store}-agent.png`), fullPage: true });

    // The viewer: no arming, no PINs, triage allowed.
    const viewer = await logIn(browser, url, "victor");
    await viewer.click("nav button[data-view=agents]");
    await viewer.waitForSelector("#agent-table tr.clickable");
    check((await viewer.textContent("#role")) === "viewer", "the page names the viewer's role");
    check(!(await viewer.isVisible("#arm-all")) && !(await viewer.isVisible("nav button[data-view=pins]")) &&
      (await viewer.$$("#agent-table button:text('Disarm'), #agent-table button:text('Arm')")).length === 0,
      "a viewer's page has no arming and no PINs");
    const refused = await viewer.evaluate(async () => {
      const csrf = (await (await fetch("/api/session")).json()).csrf;
      const post = (path, body) => fetch(path, { method: "POST", headers: { "Content-Type": "application/json", "X-CSRF-Token": csrf }, body: JSON.stringify(body) });
      return [(await post("/api/agents/disarm", { name: "web1" })).status, (await post("/api/pins", { label: "x", hours: 1 })).status,
        (await post("/api/incidents/1/triage", { state: "acknowledged" })).status];
    });
    check(refused.join() === "403,403,200", `the API refuses a viewer's arming and PINs, allows triage (${refused})`);
    await viewer.screenshot({ path: join(shots, `${store}-viewer.png`), fullPage: true });

    // The audit trail.
    await page.click("nav button[data-view=audit]");
    await page.waitForSelector("#audit-table tr:nth-child(2)");
    const actions = await page.$$eval("#audit-table tr", (rows) => rows.slice(1).map((r) => `${r.cells[1].textContent}:${r.cells[2].textContent}`));
    for (const a of ["alice:login", "alice:triage", "alice:bulk triage", "alice:arm", "victor:login", "victor:triage"]) {
      check(actions.includes(a), `the audit trail has ${a}`);
    }
    check(!actions.includes("victor:disarm"), "a refused action is not in the audit trail");
    await page.fill("#audit-form input[name=operator]", "victor");
    await page.click("#audit-form button[type=submit]");
    await page.waitForFunction(() => [...document.querySelectorAll("#audit-table tr")].slice(1).every((r) => r.cells[1].textContent === "victor"));
    const auditCsv = (await download(page, "#audit-csv", "audit.csv")).trim().split("\r\n");
    check(auditCsv.length === 3 && auditCsv.slice(1).every((l) => l.includes(",victor,")), "the audit trail exports as CSV with its filter");
    await page.screenshot({ path: join(shots, `${store}-audit.png`), fullPage: true });
  } finally {
    await browser.close();
    child.kill("SIGTERM");
    rmSync(dir, { recursive: true, force: true });
  }
}

process.on("beforeExit", () => {
  console.log("[  FAILED  ] the test stopped before its end");
  process.exit(1);
});

main().then(
  () => {
    console.log(failures ? `[  FAILED  ] ${failures} checks` : "[  PASSED  ] all checks");
    process.exit(failures ? 1 : 0);
  },
  (e) => {
    console.log(`[  FAILED  ] ${e.stack || e}`);
    process.exit(1);
  });
