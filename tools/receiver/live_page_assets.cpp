/*
 * Holds the markup, style and script of the live page as raw string literals, which the server
 * sends as they stand apart from the run mark. In the script, EventSource hands each arrival to
 * add, which queues it; flush then turns the queue into rows once per frame, skipping numbers at
 * or below lastSeq, so arrivals sent twice do no harm. The entries and rowOf maps, keyed by
 * sequence number, feed the filters and the detail view, which fetches the full request on a
 * click. "Clear" stores the run's name with lastSeq, and a reload asks only for later arrivals.
 */
#include "tools/receiver/live_page_assets.h"

namespace tessavine_receiver {

// The script finds elements by id and the style uses the same ids and classes, so a rename has to
// be made in all three texts. The ten head cells stand in the order of the script's columns array,
// whose cells rowFor fills by index. The script tag comes last because the script looks up its
// elements as soon as it runs. Script and style are separate files since the page's policy allows
// no inline ones, and the empty "data:" icon keeps the browser from asking for a favicon. The
// option with the empty value means no zone filter.
const char kLivePageHtml[] = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="receiver-run" content="{{run}}">
<title>attribution-receiver</title>
<link rel="icon" href="data:,">
<link rel="stylesheet" href="/live.css">
</head>
<body>
<header>
  <h1>attribution-receiver</h1>
  <span id="state" data-state="connecting">connecting</span>
  <span id="finding-count">no findings</span>
  <span id="legend"><span class="badge wire">wire</span> not what the plug-in sends
    <span class="badge warning">warning</span> a likely integration mistake</span>
  <input id="filter" type="search" placeholder="filter by event name" aria-label="filter by event name" autocomplete="off">
  <select id="zone-filter" aria-label="filter by zone"><option value="">all zones</option></select>
  <label id="findings-only-label"><input id="findings-only" type="checkbox"> has findings</label>
  <button id="clear" type="button" title="remove the events shown so far">clear</button>
  <span id="count">no events yet</span>
</header>
<main>
  <div id="events" role="table" aria-label="arrivals">
    <div class="head" role="row"><div class="seq" role="columnheader">#</div><div class="time" role="columnheader">time</div><div class="zone" role="columnheader">zone</div><div class="app" role="columnheader">app</div><div class="device" role="columnheader">device</div><div class="event" role="columnheader">event</div><div class="account" role="columnheader">account</div><div class="goal" role="columnheader">goal</div><div class="status" role="columnheader">status</div><div class="findings" role="columnheader">findings</div></div>
    <div id="rows" role="rowgroup"></div>
  </div>
  <section id="detail" hidden>
    <div class="detail-head">
      <h2 id="detail-title"></h2>
      <button id="detail-close" type="button">close</button>
    </div>
    <p id="detail-request"></p>
    <ul id="detail-findings"></ul>
    <pre id="detail-document"></pre>
  </section>
</main>
<script src="/live.js"></script>
</body>
</html>
)html";

// The ten tracks in grid-template-columns match the ten cells of a row, so a new column needs a
// track here too. The "(none)" rule has the same specificity as the "(empty)" rule before it and
// wins only by coming later. Both need cells without any text, even a space. The 34px is the
// height assumed for a row not yet laid out, which keeps the scroll bar about right. The last rule
// is needed because display: grid on .row would otherwise override the hidden attribute, and
// filtered rows would stay visible.
const char kLivePageCss[] = R"css(
:root { --line: #d8dde3; --muted: #5f6b7a; --warn: #fff4d6; --warn-ink: #6b4900; --wire: #fde2e1; --wire-ink: #9b1c1c;
        --session: #1f6feb; }
* { box-sizing: border-box; }
body { margin: 0; font: 14px/1.4 system-ui, sans-serif; color: #1d2733; background: #f6f8fa; }
header { position: sticky; top: 0; display: flex; flex-wrap: wrap; gap: 8px 14px; align-items: center; padding: 10px 16px;
         background: #1d2733; color: #fff; z-index: 1; }
h1 { font-size: 16px; margin: 0; font-weight: 600; }
#state { font-size: 12px; padding: 2px 8px; border-radius: 10px; background: #5f6b7a; }
#state[data-state="live"] { background: #1f7a3a; }
#state[data-state="reconnecting"] { background: #9b1c1c; }
#finding-count { font-size: 12px; font-weight: 600; }
#finding-count[data-count]:not([data-count="0"]) { color: #ffd479; }
#legend { font-size: 12px; color: #cfd6de; }
.badge { display: inline-block; font-size: 11px; font-weight: 600; padding: 0 6px; border-radius: 3px; margin-left: 4px; }
.badge.wire { background: var(--wire); color: var(--wire-ink); }
.badge.warning { background: var(--warn); color: var(--warn-ink); }
#filter { margin-left: auto; width: 220px; padding: 4px 8px; border: 0; border-radius: 4px; font: inherit; }
#zone-filter, #clear { font: inherit; padding: 3px 6px; border-radius: 4px; border: 0; }
#findings-only-label { font-size: 13px; white-space: nowrap; }
#count { font-size: 12px; color: #cfd6de; min-width: 110px; text-align: right; }
main { display: grid; grid-template-columns: minmax(0, 1fr); gap: 16px; padding: 16px; align-items: start; }
main.with-detail { grid-template-columns: minmax(0, 1fr) 460px; }
/* Rows are grid boxes, not table rows: a row off screen is not laid out
   (content-visibility), so a page holding 10,000 arrivals stays quick. */
#events { background: #fff; border: 1px solid var(--line); min-width: 0; }
.head, .row { display: grid; grid-template-columns: 60px 100px 74px minmax(80px, 1fr) minmax(80px, 1fr)
  minmax(150px, 1.7fr) minmax(64px, 0.8fr) minmax(120px, 1.8fr) 52px minmax(150px, 2.2fr); }
.head > div, .row > div { padding: 6px 8px; border-bottom: 1px solid var(--line); overflow: hidden; min-width: 0; }
.head > div { font-size: 12px; color: var(--muted); font-weight: 600; background: #eef1f4; white-space: nowrap; }
.row { cursor: pointer; content-visibility: auto; contain-intrinsic-size: auto 34px; }
.row:hover { background: #eef5ff; }
.row.selected { background: #dbe9ff; }
.row .seq, .row .time, .row .status { font-variant-numeric: tabular-nums; white-space: nowrap; }
.row .time { font-size: 12px; white-space: normal; }
.row .time, .row .zone { color: var(--muted); }
.row .zone { white-space: nowrap; }
.row .app, .row .device, .row .account { overflow-wrap: anywhere; font-size: 13px; }
.row .event { font-weight: 600; overflow-wrap: anywhere; }
/* As the terminal says it: an empty text, or no such member at all. */
.row .account:empty::before, .row .device:empty::before, .row .app:empty::before { content: "(empty)";
  color: var(--muted); font-style: italic; font-weight: normal; }
.row .absent:empty::before { content: "(none)"; }
/* The whole goal, wrapped: the detail view is for reading it, not for
   finding out what it is. */
.row .goal { font-family: ui-monospace, monospace; font-size: 12px; white-space: pre-wrap; overflow-wrap: anywhere; }
.row.session-start > div { border-top: 3px solid var(--session); }
.row.session-start .seq::after { content: "new session"; display: block; font-size: 10px; font-weight: 600;
  color: var(--session); white-space: normal; line-height: 1.1; }
.row.failed .status { color: var(--wire-ink); font-weight: 600; }
.row .findings ul, #detail-findings { margin: 0; padding: 0; list-style: none; }
li.finding { font-size: 12px; padding: 2px 6px; margin: 0 0 2px; border-radius: 3px; overflow-wrap: anywhere; }
li.finding code { font: 600 11.5px ui-monospace, monospace; }
li.warning { background: var(--warn); color: var(--warn-ink); }
li.wire { background: var(--wire); color: var(--wire-ink); }
p.repeated { margin: 0; font-size: 11px; color: var(--muted); }
#detail { background: #fff; border: 1px solid var(--line); padding: 12px 16px; position: sticky; top: 60px;
          max-height: calc(100vh - 80px); overflow: auto; }
.detail-head { display: flex; align-items: center; justify-content: space-between; }
#detail h2 { font-size: 15px; margin: 0; overflow-wrap: anywhere; }
#detail-request { color: var(--muted); font-size: 12px; word-break: break-all; }
#detail-document { font: 12px/1.45 ui-monospace, monospace; background: #f6f8fa; padding: 10px; margin: 10px 0 0;
                   white-space: pre-wrap; overflow-wrap: anywhere; word-break: break-all; }
.row[hidden] { display: none; }
)css";

// Rows are built with textContent only: a document's text never becomes
// markup. Arrivals are added in batches, and the counts are kept as they
// change, so a page opened on a long session does not walk every row for
// every arrival.
const char kLivePageScript[] = R"js("use strict";
(function () {
  const rows = document.getElementById("rows");
  const filter = document.getElementById("filter");
  const zoneFilter = document.getElementById("zone-filter");
  const findingsOnly = document.getElementById("findings-only");
  const count = document.getElementById("count");
  const findingCount = document.getElementById("finding-count");
  const state = document.getElementById("state");
  const detail = document.getElementById("detail");
  let entries = new Map();   // seq -> entry
  let rowOf = new Map();     // seq -> row
  let seen = new Map();      // session -> keys of the findings shown in it
  let zones = new Set();
  let pending = [];
  let flushing = false;
  let shown = 0;
  let findingsShown = 0;
  let lastSeq = 0;
  let selected = null;

  // What "clear" removed stays removed when the page is loaded again, as
  // long as it is the same run of the receiver (a new one counts from 1).
  const run = document.querySelector('meta[name="receiver-run"]').content;
  function clearedUpTo() {
    try {
      const saved = JSON.parse(localStorage.getItem("cleared") || "null");
      return saved && saved.run === run && Number.isInteger(saved.seq) ? saved.seq : 0;
    } catch (error) {
      return 0;
    }
  }
  lastSeq = clearedUpTo();

  // One row of empty cells, cloned for each arrival: quicker than making
  // each cell anew.
  const columns = ["seq", "time", "zone", "app", "device", "event", "account", "goal", "status", "findings"];
  const blankRow = document.createElement("div");
  blankRow.className = "row";
  blankRow.setAttribute("role", "row");
  for (const name of columns) {
    const box = document.createElement("div");
    box.className = name;
    box.setAttribute("role", "cell");
    blankRow.appendChild(box);
  }

  function findingList(findings) {
    const list = document.createElement("ul");
    for (const finding of findings) {
      const item = document.createElement("li");
      item.className = "finding " + finding.severity;
      const field = document.createElement("code");
      field.textContent = finding.field;
      item.append(field, " " + finding.text);
      list.appendChild(item);
    }
    return list;
  }

  // The event column names the event: the goal column shows the rest.
  function goalText(goal) {
    if (goal === undefined) return "";
    if (goal === null || typeof goal !== "object" || Array.isArray(goal)) return JSON.stringify(goal);
    const rest = Object.assign({}, goal);
    delete rest.category;
    return Object.keys(rest).length === 0 ? "" : JSON.stringify(rest);
  }

  // A finding already shown in the session is not shown again on every
  // later event; the row says how many it repeats.
  function newFindings(entry) {
    if (entry.session === undefined) return entry.findings;
    let keys = seen.get(entry.session);
    if (!keys) seen.set(entry.session, keys = new Set());
    const fresh = [];
    for (const finding of entry.findings) {
      const key = finding.severity + "\u0000" + finding.field + "\u0000" + finding.text;
      if (keys.has(key)) continue;
      keys.add(key);
      fresh.push(finding);
    }
    return fresh;
  }

  function matches(entry) {
    const wanted = filter.value.trim().toLowerCase();
    return (wanted === "" || entry.event.toLowerCase().includes(wanted)) &&
           (zoneFilter.value === "" || entry.zone === zoneFilter.value) &&
           (!findingsOnly.checked || entry.findings.length > 0);
  }

  function updateCount() {
    const total = entries.size;
    const noun = total === 1 ? " event" : " events";
    count.textContent = total === 0 ? "no events yet" : shown === total ? total + noun : shown + " of " + total + noun;
    findingCount.dataset.count = String(findingsShown);
    findingCount.textContent = findingsShown === 0 ? "no findings" :
      findingsShown + (findingsShown === 1 ? " finding" : " findings");
  }

  // The row's summary at once; the request itself as the receiver sends it.
  let shownDetail = 0;
  function showDetail(seq) {
    const entry = entries.get(seq);
    if (!entry) return;
    shownDetail = seq;
    if (selected) selected.classList.remove("selected");
    selected = rowOf.get(seq) || null;
    if (selected) selected.classList.add("selected");
    const request = document.getElementById("detail-request");
    const whole = document.getElementById("detail-document");
    document.getElementById("detail-title").textContent = "#" + entry.seq + "  " + entry.event;
    request.textContent = entry.time + "  " + entry.zone + "  -> " + entry.status;
    document.getElementById("detail-findings").replaceChildren(...findingList(entry.findings).children);
    whole.textContent = "";
    detail.hidden = false;
    detail.parentElement.classList.add("with-detail");
    fetch("/detail?seq=" + seq)
      .then((answer) => answer.ok ? answer.json() : Promise.reject(new Error("no longer kept by the receiver")))
      .then((request_) => {
        if (shownDetail !== seq) return;
        request.textContent = entry.time + "  " + entry.zone + "  " + request_.method + " " + request_.target +
                              "  -> " + entry.status;
        whole.textContent = "document" in request_ ? JSON.stringify(request_.document, null, 2) : request_.body;
        whole.dataset.seq = String(seq);
      })
      .catch((error) => { if (shownDetail === seq) whole.textContent = "(" + error.message + ")"; });
  }

  function hideDetail() {
    shownDetail = 0;
    detail.hidden = true;
    detail.parentElement.classList.remove("with-detail");
    if (selected) selected.classList.remove("selected");
    selected = null;
  }

  function showMember(cell, value) {
    cell.textContent = value === undefined ? "" : value;
    if (value === undefined) cell.classList.add("absent");
  }

  function rowFor(entry) {
    const tr = blankRow.cloneNode(true);
    const cells = tr.children;
    tr.dataset.seq = String(entry.seq);
    tr.dataset.event = entry.event;
    if (entry.findings.length > 0) tr.classList.add("has-findings");
    if (entry.status !== 200) tr.classList.add("failed");
    if (entry.sessionStart) {
      tr.classList.add("session-start");
      tr.title = "a new session: " + (entry.app || "no app id") + " on " + (entry.device || "no device") +
                 " in the " + entry.zone + " zone";
    }
    cells[0].textContent = String(entry.seq);
    cells[1].textContent = entry.time;
    cells[2].textContent = entry.zone;
    showMember(cells[3], entry.app);
    showMember(cells[4], entry.device);
    cells[5].textContent = entry.event;
    showMember(cells[6], entry.account);
    const goal = goalText(entry.goal);
    cells[7].textContent = goal;
    if (goal !== "") cells[7].title = goal;
    cells[8].textContent = String(entry.status);
    const fresh = newFindings(entry);
    findingsShown += fresh.length;
    const findings = cells[9];
    if (fresh.length > 0) findings.appendChild(findingList(fresh));
    const repeated = entry.findings.length - fresh.length;
    if (repeated > 0) {
      const note = document.createElement("p");
      note.className = "repeated";
      note.textContent = "+" + repeated + " shown before in this session";
      findings.appendChild(note);
    }
    tr.hidden = !matches(entry);
    if (!tr.hidden) shown += 1;
    return tr;
  }

  function addZone(zone) {
    if (zones.has(zone)) return;
    zones.add(zone);
    const option = document.createElement("option");
    option.value = zone;
    option.textContent = zone;
    zoneFilter.appendChild(option);
  }

  function flush() {
    flushing = false;
    const batch = pending;
    pending = [];
    const fragment = document.createDocumentFragment();
    for (const entry of batch) {
      if (entry.seq <= lastSeq || entries.has(entry.seq)) continue;
      lastSeq = entry.seq;
      entries.set(entry.seq, entry);
      addZone(entry.zone);
      const tr = rowFor(entry);
      rowOf.set(entry.seq, tr);
      fragment.appendChild(tr);
    }
    rows.appendChild(fragment);
    updateCount();
  }

  function add(entry) {
    pending.push(entry);
    if (!flushing) {
      flushing = true;
      // Once per frame: the table is laid out once for all that came in it.
      // A hidden page gets no frames, so a timer stands in.
      if (document.hidden) setTimeout(flush, 100);
      else requestAnimationFrame(flush);
    }
  }

  function refilter() {
    shown = 0;
    for (const [seq, tr] of rowOf) {
      tr.hidden = !matches(entries.get(seq));
      if (!tr.hidden) shown += 1;
    }
    updateCount();
  }

  filter.addEventListener("input", refilter);
  zoneFilter.addEventListener("change", refilter);
  findingsOnly.addEventListener("change", refilter);
  document.getElementById("detail-close").addEventListener("click", hideDetail);
  // Clears the page only: arrivals after the last one shown still come.
  document.getElementById("clear").addEventListener("click", () => {
    flush();
    try {
      localStorage.setItem("cleared", JSON.stringify({run: run, seq: lastSeq}));
    } catch (error) {
      // Storage refused: the clear holds until the page is loaded again.
    }
    hideDetail();
    rows.replaceChildren();
    entries = new Map();
    rowOf = new Map();
    seen = new Map();
    shown = 0;
    findingsShown = 0;
    updateCount();
  });
  rows.addEventListener("click", (event) => {
    const tr = event.target.closest(".row");
    if (tr) showDetail(Number(tr.dataset.seq));
  });

  // The receiver pushes every arrival; after a lost connection the browser
  // reconnects and the receiver resends what came after the last one seen.
  const source = new EventSource(lastSeq > 0 ? "/events?after=" + lastSeq : "/events");
  source.addEventListener("open", () => { state.dataset.state = "live"; state.textContent = "live"; });
  source.addEventListener("error", () => { state.dataset.state = "reconnecting"; state.textContent = "reconnecting"; });
  source.addEventListener("arrival", (event) => add(JSON.parse(event.data)));
})();
)js";

}  // namespace tessavine_receiver
