// The console page. Every text from the store is placed with textContent,
// never as markup, so what agents send cannot run in the operator's browser.
"use strict";

let csrf = "";
let view = "overview";
let pageStack = [];
let currentBefore;   // the records page shown: its "before" key
let auditStack = [];
let auditBefore;
let role = "viewer";
let agentShown = "";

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

// A time in the operator's own zone, with the stored value on hover. Agents'
// "time" is a text of Unix seconds; anything else is shown as it came.
function when(seconds) {
  if (seconds === null || seconds === undefined || seconds === "" || seconds === 0) return "never";
  const n = Number(seconds);
  if (!Number.isFinite(n) || !/^\d+$/.test(String(seconds))) return String(seconds);
  const t = el("time", new Date(n * 1000).toLocaleString());
  t.dateTime = new Date(n * 1000).toISOString();
  t.title = String(seconds);
  return t;
}

const timeColumns = new Set(["time", "received", "state_at", "at", "enrolled", "lastPoll", "lastPost"]);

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
  $("role").textContent = "";
  $("login-view").hidden = false;
}

function showApp(who, r) {
  role = r || "viewer";
  document.body.classList.toggle("viewer", role !== "admin");
  $("login-view").hidden = true;
  $("app").hidden = false;
  $("logout").hidden = false;
  $("who").textContent = who;
  $("role").textContent = role;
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
    else if (name === "audit") { auditStack = []; await loadAudit(); }
    else if (name === "agent-page") await loadAgentPage();
    else {
      pageStack = [];
      $("title-filter").hidden = name !== "incidents";
      $("state-filter").hidden = name !== "incidents";
      $("bulk").hidden = name !== "incidents";
      $("bulk-result").textContent = "";
      await loadRecords();
    }
  } catch (e) {
    $("message").textContent = e.message;
  }
}

const palette = ["#4060c0", "#c04060", "#40a060", "#c09020", "#8040c0", "#20a0c0", "#a06040", "#606060"];

async function loadOverview() {
  $("overview").hidden = false;
  const offset = -new Date().getTimezoneOffset() * 60;
  const o = await api(`/api/overview?tzoffset=${offset}`);
  table("by-title", ["Title", "Incidents"], o.byTitle.map((r) => ({ cells: [r.title, r.count] })));
  table("by-agent", ["Agent", "Incidents"], o.byAgent.map((r) => ({ cells: [r.agent, r.count] })));
  table("new-by-agent", ["Agent", "New"], o.newByAgent.map((r) => ({ cells: [r.agent, r.count] })));
  table("silent", ["Agent", "Last signed post"], o.silentAgents.map((a) => ({ cells: [a.name, when(a.lastPost)] })));
  // All fourteen days, empty ones too, each bar split by title.
  const titles = [...new Set(o.byDay.map((r) => r.title))].sort();
  const colour = (t) => palette[titles.indexOf(t) % palette.length];
  const days = [];
  for (let i = 0; i < 14; i++) days.push({ day: o.firstDay + i * 86400, parts: new Map(), total: 0 });
  o.byDay.forEach((r) => {
    const d = days.find((x) => x.day === r.day);
    if (!d) return;
    d.parts.set(r.title, r.count);
    d.total += r.count;
  });
  const max = Math.max(1, ...days.map((d) => d.total));
  const chart = $("chart");
  chart.replaceChildren();
  days.forEach((d) => {
    const line = el("div", null, "chart-day");
    line.dataset.day = d.day;
    line.dataset.total = d.total;
    // The label is the local calendar day the bar counts.
    const label = el("span", new Date(d.day * 1000).toLocaleDateString(), "label");
    label.title = String(d.day);
    const bars = el("span", null, "bars");
    titles.forEach((t) => {
      const n = d.parts.get(t) || 0;
      if (!n) return;
      const seg = el("span");
      seg.style.width = Math.max(2, Math.round((300 * n) / max)) + "px";
      seg.style.background = colour(t);
      seg.title = `${t}: ${n}`;
      seg.dataset.title = t;
      seg.dataset.count = n;
      bars.append(seg);
    });
    line.append(label, bars, el("span", String(d.total), "total"));
    chart.append(line);
  });
  const legend = $("chart-legend");
  legend.replaceChildren();
  titles.forEach((t) => {
    const item = el("span", null, "legend-item");
    const sw = el("span");
    sw.style.background = colour(t);
    item.append(sw, document.createTextNode(t));
    legend.append(item);
  });
}

async function loadAgents() {
  $("agents").hidden = false;
  const agents = await api("/api/agents");
  table("agent-table", ["Agent", "System", "Enrolled", "Last signed post", "State", "", ""],
    agents.map((a) => ({
      name: a.name,
      cells: [a.name, a.os, when(a.enrolled), when(a.lastPost),
        el("span", a.armed ? "Armed" : "Disarmed", a.armed ? "armed" : ""),
        role === "admin" ? button(a.armed ? "Disarm" : "Arm", async () => {
          await api(a.armed ? "/api/agents/disarm" : "/api/agents/arm", { body: { name: a.name } });
          await loadAgents();
        }) : "",
        role === "admin" ? lifecycleButtons(a) : ""],
    })), async (r) => { agentShown = r.name; await show("agent-page"); });
}

async function loadAgentPage() {
  $("agent-page").hidden = false;
  const a = await api(`/api/agents/${encodeURIComponent(agentShown)}`);
  $("agent-title").textContent = `Agent ${a.name}`;
  table("agent-facts", ["", ""], [
    { cells: ["State", el("span", a.armed ? "Armed" : "Disarmed", a.armed ? "armed" : "")] },
    { cells: ["System", a.os] },
    { cells: ["Enrolled", when(a.enrolled)] },
    { cells: ["Last signed post", when(a.lastPost)] },
  ]);
  table("agent-history", ["When", "Action", "By", "From"],
    a.history.map((h) => ({ cells: [when(h.at), h.action, h.operator, h.address] })));
}

async function recordsOf(kind) {
  view = kind;
  await show(kind);
  $("filter-form").elements.agent.value = agentShown;
  pageStack = [];
  await loadRecords();
}

// Re-key lets the host enrol again under its name with a new key (24 hours);
// remove forgets the agent and its key, keeping its records.
function lifecycleButtons(a) {
  const span = el("span");
  const rekey = a.rekeyUntil ? el("span", "re-key open until " + when(a.rekeyUntil) + " ")
    : button("Re-key", async () => {
      if (!confirm(`Let a host enrol as ${a.name} with a new key for 24 hours?`)) return;
      await api("/api/agents/rekey", { body: { name: a.name } });
      await loadAgents();
    });
  span.append(rekey, button("Remove", async () => {
    if (!confirm(`Remove ${a.name} and its key? Its records stay.`)) return;
    await api("/api/agents/remove", { body: { name: a.name } });
    await loadAgents();
  }));
  return span;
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
  incidents: ["id", "agent", "time", "received", "name", "command", "pid", "username", "integrity", "state"],
  commands: ["id", "agent", "time", "received", "command", "parcommand", "pid", "username"],
  connections: ["id", "agent", "time", "received", "remoteaddr", "protocol", "remoteport", "command"],
};
const headings = { time: "happened", received: "received" };

function cell(col, value) {
  if (timeColumns.has(col)) return when(value);
  if (col === "state") return el("span", value, `state-${value}`);
  return value;
}

function filterQuery(before) {
  const form = new FormData($("filter-form"));
  const q = new URLSearchParams();
  for (const [k, v] of form.entries()) {
    if (!v || ((k === "title" || k === "state") && view !== "incidents")) continue;
    if (k === "from" || k === "to") q.set(k, String(Math.floor(new Date(v).getTime() / 1000)));
    else q.set(k, v);
  }
  if (before) q.set("before", before);
  return q.toString();
}

// Loads overlap (a view shown, its filter submitted, the timer's refresh):
// only the newest request may draw, or an older answer would show rows the
// filter no longer asks for.
let recordsLoad = 0;
let recordsDrawn = "";

async function loadRecords(before, keepDetail) {
  $("records").hidden = false;
  if (!keepDetail) $("detail").replaceChildren();
  currentBefore = before;
  const load = ++recordsLoad;
  const shownView = view;
  const query = filterQuery(before);
  const page = await api(`/api/${view}?${query}`);
  if (load !== recordsLoad || shownView !== view) return;
  // A table rebuilt with the same rows would swallow a click in flight: the
  // press lands on the old row, the release on its copy, and no row gets it.
  const drawn = JSON.stringify([view, query, page]);
  if (recordsDrawn !== drawn) {
    const cols = columns[view];
    table("record-table", cols.map((c) => headings[c] || c),
      page.rows.map((r) => ({ row: r, cells: cols.map((c) => cell(c, r[c])) })),
      view === "incidents" ? (r) => showIncident(r.row.id) : null);
    recordsDrawn = drawn;
  }
  // What the table shows, for whoever waits for a load to land.
  $("record-table").dataset.query = `${view}?${query}`;
  const all = filterQuery();
  $("export-csv").href = `/api/${view}/export?format=csv${all ? "&" + all : ""}`;
  $("export-jsonl").href = `/api/${view}/export?format=jsonl${all ? "&" + all : ""}`;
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
      const v = timeColumns.has(k) ? when(r[k]) : r[k];
      tr.append(v instanceof Node ? wrap(v) : el("td", v));
    }
    t.append(tr);
  });
  d.append(t);
  const form = el("form");
  form.id = "triage-form";
  const select = el("select");
  select.name = "state";
  ["new", "acknowledged", "resolved"].forEach((st) => {
    const o = el("option", st);
    o.selected = st === r.state;
    select.append(o);
  });
  const note = el("input");
  note.name = "note";
  note.placeholder = "note (optional)";
  note.value = r.state_note || "";
  form.append(el("span", "Triage: "), select, note, el("button", "Save"));
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    try {
      await api(`/api/incidents/${id}/triage`, { body: { state: select.value, note: note.value } });
      await loadRecords(currentBefore, true);
      await showIncident(id);
    } catch (e) {
      $("message").textContent = e.message;
    }
  });
  d.append(form);
}

function auditQuery(before) {
  const q = new URLSearchParams();
  for (const [k, v] of new FormData($("audit-form")).entries()) {
    if (!v) continue;
    if (k === "from" || k === "to") q.set(k, String(Math.floor(new Date(v).getTime() / 1000)));
    else q.set(k, v);
  }
  if (before) q.set("before", before);
  return q.toString();
}

async function loadAudit(before) {
  $("audit").hidden = false;
  auditBefore = before;
  const page = await api(`/api/audit?${auditQuery(before)}`);
  table("audit-table", ["When", "Operator", "Action", "Target", "Detail", "From"],
    page.rows.map((r) => ({ cells: [when(r.at), r.operator, r.action, r.target, r.detail, r.address] })));
  const all = auditQuery();
  $("audit-csv").href = `/api/audit/export?format=csv${all ? "&" + all : ""}`;
  $("audit-jsonl").href = `/api/audit/export?format=jsonl${all ? "&" + all : ""}`;
  $("audit-older").hidden = page.next === null;
  $("audit-older").onclick = () => { auditStack.push(before); loadAudit(page.next); };
  $("audit-newer").hidden = auditStack.length === 0 && !before;
  $("audit-newer").onclick = () => { auditStack = []; loadAudit(); };
}

// Live: the shown view is read again every few seconds with the same
// filters and page, and the reader's scroll position kept; nothing reloads
// while a form field has the focus, so typing is not disturbed.
async function refresh() {
  if ($("app").hidden || document.hidden) return;
  const active = document.activeElement;
  if (active && (active.tagName === "INPUT" || active.tagName === "SELECT")) return;
  // Each view is rebuilt within one task after its data arrives, so the
  // page's height, and with it the reader's scroll position, never passes
  // through an empty table; a position saved before the fetch would undo a
  // scroll made while it was under way.
  try {
    if (view === "overview") await loadOverview();
    else if (view === "agents") await loadAgents();
    else if (view === "audit") await loadAudit(auditBefore);
    else if (view === "agent-page") await loadAgentPage();
    else if (columns[view]) await loadRecords(currentBefore, true);
  } catch (e) {
    $("message").textContent = e.message;
  }
}

document.addEventListener("DOMContentLoaded", async () => {
  $("login-form").addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const f = new FormData(ev.target);
    try {
      const s = await api("/api/login", { body: { name: f.get("name"), password: f.get("password") } });
      csrf = s.csrf;
      $("login-error").textContent = "";
      showApp(s.operator, s.role);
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
  $("audit-form").addEventListener("submit", (ev) => { ev.preventDefault(); auditStack = []; loadAudit(); });
  $("bulk-ack").addEventListener("click", async () => {
    try {
      const r = await api(`/api/incidents/triage?${filterQuery()}`, { body: { state: "acknowledged" } });
      $("bulk-result").textContent = `${r.changed} acknowledged`;
      await loadRecords(currentBefore);
    } catch (e) {
      $("message").textContent = e.message;
    }
  });
  for (const kind of ["incidents", "commands", "connections"]) {
    $(`agent-${kind}`).addEventListener("click", () => recordsOf(kind));
  }
  setInterval(refresh, Number(new URLSearchParams(location.search).get("refresh") || 5) * 1000);
  try {
    const s = await api("/api/session");
    csrf = s.csrf;
    showApp(s.operator, s.role);
  } catch (e) {
    showLogin();
  }
});
