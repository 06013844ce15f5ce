// The console's page in a real browser (Debian's headless Chromium): log in,
// create an enrolment PIN, see the agent that enrolled with it, arm it, find
// the incident it posts and download its evidence byte for byte. Agent-side
// requests are made here, signed as the agent signs them.
//
// usage: node console_ui_test.mjs WARDIX_CONSOLE_BIN
import { spawn, spawnSync } from "node:child_process";
import { createHmac, randomBytes } from "node:crypto";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

const consoleBin = process.argv[2];
const dir = mkdtempSync(join(tmpdir(), "wardix-browser-"));
const config = join(dir, "console.ini");
writeFileSync(config, `db = ${join(dir, "console.db")}\nport = 0\n`);
const password = "browser test password";
const agentKey = "K".repeat(64);
let failures = 0;

function check(ok, what) {
  console.log(`${ok ? "[       OK ]" : "[  FAILED  ]"} ${what}`);
  if (!ok) failures++;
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

async function pollWord(url, name) {
  const nonce = "98765432109876543";
  const res = await fetch(`${url}/sondas/action/${name}`, { headers: { Nonce: nonce } });
  const action = (await res.json()).action;
  const [word, mac] = action.split("-");
  return mac === createHmac("sha256", agentKey).update(nonce + word).digest("hex") ? word : "";
}

async function main() {
  run(["operator", "add", "alice"], password + "\n");
  const { child, url } = await startConsole();
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox"] });
  try {
    const page = await (await browser.newContext({ acceptDownloads: true })).newPage();
    const dialogs = [];
    page.on("dialog", (d) => { dialogs.push(d.message()); d.accept(); });

    await page.goto(url);
    await page.fill("#login-form input[name=name]", "alice");
    await page.fill("#login-form input[name=password]", "not the password");
    await page.click("#login-form button");
    await page.waitForFunction(() => document.querySelector("#login-error").textContent !== "");
    check(await page.isVisible("#login-view") && !(await page.isVisible("#app")), "a wrong password keeps the login form");

    await page.fill("#login-form input[name=password]", password);
    await page.click("#login-form button");
    await page.waitForSelector("#app", { state: "visible" });
    check((await page.textContent("#who")) === "alice", "logged in as alice");
    const cookies = await page.context().cookies();
    const session = cookies.find((c) => c.name === "wardix_session");
    check(session && session.httpOnly && session.sameSite === "Strict", "session cookie is HttpOnly and SameSite=Strict");

    await page.click("nav button[data-view=pins]");
    await page.fill("#pin-form input[name=label]", "rack 4");
    await page.click("#pin-form button");
    await page.waitForFunction(() => document.querySelector("#new-pin").textContent.includes("shown once"));
    const pin = (await page.textContent("#new-pin")).split(": ")[1].trim();
    check(/^[0-9a-f]{24}$/.test(pin), "a PIN is shown once");

    const enrol = await fetch(`${url}/sondas/enroll`, {
      method: "POST",
      body: new URLSearchParams({ agent: "web1", apikey: agentKey, pin, so: "Debian 12" }),
    });
    check(enrol.status === 201, "the installer enrols with the PIN");
    check((await pollWord(url, "web1")) === "Disarmed", "a new agent starts disarmed");

    await page.click("nav button[data-view=agents]");
    await page.waitForSelector("#agent-table td:text('web1')");
    await page.click("#agent-table button:text('Arm')");
    await page.waitForSelector("#agent-table .armed");
    check((await pollWord(url, "web1")) === "Armed", "Arm in the page reaches the agent's signed poll answer");

    const evidence = randomBytes(20000);
    const hostile = "<img src=x onerror=\"window.__injected=1\">";
    const record = {
      agent: "web1", time: String(Math.floor(Date.now() / 1000)), command: hostile, parcommand: "/usr/bin/bash",
      preload: "", audit: "", pid: "4242", parpid: "1", username: "www-data", preloadstring: "",
      modulestring: "", auditstring: "", binstring: evidence.toString("base64"), integrity: "badmd5",
      modulepath: "", filetouched: "", dirfile: "", libloaded: "", name: "Command Execution",
      uuid: "0b0e4c5e-2d7a-4d55-9d45-5a1d8c1e7f00",
    };
    const body = JSON.stringify(record);
    const post = await fetch(`${url}/sondas/insertinci`, {
      method: "POST",
      headers: { "Content-Type": "application/json", Signature: createHmac("sha256", agentKey).update(body).digest("hex") },
      body,
    });
    check(post.status === 201, "the agent's signed incident is taken");

    await page.click("nav button[data-view=incidents]");
    await page.waitForSelector("#record-table tr.clickable");
    await page.click("#record-table tr.clickable");
    await page.waitForSelector("#detail table");
    const shown = await page.$$eval("#detail tr", (rows) =>
      Object.fromEntries(rows.map((r) => [r.cells[0].textContent, r.cells[1].textContent])));
    check(shown.command === hostile && shown.username === "www-data" && shown.pid === "4242",
      "the incident's fields are shown as text");
    check(await page.evaluate(() => window.__injected === undefined && document.querySelectorAll("img").length === 0),
      "markup in a stored text is not run");

    const [download] = await Promise.all([page.waitForEvent("download"), page.click("#detail a")]);
    const saved = join(dir, "evidence.bin");
    await download.saveAs(saved);
    check(Buffer.compare(readFileSync(saved), evidence) === 0, "the downloaded evidence equals the original bytes");

    await page.click("nav button[data-view=agents]");
    await page.click("#disarm-all");
    await page.waitForFunction(() => !document.querySelector("#agent-table .armed"));
    check(dialogs.length === 1 && (await pollWord(url, "web1")) === "Disarmed", "disarming every agent asks first, then applies");

    await page.click("#logout");
    await page.waitForSelector("#login-view", { state: "visible" });
    const after = await page.evaluate(async () => (await fetch("/api/incidents")).status);
    check(after === 401, "after logging out the API answers 401");
  } finally {
    await browser.close();
    child.kill("SIGTERM");
    rmSync(dir, { recursive: true, force: true });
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
