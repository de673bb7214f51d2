"""The live page: one document with its style and script inline (no other file, no
network but its own /api/state). The script polls /api/state, draws every model with
DOM nodes whose texts are set with textContent (names from data never become markup),
a sparkline of each point's last hours in inline SVG, and the episodes with an
acknowledge button. A token given once as ``#token=TOKEN`` is kept in the tab's
sessionStorage, taken out of the address bar, and sent as ``Authorization: Bearer``."""

PAGE = r"""<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>viro watch</title>
<style>
body { font: 14px/1.4 system-ui, sans-serif; margin: 1.5em; color: #1d232a; background: #f4f6f8; }
h1 { font-size: 1.4em; margin: 0 0 .3em; }
h2 { font-size: 1.15em; margin: 0; }
#status { color: #52606d; margin-bottom: 1em; }
#status.trouble { color: #b42318; font-weight: 600; }
section.model { background: #fff; border: 1px solid #d5dbe1; border-radius: 6px;
  padding: .9em 1.1em; margin-bottom: 1.2em; }
.head { display: flex; gap: 1.2em; align-items: baseline; flex-wrap: wrap; }
.muted { color: #52606d; }
.stale { background: #fff4e5; color: #8a4b00; border: 1px solid #f0b360; border-radius: 4px;
  padding: .3em .6em; margin: .5em 0; font-weight: 600; }
table { border-collapse: collapse; margin-top: .6em; width: 100%; }
th, td { text-align: left; padding: .25em .6em; border-bottom: 1px solid #eceff2; }
th { font-weight: 600; color: #3e4c59; font-size: .9em; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
.state { display: inline-block; min-width: 3.5em; text-align: center; border-radius: 3px;
  padding: 0 .4em; font-weight: 600; }
.state-ok { background: #e3f5e9; color: #17643a; }
.state-warn { background: #fff1c2; color: #7a5200; }
.state-alarm { background: #fde2e1; color: #a3150d; }
.state-none { background: #eceff2; color: #52606d; }
.bar { position: relative; width: 9em; height: .8em; background: #eceff2; border-radius: 2px;
  display: inline-block; vertical-align: middle; margin-right: .4em; }
.bar i { position: absolute; top: 0; bottom: 0; left: 0; border-radius: 2px; }
.bar b { position: absolute; top: -2px; bottom: -2px; width: 2px; }
.episodes h3 { font-size: 1em; margin: 1em 0 0; }
tr.open td:first-child { border-left: 3px solid #d92d20; }
tr.open td.end { color: #b42318; font-weight: 600; }
.range { font-size: .85em; margin-left: .4em; }
button { font: inherit; padding: .1em .7em; cursor: pointer; }
svg.trend { vertical-align: middle; }
</style>
</head>
<body>
<h1>viro watch</h1>
<div id="status">loading…</div>
<div id="models"></div>
<script>
"use strict";
const KEY = "viro-watch-token";
(function takeToken() {
  const found = /(?:^#|&)token=([^&]+)/.exec(location.hash);
  if (found) {
    sessionStorage.setItem(KEY, decodeURIComponent(found[1]));
    history.replaceState(null, "", location.pathname + location.search);
  }
})();

function headers(extra) {
  const token = sessionStorage.getItem(KEY);
  const all = Object.assign({}, extra || {});
  if (token) all["Authorization"] = "Bearer " + token;
  return all;
}

function el(tag, text, className) {
  const node = document.createElement(tag);
  if (text !== undefined && text !== null) node.textContent = String(text);
  if (className) node.className = className;
  return node;
}

function number(value) {
  if (value === null || value === undefined) return "–";
  const size = Math.abs(value);
  return size !== 0 && (size >= 1e5 || size < 1e-3) ? value.toExponential(3)
                                                    : value.toFixed(size >= 100 ? 1 : 3);
}

const SVG = "http://www.w3.org/2000/svg";
function sparkline(values) {
  const width = 140, height = 28, svg = document.createElementNS(SVG, "svg");
  svg.setAttribute("class", "trend");
  svg.setAttribute("width", width);
  svg.setAttribute("height", height);
  const shown = values.filter(v => v !== null);
  if (shown.length < 2) return svg;
  const low = Math.min(...shown), high = Math.max(...shown), span = (high - low) || 1;
  const title = document.createElementNS(SVG, "title");
  title.textContent = "last hours: " + number(low) + " to " + number(high);
  svg.appendChild(title);
  let path = "", pen = "M";
  values.forEach((v, i) => {
    if (v === null) { pen = "M"; return; }
    const x = (i / (values.length - 1)) * (width - 2) + 1;
    const y = height - 2 - ((v - low) / span) * (height - 4);
    path += pen + x.toFixed(1) + " " + y.toFixed(1) + " ";
    pen = "L";
  });
  const line = document.createElementNS(SVG, "path");
  line.setAttribute("d", path);
  line.setAttribute("fill", "none");
  line.setAttribute("stroke", "#3a6ea5");
  line.setAttribute("stroke-width", "1.5");
  svg.appendChild(line);
  return svg;
}

// |judged| against the point's two limits: the bar spans 1.5 x the higher limit.
function limitBar(point) {
  const cell = el("td");
  const judged = point[point.judged];
  if (!point.limits || judged === null || judged === undefined) {
    cell.textContent = "–";
    return cell;
  }
  const [low, high] = point.limits, full = 1.5 * high, size = Math.abs(judged);
  const bar = el("span", null, "bar"), fill = el("i");
  fill.style.width = Math.min(100, 100 * size / full) + "%";
  fill.style.background = size > high ? "#d92d20" : size > low ? "#f0a000" : "#3aa76d";
  bar.appendChild(fill);
  [[low, "#b08600"], [high, "#a3150d"]].forEach(([limit, colour]) => {
    const mark = el("b");
    mark.style.left = (100 * limit / full) + "%";
    mark.style.background = colour;
    bar.appendChild(mark);
  });
  cell.appendChild(bar);
  cell.appendChild(el("span", point.judged + " " + number(size) + " / " + number(low) + " / "
                      + number(high), "muted"));
  return cell;
}

function row(cells) {
  const tr = el("tr");
  cells.forEach(cell => tr.appendChild(cell instanceof Node ? cell : el("td", cell)));
  return tr;
}

function headRow(names) {
  const tr = el("tr");
  names.forEach(name => tr.appendChild(el("th", name)));
  return tr;
}

function numberCell(value) { return el("td", number(value), "num"); }

function pointsTable(model) {
  const table = el("table", null, "points");
  table.appendChild(headRow(["point", "state", "value", "estimate", "residual",
                             "against its limits (95 % / 99 %)", "last hours"]));
  model.points.forEach(point => {
    const state = el("span", point.state,
                     "state state-" + (["ok", "warn", "alarm"].includes(point.state)
                                        ? point.state : "none"));
    const stateCell = el("td");
    stateCell.appendChild(state);
    const trend = el("td"), values = (point.trend || []).filter(v => v !== null);
    trend.appendChild(sparkline(point.trend || []));
    if (values.length > 1) {
      trend.appendChild(el("span", number(Math.min(...values)) + " – "
                               + number(Math.max(...values)), "muted range"));
    }
    const tr = row([point.name, stateCell, numberCell(point.value), numberCell(point.estimate),
                    numberCell(point.residual), limitBar(point), trend]);
    tr.dataset.point = point.name;
    table.appendChild(tr);
  });
  return table;
}

function episodeRow(episode, open) {
  const where = episode.point !== null ? episode.point
              : episode.group.length ? episode.group.join(", ") : "the process";
  const ack = el("td");
  if (episode.acknowledged) {
    ack.textContent = "acknowledged " + episode.acknowledged;
  } else {
    const button = el("button", "acknowledge");
    button.addEventListener("click", () => acknowledge(episode.id, button));
    ack.appendChild(button);
  }
  const tr = row([episode.kind, where, episode.start, el("td", episode.end || "open", "end"),
                  numberCell(episode.fault), ack]);
  tr.className = "episode" + (open ? " open" : "");
  tr.dataset.episode = episode.id;
  return tr;
}

function episodesBlock(model) {
  const block = el("div", null, "episodes");
  block.appendChild(el("h3", "Episodes: " + model.open.length + " open, "
                       + model.recent.length + " recent"));
  if (!model.open.length && !model.recent.length) return block;
  const table = el("table");
  table.appendChild(headRow(["kind", "point", "start", "end", "fault", "acknowledged"]));
  model.open.forEach(e => table.appendChild(episodeRow(e, true)));
  model.recent.forEach(e => table.appendChild(episodeRow(e, false)));
  block.appendChild(table);
  return block;
}

function modelSection(model, every, now) {
  const section = el("section", null, "model");
  section.dataset.model = model.name;
  const head = el("div", null, "head");
  head.appendChild(el("h2", model.name));
  head.appendChild(el("span", "last scored row: " + (model.last_scored || "none yet"),
                      "muted"));
  section.appendChild(head);
  if (model.stale) {
    const since = model.scored_at === null ? "since the watcher started"
                : "for " + Math.round(now - model.scored_at) + " s";
    section.appendChild(el("div", "The data stopped coming: no new complete row " + since
                           + " (3 cycles are " + (3 * every) + " s).", "stale"));
  }
  section.appendChild(pointsTable(model));
  section.appendChild(episodesBlock(model));
  return section;
}

function showStatus(text, trouble) {
  const status = document.getElementById("status");
  status.textContent = text;
  status.className = trouble ? "trouble" : "";
}

let pollEvery = 5000;
async function refresh() {
  let answer;
  try {
    answer = await fetch("api/state", {headers: headers(), cache: "no-store"});
  } catch (error) {
    showStatus("The watcher does not answer; trying again.", true);
    return;
  }
  if (answer.status === 401) {
    showStatus("This watcher asks for its token: open the page as …/#token=TOKEN.", true);
    return;
  }
  if (!answer.ok) {
    showStatus("The watcher answered " + answer.status + "; trying again.", true);
    return;
  }
  const found = await answer.json();
  pollEvery = Math.max(1000, Math.min(5000, 500 * found.every));
  const models = document.getElementById("models");
  models.replaceChildren(...found.models.map(m => modelSection(m, found.every, found.now)));
  showStatus("Updated " + new Date().toLocaleTimeString() + "; a cycle every "
             + found.every + " s.", false);
  document.body.dataset.updated = String(found.now);
}

async function acknowledge(id, button) {
  button.disabled = true;
  const answer = await fetch("api/episodes/" + encodeURIComponent(id) + "/ack", {
    method: "POST", headers: headers({"Content-Type": "application/json"}), body: "{}"});
  if (!answer.ok) {
    button.disabled = false;
    showStatus("The acknowledgement was refused (" + answer.status + ").", true);
  }
  await refresh();
}

async function loop() {
  await refresh();
  setTimeout(loop, pollEvery);
}
loop();
</script>
</body>
</html>
"""
