// The console page. Every text from the store is placed with textContent,
// never as markup, so what agents send cannot run in the operator's browser.
"use strict";

let csrf = "";
let view = "overview";
let pageStack = [];

const $ = (id) => document.getElementById(id);

function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = String(text);
  if (cls) e.className = cls;
  return e;
}

async function api(path, options = {}) {
  const init = { credentials: "same-origin", headers: {} };
  if (options.body !== undefined) {
    init.method = "POST";
    init.headers["Content-Type"] = "application/json";
    init.headers["X-CSRF-Token"] = csrf;
    init.body = JSON.stringify(options.body);
  }
  const res = await fetch(path, init);
  if (res.status === 401 && path !== "/api/login") {
    showLogin();
    throw new Error("login required");
  }
  const data = await res.json().catch(() => ({}));
  if (!res.ok) throw new Error(data.error || res.statusText);
  return data;
}

function when(seconds) {
  return seconds ? new Date(seconds * 1000).toLocaleString() : "never";
}

function table(target, headers, rows, onClick) {
  const t = $(target);
  t.replaceChildren();
  const head = el("tr");
  headers.forEach((h) => head.append(el("th", h)));
  t.append(head);
  rows.forEach((r) => {
    const tr = el("tr");
    r.cells.forEach((c) => tr.append(c instanceof Node ? wrap(c) : el("td", c)));
    if (onClick) {
      tr.className = "clickable";
      tr.addEventListener("click", () => onClick(r));
    }
    t.append(tr);
  });
}

function wrap(node) {
  const td = el("td");
  td.append(node);
  return td;
}

function button(text, action) {
  const b = el("button", text);
  b.addEventListener("click", async (ev) => {
    ev.stopPropagation();
    try {
      await action();
    } catch (e) {
      $("message").textContent = e.message;
    }
  });
  return b;
}

function showLogin() {
  $("app").hidden = true;
  $("logout").hidden = true;
  $("who").textContent = "";
  $("login-view").hidden = false;
}

function showApp(who) {
  $("login-view").hidden = true;
  $("app").hidden = false;
  $("logout").hidden = false;
  $("who").textContent = who;
  show(view);
}

async function show(name) {
  view = name;
  $("message").textContent = "";
  document.querySelectorAll(".view").forEach((s) => (s.hidden = true));
  try {
    if (name === "overview") await loadOverview();
    else if (name === "agents") await loadAgents();
    else if (name === "pins") await loadPins();
    else {
      pageStack = [];
      $("title-filter").hidden = name !== "incidents";
      await loadRecords();
    }
  } catch (e) {
    $("message").textContent = e.message;
  }
}

async function loadOverview() {
  $("overview").hidden = false;
  const o = await api("/api/overview");
  table("by-title", ["Title", "Incidents"], o.byTitle.map((r) => ({ cells: [r.title, r.count] })));
  table("by-agent", ["Agent", "Incidents"], o.byAgent.map((r) => ({ cells: [r.agent, r.count] })));
  table("silent", ["Agent", "Last poll"], o.silentAgents.map((a) => ({ cells: [a.name, when(a.lastPoll)] })));
  const days = new Map();
  o.byDay.forEach((r) => days.set(r.day, (days.get(r.day) || 0) + r.count));
  const max = Math.max(1, ...days.values());
  const chart = $("chart");
  chart.replaceChildren();
  days.forEach((count, day) => {
    const line = el("div");
    line.append(el("span", new Date(day * 1000).toLocaleDateString() + " "));
    const bar = el("span", null, "bar");
    bar.style.width = Math.round((300 * count) / max) + "px";
    line.append(bar, el("span", " " + count));
    chart.append(line);
  });
}

async function loadAgents() {
  $("agents").hidden = false;
  const agents = await api("/api/agents");
  table("agent-table", ["Agent", "System", "Enrolled", "Last poll", "State", ""],
    agents.map((a) => ({
      cells: [a.name, a.os, when(a.enrolled), when(a.lastPoll),
        el("span", a.armed ? "Armed" : "Disarmed", a.armed ? "armed" : ""),
        button(a.armed ? "Disarm" : "Arm", async () => {
          await api(a.armed ? "/api/agents/disarm" : "/api/agents/arm", { body: { name: a.name } });
          await loadAgents();
        })],
    })));
}

async function loadPins() {
  $("pins").hidden = false;
  const pins = await api("/api/pins");
  table("pin-table", ["Label", "Created by", "Created", "Expires", "Uses", "State", ""],
    pins.map((p) => ({
      cells: [p.label, p.createdBy, when(p.created), when(p.expires), p.uses,
        p.revoked ? "revoked" : p.usable ? "usable" : "expired",
        p.usable ? button("Revoke", async () => { await api(`/api/pins/${p.id}/revoke`, { body: {} }); await loadPins(); }) : ""],
    })));
}

const columns = {
  incidents: ["id", "agent", "time", "name", "command", "pid", "username", "integrity"],
  commands: ["id", "agent", "time", "command", "parcommand", "pid", "username"],
  connections: ["id", "agent", "time", "remoteaddr", "protocol", "remoteport", "command"],
};

function filterQuery(before) {
  const form = new FormData($("filter-form"));
  const q = new URLSearchParams();
  for (const [k, v] of form.entries()) {
    if (!v || (k === "title" && view !== "incidents")) continue;
    if (k === "from" || k === "to") q.set(k, String(Math.floor(new Date(v).getTime() / 1000)));
    else q.set(k, v);
  }
  if (before) q.set("before", before);
  return q.toString();
}

async function loadRecords(before) {
  $("records").hidden = false;
  $("detail").replaceChildren();
  const page = await api(`/api/${view}?${filterQuery(before)}`);
  const cols = columns[view];
  table("record-table", cols, page.rows.map((r) => ({ row: r, cells: cols.map((c) => r[c]) })),
    view === "incidents" ? (r) => showIncident(r.row.id) : null);
  $("older").hidden = page.next === null;
  $("older").onclick = () => { pageStack.push(before); loadRecords(page.next); };
  $("newer").hidden = pageStack.length === 0 && !before;
  $("newer").onclick = () => { pageStack = []; loadRecords(); };
}

const evidence = ["binstring", "modulestring", "preloadstring", "auditstring"];

async function showIncident(id) {
  const r = await api(`/api/incidents/${id}`);
  const d = $("detail");
  d.replaceChildren(el("h3", `Incident ${id}: ${r.name}`));
  const t = el("table");
  Object.keys(r).forEach((k) => {
    const tr = el("tr");
    tr.append(el("th", k));
    if (evidence.includes(k) && r[k]) {
      const a = el("a", `download (${Math.floor((r[k].length * 3) / 4)} bytes)`);
      a.href = `/api/incidents/${id}/evidence/${k}`;
      a.setAttribute("download", `incident-${id}-${k}.bin`);
      tr.append(wrap(a));
    } else {
      tr.append(el("td", r[k]));
    }
    t.append(tr);
  });
  d.append(t);
}

document.addEventListener("DOMContentLoaded", async () => {
  $("login-form").addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const f = new FormData(ev.target);
    try {
      const s = await api("/api/login", { body: { name: f.get("name"), password: f.get("password") } });
      csrf = s.csrf;
      $("login-error").textContent = "";
      showApp(s.operator);
    } catch (e) {
      $("login-error").textContent = e.message;
    }
  });
  $("logout").addEventListener("click", async () => {
    await api("/api/logout", { body: {} }).catch(() => {});
    csrf = "";
    showLogin();
  });
  document.querySelectorAll("nav button").forEach((b) => b.addEventListener("click", () => show(b.dataset.view)));
  $("arm-all").addEventListener("click", async () => {
    if (confirm("Arm every agent?")) { await api("/api/agents/arm-all", { body: {} }); await loadAgents(); }
  });
  $("disarm-all").addEventListener("click", async () => {
    if (confirm("Disarm every agent?")) { await api("/api/agents/disarm-all", { body: {} }); await loadAgents(); }
  });
  $("pin-form").addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const f = new FormData(ev.target);
    try {
      const p = await api("/api/pins", { body: { label: f.get("label"), hours: Number(f.get("hours")) } });
      $("new-pin").textContent = `New PIN (shown once): ${p.pin}`;
      await loadPins();
    } catch (e) {
      $("message").textContent = e.message;
    }
  });
  $("filter-form").addEventListener("submit", (ev) => { ev.preventDefault(); pageStack = []; loadRecords(); });
  try {
    const s = await api("/api/session");
    csrf = s.csrf;
    showApp(s.operator);
  } catch (e) {
    showLogin();
  }
});
