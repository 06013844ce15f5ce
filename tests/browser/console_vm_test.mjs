// The operator's day in a real browser against the whole product in a kernel
// guest: the console and an agent installed by the installer run inside the
// guest (tests/browser/guest-product.sh), the console's port is forwarded to
// this machine's loopback, and Debian's headless Chromium here logs in,
// creates the PIN the installer enrols with, sees the agent, arms it, watches
// the incident of an attack made in the guest appear and downloads its
// evidence, compared byte for byte with the program the guest dropped.
//
// usage: node console_vm_test.mjs RUN_IN_VM KERNEL CACHE BUILD_DIR
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const [runInVm, kernel, cache, buildDir] = process.argv.slice(2);
const guestScript = join(dirname(fileURLToPath(import.meta.url)), "guest-product.sh");
const share = mkdtempSync(join(tmpdir(), "wardix-vm-browser-"));
const password = randomBytes(12).toString("hex");
let failures = 0;

function check(ok, what) {
  console.log(`${ok ? "[       OK ]" : "[  FAILED  ]"} ${what}`);
  if (!ok) failures++;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function freePort() {
  const srv = createServer();
  await new Promise((r) => srv.listen(0, "127.0.0.1", r));
  const { port } = srv.address();
  await new Promise((r) => srv.close(r));
  return port;
}

// The guest, with its exit status once it powers off.
function startGuest(port) {
  const child = spawn(runInVm, ["--kernel", kernel, "--cache", cache, "--timeout", "1200",
    "--forward", `${port}:8080`, "--share-rw", share, "--",
    "/bin/bash", guestScript, buildDir, share], { stdio: ["ignore", "pipe", "pipe"] });
  const prefix = (d) => d.toString().replace(/^(?=.)/gm, "guest| ");
  child.stdout.on("data", (d) => process.stdout.write(prefix(d)));
  child.stderr.on("data", (d) => process.stdout.write(prefix(d)));
  const exited = new Promise((resolve) => {
    child.on("exit", (code) => resolve(code ?? 128));
    child.on("error", (e) => { console.log(`[  FAILED  ] starting ${runInVm}: ${e.message}`); resolve(127); });
  });
  return { child, exited };
}

// Hands a file to the guest whole: it reads a file as soon as it is there,
// so it appears by a rename once written.
function put(name, text) {
  writeFileSync(join(share, `.${name}.part`), text);
  renameSync(join(share, `.${name}.part`), join(share, name));
}

// Waits for the guest's file name, failing early when the guest gives up.
async function awaitGuest(guest, name, seconds) {
  let gone = false;
  guest.exited.then(() => { gone = true; });
  for (let i = 0; i < seconds * 5; i++) {
    if (existsSync(join(share, name))) return readFileSync(join(share, name), "utf8").trim();
    if (existsSync(join(share, "failed"))) throw new Error(`guest failed: ${readFileSync(join(share, "failed"), "utf8")}`);
    if (gone) throw new Error(`the guest ended before writing ${name}`);
    await sleep(200);
  }
  throw new Error(`no ${name} from the guest within ${seconds} s`);
}

// Shows a view again and again until the page holds selector.
async function showUntil(page, viewName, selector, seconds, before = async () => {}) {
  for (let i = 0; i < seconds; i++) {
    await page.click(`nav button[data-view=${viewName}]`);
    await before();
    if (await page.waitForSelector(selector, { timeout: 1000 }).catch(() => null)) return true;
  }
  return false;
}

async function main() {
  put("password", password + "\n");
  const port = await freePort();
  const guest = startGuest(port);
  const url = `http://127.0.0.1:${port}`;
  let browser;
  let finished = false;
  try {
    await awaitGuest(guest, "ready", 600);
    browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox"] });
    const page = await (await browser.newContext({ acceptDownloads: true })).newPage();

    await page.goto(url);
    await page.fill("#login-form input[name=name]", "operator");
    await page.fill("#login-form input[name=password]", password + "x");
    await page.click("#login-form button");
    await page.waitForFunction(() => document.querySelector("#login-error").textContent !== "");
    check(!(await page.isVisible("#app")), "a wrong password is refused by the console in the guest");
    await page.fill("#login-form input[name=password]", password);
    await page.click("#login-form button");
    await page.waitForSelector("#app", { state: "visible" });
    check((await page.textContent("#who")) === "operator", "logged in through the forwarded port");

    await page.click("nav button[data-view=pins]");
    await page.fill("#pin-form input[name=label]", "kernel guest");
    await page.click("#pin-form button");
    await page.waitForFunction(() => document.querySelector("#new-pin").textContent.includes("shown once"));
    const pin = (await page.textContent("#new-pin")).split(": ")[1].trim();
    put("pin", pin);

    await awaitGuest(guest, "enrolled", 900);
    // The agents table, shown afresh until the enrolled agent is listed.
    const row = "#agent-table tr:has(td:text-is('vm-web'))";
    let cells;
    for (let i = 0; i < 30; i++) {
      await page.click("nav button[data-view=agents]");
      await page.waitForSelector("#agent-table tr");
      cells = await page.$$eval("#agent-table tr", (rows) =>
        rows.map((r) => [...r.cells].map((c) => c.textContent)).find((c) => c[0] === "vm-web"));
      if (cells) break;
      await sleep(1000);
    }
    check(cells !== undefined, "the agent the installer enrolled is listed");
    check(cells && cells[1].startsWith(`Linux ${kernel}.`), `its system is the guest's kernel (${cells && cells[1]})`);
    check(cells && cells[4] === "Disarmed", "it starts disarmed");
    await page.click(`${row} button:text('Arm')`);
    await page.waitForSelector(`${row} .armed`);
    // The table shown before is replaced once the view has loaded again.
    await page.click("nav button[data-view=pins]");
    const uses = await page.waitForFunction(() => {
      const r = [...document.querySelectorAll("#pin-table tr")].find((tr) => tr.cells[0].textContent === "kernel guest");
      return r && r.cells[4].textContent === "1" && r.cells[4].textContent;
    }, null, { timeout: 10000 }).then((h) => h.jsonValue(), () => "not 1");
    check(uses === "1", `the PIN shows one use (${uses})`);
    put("armed", "armed");

    const [pid, original, status] = (await awaitGuest(guest, "attacked", 300)).split(" ");
    check(status === "137", `armed, the agent killed the program dropped in /tmp (status ${status})`);

    // Only this agent's "Command Execution" incidents, through the page's filters.
    const filtered = async () => {
      await page.fill("#filter-form input[name=agent]", "vm-web");
      await page.fill("#filter-form input[name=title]", "Command Execution");
      await page.click("#filter-form button");
      // The row is clicked in the filtered table, not in the one the view's
      // own load drew just before and the filter's answer then replaces.
      await page.waitForFunction(() => {
        const q = new URLSearchParams((document.querySelector("#record-table").dataset.query || "").split("?")[1]);
        return q.get("agent") === "vm-web" && q.get("title") === "Command Execution";
      });
    };
    const incident = `#record-table tr.clickable:has(td:text-is('${pid}'))`;
    check(await showUntil(page, "incidents", incident, 60, filtered), "the attack's incident appears in the table");
    const titles = await page.$$eval("#record-table tr.clickable td:nth-child(5)", (tds) => tds.map((t) => t.textContent));
    check(titles.length > 0 && titles.every((t) => t === "Command Execution"), "the title filter holds");
    await page.click(incident);
    await page.waitForSelector("#detail table");
    const shown = await page.$$eval("#detail tr", (rows) =>
      Object.fromEntries(rows.map((r) => [r.cells[0].textContent, r.cells[1].textContent])));
    check(shown.agent === "vm-web" && shown.name === "Command Execution" && shown.pid === pid &&
      shown.integrity === "badmd5" && shown.username === "root" && shown.command.startsWith("/tmp/dropped"),
    `the detail shows the attack (${shown.command}, ${shown.integrity}, ${shown.username})`);

    const [download] = await Promise.all([page.waitForEvent("download"),
      page.click("#detail tr:has(th:text-is('binstring')) a")]);
    const saved = join(share, "evidence.bin");
    await download.saveAs(saved);
    const want = readFileSync(original);
    const got = readFileSync(saved);
    check(got.length === want.length && Buffer.compare(got, want) === 0,
      `the downloaded evidence is the dropped program byte for byte (${got.length} of ${want.length} bytes)`);
    finished = true;
  } finally {
    if (browser) await browser.close();
    const ok = finished && failures === 0;
    put(ok ? "done" : "abort", ok ? "done" : "the browser's checks failed");
    const timer = setTimeout(() => guest.child.kill("SIGTERM"), 120000);
    const code = await guest.exited;
    clearTimeout(timer);
    check(code === 0, `the guest finished cleanly (status ${code})`);
    rmSync(share, { recursive: true, force: true });
  }
}

// Node ends with status 0 once nothing is left to wait for, even while
// main() is still pending: such a run never reached its last check.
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
