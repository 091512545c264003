// The dashboard: the readers, their read rates over five minutes, the tag table and, with
// --events, where the tags are. Everything comes from the program that serves this page: a
// snapshot at the start, then the stream of Server-Sent Events. Updates are gathered and drawn
// at most four times a second, however fast they come.

const DRAW_INTERVAL_MS = 250;
const CHART_SECONDS = 300;
const EVENTS_KEPT = 100;
const RETRY_MS = 1000;
const TOKEN_KEY = "rfid-log-token";

const state = {
  run: null,
  readers: [],
  // reader name -> {times: [s], rates: [reads/s]}, from the reads counts of the status events
  history: new Map(),
  lastCounts: new Map(),
  tags: new Map(), // EPC -> row as /api/v1/tags gives it
  events: [],
  // The server's clock less ours, taken from the newest times it sent.
  clockOffsetMs: 0,
  sort: { key: "reads", descending: true },
  filter: "",
  linked: false,
  dirty: true,
};

// --- the token, asked for once and kept for the tab's session

function token() {
  return sessionStorage.getItem(TOKEN_KEY);
}

function headers() {
  const t = token();
  return t ? { Authorization: "Bearer " + t } : {};
}

function askToken() {
  const dialog = document.getElementById("login");
  if (dialog.open) return new Promise(() => {});
  return new Promise((resolve) => {
    dialog.addEventListener(
      "close",
      () => {
        sessionStorage.setItem(TOKEN_KEY, document.getElementById("token").value.trim());
        resolve();
      },
      { once: true },
    );
    dialog.showModal();
  });
}

async function getJson(path) {
  for (;;) {
    const response = await fetch(path, { headers: headers(), cache: "no-store" });
    if (response.status === 401) {
      await askToken();
      continue;
    }
    if (!response.ok) throw new Error(path + ": " + response.status);
    return response.json();
  }
}

// --- what comes in

function noteServerTime(iso) {
  const offset = Date.parse(iso) - Date.now();
  if (offset > state.clockOffsetMs) state.clockOffsetMs = offset;
}

function serverNow() {
  return Date.now() + state.clockOffsetMs;
}

function takeReaders(readers) {
  const now = Date.now() / 1000;
  for (const reader of readers) {
    const before = state.lastCounts.get(reader.name);
    state.lastCounts.set(reader.name, { reads: reader.reads, at: now });
    if (!before || now <= before.at) continue;
    let history = state.history.get(reader.name);
    if (!history) {
      history = { times: [], rates: [] };
      state.history.set(reader.name, history);
    }
    history.times.push(now);
    history.rates.push(Math.max(0, (reader.reads - before.reads) / (now - before.at)));
    while (history.times.length && history.times[0] < now - CHART_SECONDS) {
      history.times.shift();
      history.rates.shift();
    }
  }
  state.readers = readers;
  state.dirty = true;
}

function takeRows(rows) {
  for (const row of rows) {
    const known = state.tags.get(row.epc);
    // With --events a row keeps the place presence gave it, which the rows carry too.
    state.tags.set(row.epc, row);
    if (known && row.location === undefined) row.location = known.location;
    noteServerTime(row.last_seen);
  }
  state.dirty = true;
}

function takePresence(event) {
  state.events.unshift(event);
  if (state.events.length > EVENTS_KEPT) state.events.length = EVENTS_KEPT;
  const row = state.tags.get(event.epc);
  if (event.event === "departed") {
    state.tags.delete(event.epc);
  } else if (row) {
    row.location = event.location;
  }
  noteServerTime(event.time);
  state.dirty = true;
}

function handle(name, data) {
  if (name === "status") takeReaders(JSON.parse(data));
  else if (name === "tags") takeRows(JSON.parse(data));
  else if (name === "presence") takePresence(JSON.parse(data));
}

// One block of the stream: "event:" and "data:" lines; comments start with ':'.
function handleBlock(block) {
  let name = "message";
  const data = [];
  for (const line of block.split("\n")) {
    if (line.startsWith(":")) continue;
    const colon = line.indexOf(":");
    const field = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? "" : line.slice(colon + 1);
    if (value.startsWith(" ")) value = value.slice(1);
    if (field === "event") name = value;
    else if (field === "data") data.push(value);
  }
  if (data.length) handle(name, data.join("\n"));
}

function setLinked(linked) {
  state.linked = linked;
  const link = document.getElementById("link");
  link.textContent = linked ? "live" : "not connected";
  link.className = "state " + (linked ? "ok" : "bad");
}

// The stream is read with fetch, not EventSource, so that it can carry the token.
async function follow() {
  for (;;) {
    try {
      const response = await fetch("/api/v1/stream?reads=tags", {
        headers: headers(),
        cache: "no-store",
      });
      if (response.status === 401) {
        await askToken();
        continue;
      }
      if (!response.ok || !response.body) throw new Error("stream: " + response.status);
      setLinked(true);
      const reader = response.body.getReader();
      const decoder = new TextDecoder();
      let text = "";
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        text += decoder.decode(value, { stream: true });
        let end;
        while ((end = text.indexOf("\n\n")) >= 0) {
          handleBlock(text.slice(0, end));
          text = text.slice(end + 2);
        }
      }
    } catch (error) {
      // The gateway went away or restarts: shown, then tried again.
    }
    setLinked(false);
    markReadersUnknown();
    await new Promise((resolve) => setTimeout(resolve, RETRY_MS));
    await reload();
  }
}

function markReadersUnknown() {
  state.readers = state.readers.map((r) => ({ ...r, state: "unknown", reason: "no stream" }));
  state.dirty = true;
}

// --- drawing

// A row's cell with its text; the texts last written are kept beside the row, so that an
// unchanged one costs no look into the page.
function cell(row, index, text, className) {
  const texts = row.texts || (row.texts = []);
  let td = row.cells[index];
  if (!td) {
    td = row.insertCell();
    if (className) td.className = className;
  }
  if (texts[index] !== text) {
    texts[index] = text;
    td.textContent = text;
  }
  return td;
}

const counts = new Intl.NumberFormat();

function drawRun() {
  const run = state.run;
  if (!run) return;
  const readers = state.readers;
  const up = readers.filter((r) => r.state === "connected").length;
  document.getElementById("run").textContent =
    "version " + run.version + " · since " + new Date(run.start_time).toLocaleString() +
    " · readers " + up + "/" + readers.length;
}

function drawReaders() {
  const body = document.querySelector("#readers tbody");
  while (body.rows.length > state.readers.length) body.deleteRow(-1);
  state.readers.forEach((reader, i) => {
    const row = body.rows[i] || body.insertRow();
    row.dataset.reader = reader.name;
    row.dataset.state = reader.state;
    cell(row, 0, reader.name);
    const stateCell = cell(row, 1, "");
    let badge = stateCell.firstChild;
    if (!badge) {
      badge = document.createElement("span");
      stateCell.appendChild(badge);
    }
    const text = reader.state + (reader.reason ? " (" + reader.reason + ")" : "");
    if (badge.textContent !== text) badge.textContent = text;
    const className = "state " + (reader.state === "connected" ? "ok" : "bad");
    if (badge.className !== className) badge.className = className;
    cell(row, 2, reader.identity ?? "–");
    cell(row, 3, counts.format(reader.reads), "num");
    cell(row, 4, counts.format(reader.distinct), "num");
    cell(row, 5, String(reader.reconnects), "num");
  });
}

let chart = null;
let chartNames = "";

function drawChart() {
  if (typeof uPlot === "undefined") return;
  const box = document.getElementById("chart");
  const names = [...state.history.keys()];
  const width = Math.max(200, box.clientWidth);
  // One time axis for all: each reader's rates at the first reader's times.
  const times = names.length ? state.history.get(names[0]).times : [];
  const series = names.map((name) => {
    const h = state.history.get(name);
    const offset = h.times.length - times.length;
    return times.map((_, i) => (i + offset >= 0 ? h.rates[i + offset] : null));
  });
  const data = [times, ...series];
  if (!chart || chartNames !== names.join("\n")) {
    if (chart) chart.destroy();
    chartNames = names.join("\n");
    const colours = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#17becf", "#8c564b"];
    chart = new uPlot(
      {
        width,
        height: 200,
        series: [
          {},
          ...names.map((name, i) => ({
            label: name,
            stroke: colours[i % colours.length],
            width: 1.5,
            points: { show: false },
          })),
        ],
        axes: [
          {
            values: (u, splits) =>
              splits.map((t) =>
                new Date(t * 1000).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" }),
              ),
          },
          { label: "reads/s", size: 60 },
        ],
        // Always the last five minutes, however few points there are yet.
        scales: { x: { time: true, range: (u, min, max) => [max - CHART_SECONDS, max] } },
        legend: { live: false },
      },
      data,
      box,
    );
  } else {
    if (Math.abs(chart.width - width) > 4) chart.setSize({ width, height: 200 });
    chart.setData(data);
  }
}

function antennasText(antennas) {
  return Object.entries(antennas || {})
    .map(([a, n]) => a + ":" + n)
    .join(" ");
}

function ageText(iso) {
  const seconds = Math.max(0, (serverNow() - Date.parse(iso)) / 1000);
  if (seconds < 1) return "now";
  if (seconds < 60) return Math.floor(seconds) + " s ago";
  if (seconds < 3600) return Math.floor(seconds / 60) + " min ago";
  return new Date(iso).toLocaleTimeString();
}

function sortValue(row, key) {
  switch (key) {
    case "epc":
      return row.epc;
    case "antennas":
      return Object.keys(row.antennas || {}).length;
    case "last_seen":
      return Date.parse(row.last_seen);
    default:
      return row[key] ?? -Infinity;
  }
}

function visibleRows() {
  const filter = state.filter;
  let rows = [...state.tags.values()];
  if (state.run && !state.run.events) {
    // Without presence a tag leaves the table once unread for --depart-after.
    const oldest = serverNow() - state.run.depart_after * 1000;
    for (const row of rows) {
      if (Date.parse(row.last_seen) < oldest) state.tags.delete(row.epc);
    }
    rows = rows.filter((row) => state.tags.has(row.epc));
  }
  if (filter) rows = rows.filter((row) => row.epc.startsWith(filter));
  const { key, descending } = state.sort;
  rows.sort((a, b) => {
    const x = sortValue(a, key);
    const y = sortValue(b, key);
    const order = x < y ? -1 : x > y ? 1 : 0;
    return (descending ? -order : order) || (a.epc < b.epc ? -1 : 1);
  });
  return rows;
}

const rowElements = new Map(); // EPC -> <tr>
// The rows above and below those in sight, as two empty rows of their height.
const gaps = { above: null, below: null };
let rowHeight = 0;
// Rows drawn beyond those in sight, above and below, so that a scroll shows no gap at once.
const ROWS_AROUND = 30;

function gapRow() {
  const row = document.createElement("tr");
  row.setAttribute("aria-hidden", "true");
  const td = row.insertCell();
  td.className = "gap";
  td.colSpan = 8;
  return row;
}

function setGap(row, height) {
  const text = height + "px";
  if (row.cells[0].style.height !== text) row.cells[0].style.height = text;
}

// Only the rows in sight of the box (and a few around them) are in the page, so that a draw
// costs the same with a thousand tags as with fifty.
function drawTags() {
  const body = document.querySelector("#tags tbody");
  const box = document.getElementById("tag-box");
  if (!gaps.above) {
    gaps.above = gapRow();
    gaps.below = gapRow();
    body.append(gaps.above, gaps.below);
  }
  const rows = visibleRows();
  const height = rowHeight || 30;
  const first = Math.max(0, Math.floor(box.scrollTop / height) - ROWS_AROUND);
  const shownRows = rows.slice(first, first + Math.ceil(box.clientHeight / height) + 2 * ROWS_AROUND);
  const shown = new Set();
  let next = gaps.above.nextSibling;
  for (const tag of shownRows) {
    shown.add(tag.epc);
    let row = rowElements.get(tag.epc);
    if (!row) {
      row = document.createElement("tr");
      row.dataset.epc = tag.epc;
      rowElements.set(tag.epc, row);
    }
    cell(row, 0, tag.epc, "epc");
    cell(row, 1, counts.format(tag.reads), "num");
    cell(row, 2, tag.rate.toFixed(1), "num");
    cell(row, 3, antennasText(tag.antennas), "narrow-hide");
    cell(row, 4, tag.rssi === null ? "–" : String(tag.rssi), "num phone-hide");
    cell(row, 5, tag.rssi_mean === null ? "–" : tag.rssi_mean.toFixed(1), "num narrow-hide");
    cell(row, 6, tag.best_antenna === null ? "–" : "A" + tag.best_antenna, "num narrow-hide");
    cell(row, 7, ageText(tag.last_seen));
    if (row !== next) body.insertBefore(row, next);
    else next = next.nextSibling;
  }
  for (const [epc, row] of rowElements) {
    if (!shown.has(epc)) {
      row.remove();
      if (!state.tags.has(epc)) rowElements.delete(epc);
    }
  }
  if (!rowHeight && shownRows.length) rowHeight = rowElements.get(shownRows[0].epc).offsetHeight;
  setGap(gaps.above, first * height);
  setGap(gaps.below, (rows.length - first - shownRows.length) * height);
  document.getElementById("tag-count").textContent =
    "(" + rows.length + (rows.length !== state.tags.size ? " of " + state.tags.size : "") + ")";
}

function drawPresence() {
  const section = document.getElementById("presence");
  section.hidden = !(state.run && state.run.events);
  if (section.hidden) return;
  const counts = new Map();
  for (const row of state.tags.values()) {
    if (row.location) counts.set(row.location, (counts.get(row.location) || 0) + 1);
  }
  const places = [...counts.entries()].sort((a, b) => (a[0] < b[0] ? -1 : 1));
  const body = document.querySelector("#locations tbody");
  while (body.rows.length > places.length) body.deleteRow(-1);
  places.forEach(([place, count], i) => {
    const row = body.rows[i] || body.insertRow();
    cell(row, 0, place);
    cell(row, 1, String(count), "num");
  });
  const events = document.querySelector("#events tbody");
  while (events.rows.length > state.events.length) events.deleteRow(-1);
  state.events.forEach((event, i) => {
    const row = events.rows[i] || events.insertRow();
    cell(row, 0, new Date(event.time).toLocaleTimeString());
    cell(row, 1, event.event);
    cell(row, 2, event.epc, "epc");
    cell(row, 3, event.from ? event.from + " → " + event.location : event.location);
  });
}

function draw() {
  state.dirty = false;
  const start = performance.now();
  drawRun();
  drawReaders();
  drawChart();
  drawTags();
  drawPresence();
  performance.measure("draw", { start, end: performance.now() });
}

function drawLoop() {
  // The ages in the table move on even when nothing comes.
  if (state.dirty || state.tags.size) draw();
  setTimeout(drawLoop, DRAW_INTERVAL_MS);
}

// --- the person's side

function setupSorting() {
  for (const th of document.querySelectorAll("#tags th[data-key]")) {
    th.querySelector("button").addEventListener("click", () => {
      const key = th.dataset.key;
      if (state.sort.key === key) state.sort.descending = !state.sort.descending;
      else state.sort = { key, descending: key !== "epc" };
      for (const other of document.querySelectorAll("#tags th[data-key]")) {
        other.setAttribute(
          "aria-sort",
          other === th ? (state.sort.descending ? "descending" : "ascending") : "none",
        );
      }
      draw();
    });
  }
  document.getElementById("filter").addEventListener("input", (event) => {
    state.filter = event.target.value.trim().toUpperCase();
    draw();
  });
  window.addEventListener("resize", () => {
    state.dirty = true;
  });
  // The rows coming into sight are drawn with the next frame, not the next draw.
  let scrolled = false;
  document.getElementById("tag-box").addEventListener("scroll", () => {
    if (scrolled) return;
    scrolled = true;
    requestAnimationFrame(() => {
      scrolled = false;
      drawTags();
    });
  });
}

async function reload() {
  try {
    state.run = await getJson("/api/v1/run");
    takeReaders(await getJson("/api/v1/readers"));
    const rows = await getJson("/api/v1/tags");
    state.tags.clear();
    takeRows(rows);
    if (state.run.events) {
      // The newest first, as the stream adds them.
      state.events = (await getJson("/api/v1/events")).reverse().slice(0, EVENTS_KEPT);
    }
  } catch (error) {
    // The stream's loop tries again.
  }
}

async function main() {
  setupSorting();
  await reload();
  drawLoop();
  follow();
}

main();
