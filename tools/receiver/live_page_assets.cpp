#include "tools/receiver/live_page_assets.h"

namespace tessavine_receiver {

const char kLivePageHtml[] = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>attribution-receiver</title>
<link rel="icon" href="data:,">
<link rel="stylesheet" href="/live.css">
</head>
<body>
<header>
  <h1>attribution-receiver</h1>
  <span id="state" data-state="connecting">connecting</span>
  <input id="filter" type="search" placeholder="filter by event name" aria-label="filter by event name" autocomplete="off">
  <span id="count">no events yet</span>
</header>
<main>
  <table id="events">
    <thead>
      <tr><th class="seq">#</th><th class="time">time</th><th class="zone">zone</th><th class="event">event</th><th class="account">account</th><th class="goal">goal</th><th class="status">status</th><th class="findings">findings</th></tr>
    </thead>
    <tbody id="rows"></tbody>
  </table>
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

const char kLivePageCss[] = R"css(
:root { --line: #d8dde3; --muted: #5f6b7a; --warn: #fff4d6; --warn-ink: #6b4900; --wire: #fde2e1; --wire-ink: #9b1c1c; }
* { box-sizing: border-box; }
body { margin: 0; font: 14px/1.4 system-ui, sans-serif; color: #1d2733; background: #f6f8fa; }
header { position: sticky; top: 0; display: flex; gap: 16px; align-items: center; padding: 10px 16px;
         background: #1d2733; color: #fff; z-index: 1; }
h1 { font-size: 16px; margin: 0; font-weight: 600; }
#state { font-size: 12px; padding: 2px 8px; border-radius: 10px; background: #5f6b7a; }
#state[data-state="live"] { background: #1f7a3a; }
#state[data-state="reconnecting"] { background: #9b1c1c; }
#filter { margin-left: auto; width: 260px; padding: 4px 8px; border: 0; border-radius: 4px; font: inherit; }
#count { font-size: 12px; color: #cfd6de; min-width: 110px; text-align: right; }
main { display: grid; grid-template-columns: minmax(0, 1fr); gap: 16px; padding: 16px; align-items: start; }
main.with-detail { grid-template-columns: minmax(0, 1fr) 460px; }
table { width: 100%; table-layout: fixed; border-collapse: collapse; background: #fff; border: 1px solid var(--line); }
th, td { text-align: left; padding: 6px 8px; border-bottom: 1px solid var(--line); vertical-align: top;
         overflow: hidden; text-overflow: ellipsis; }
th { font-size: 12px; color: var(--muted); font-weight: 600; background: #eef1f4; white-space: nowrap; }
th.seq { width: 36px; } th.time { width: 112px; } th.zone { width: 82px; } th.event { width: 270px; }
th.account { width: 96px; } th.status { width: 62px; } th.findings { width: 36%; }
tbody tr { cursor: pointer; }
tbody tr:hover { background: #eef5ff; }
tbody tr.selected { background: #dbe9ff; }
td.seq, td.time, td.status { font-variant-numeric: tabular-nums; white-space: nowrap; }
td.time, td.zone { color: var(--muted); white-space: nowrap; }
td.event { font-weight: 600; white-space: nowrap; }
td.account { white-space: nowrap; }
td.account:empty::before { content: "none"; color: var(--muted); font-style: italic; font-weight: normal; }
td.goal { font-family: ui-monospace, monospace; font-size: 12px; white-space: nowrap; }
tr.failed td.status { color: var(--wire-ink); font-weight: 600; }
td.findings ul, #detail-findings { margin: 0; padding: 0; list-style: none; }
li.finding { font-size: 12px; padding: 2px 6px; margin: 0 0 2px; border-radius: 3px; overflow-wrap: anywhere; }
li.finding code { font: 600 11.5px ui-monospace, monospace; }
li.warning { background: var(--warn); color: var(--warn-ink); }
li.wire { background: var(--wire); color: var(--wire-ink); }
#detail { background: #fff; border: 1px solid var(--line); padding: 12px 16px; position: sticky; top: 60px;
          max-height: calc(100vh - 80px); overflow: auto; }
.detail-head { display: flex; align-items: center; justify-content: space-between; }
#detail h2 { font-size: 15px; margin: 0; }
#detail-request { color: var(--muted); font-size: 12px; word-break: break-all; }
#detail-document { font: 12px/1.45 ui-monospace, monospace; background: #f6f8fa; padding: 10px; margin: 10px 0 0;
                   white-space: pre-wrap; word-break: break-word; }
tr[hidden] { display: none; }
)css";

// Rows are built with textContent only: a document's text never becomes markup.
const char kLivePageScript[] = R"js("use strict";
(function () {
  const rows = document.getElementById("rows");
  const filter = document.getElementById("filter");
  const count = document.getElementById("count");
  const state = document.getElementById("state");
  const detail = document.getElementById("detail");
  const entries = new Map();
  let selected = null;

  function cell(tr, name, content) {
    const td = document.createElement("td");
    td.className = name;
    td.textContent = content;
    tr.appendChild(td);
    return td;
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

  function matches(entry) {
    const wanted = filter.value.trim().toLowerCase();
    return wanted === "" || entry.event.toLowerCase().includes(wanted);
  }

  function updateCount() {
    let shown = 0;
    for (const tr of rows.children) if (!tr.hidden) shown += 1;
    const total = rows.children.length;
    const noun = total === 1 ? " event" : " events";
    count.textContent = total === 0 ? "no events yet" : shown === total ? total + noun : shown + " of " + total + noun;
  }

  function showDetail(seq) {
    const entry = entries.get(seq);
    if (!entry) return;
    if (selected) selected.classList.remove("selected");
    selected = rows.querySelector('tr[data-seq="' + seq + '"]');
    if (selected) selected.classList.add("selected");
    document.getElementById("detail-title").textContent = "#" + entry.seq + "  " + entry.event;
    document.getElementById("detail-request").textContent =
      entry.time + "  " + entry.zone + "  " + entry.method + " " + entry.target + "  -> " + entry.status;
    document.getElementById("detail-findings").replaceChildren(...findingList(entry.findings).children);
    const whole = "document" in entry ? JSON.stringify(entry.document, null, 2) : entry.body;
    document.getElementById("detail-document").textContent = whole;
    detail.hidden = false;
    detail.parentElement.classList.add("with-detail");
  }

  function add(entry) {
    if (entries.has(entry.seq)) return;
    entries.set(entry.seq, entry);
    const tr = document.createElement("tr");
    tr.dataset.seq = String(entry.seq);
    tr.dataset.event = entry.event;
    if (entry.findings.length > 0) tr.classList.add("has-findings");
    if (entry.status !== 200) tr.classList.add("failed");
    cell(tr, "seq", String(entry.seq));
    cell(tr, "time", entry.time);
    cell(tr, "zone", entry.zone);
    cell(tr, "event", entry.event).title = entry.event;
    cell(tr, "account", entry.account);
    const goal = entry.goal === undefined ? "" : JSON.stringify(entry.goal);
    cell(tr, "goal", goal).title = goal;
    cell(tr, "status", String(entry.status));
    cell(tr, "findings", "").appendChild(findingList(entry.findings));
    tr.hidden = !matches(entry);
    tr.addEventListener("click", () => showDetail(entry.seq));
    rows.appendChild(tr);
    updateCount();
  }

  filter.addEventListener("input", () => {
    for (const tr of rows.children) tr.hidden = !matches(entries.get(Number(tr.dataset.seq)));
    updateCount();
  });
  document.getElementById("detail-close").addEventListener("click", () => {
    detail.hidden = true;
    detail.parentElement.classList.remove("with-detail");
    if (selected) selected.classList.remove("selected");
    selected = null;
  });

  // The receiver pushes every arrival; after a lost connection the browser
  // reconnects and the receiver resends what came after the last one seen.
  const source = new EventSource("/events");
  source.addEventListener("open", () => { state.dataset.state = "live"; state.textContent = "live"; });
  source.addEventListener("error", () => { state.dataset.state = "reconnecting"; state.textContent = "reconnecting"; });
  source.addEventListener("arrival", (event) => add(JSON.parse(event.data)));
})();
)js";

}  // namespace tessavine_receiver
