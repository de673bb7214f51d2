"""The scoring report: one HTML page (``index.html``) that opens in a browser without a
server or network. Its figures are PNG images drawn by matplotlib and embedded as data
URLs; its only script counts, once the page has loaded, the images that rendered
(``data-rendered`` on the body), which is how a test tells that every figure showed."""
import base64
import html
import os
import shutil

from viro import atomic
from viro.monitoring import scoring
from viro.monitoring.report import figures
from viro.monitoring.summary import BRIDGE, span_text

ZOOMS = 8  # the longest suspect episodes zoomed in on

_STYLE = """
body { font-family: system-ui, sans-serif; margin: 1.5em auto; max-width: 1100px;
       color: #222; }
h1 { font-size: 1.4em; } h2 { font-size: 1.15em; margin-top: 1.6em; }
table { border-collapse: collapse; font-size: 0.9em; }
th, td { border: 1px solid #ccc; padding: 0.25em 0.6em; text-align: left;
         vertical-align: top; }
td.n { text-align: right; font-variant-numeric: tabular-nums; }
img { max-width: 100%; display: block; margin: 0.6em 0; }
.facts { color: #555; font-size: 0.9em; } .notice { color: #8a4b00; }
.side { display: flex; gap: 1em; flex-wrap: wrap; align-items: flex-start; }
.side img { max-width: 540px; }
"""

_SCRIPT = """
window.addEventListener("load", function () {
  var images = Array.prototype.slice.call(document.images);
  var rendered = images.filter(function (i) { return i.complete && i.naturalWidth > 0; });
  document.body.setAttribute("data-images", String(images.length));
  document.body.setAttribute("data-rendered", String(rendered.length));
});
"""


def _image(png, alt):
    return '<img alt="%s" src="data:image/png;base64,%s">' % (
        html.escape(alt), base64.b64encode(png).decode("ascii"))


def _episodes(episodes):
    if not episodes:
        return "-"

    return "<br>".join(html.escape(span_text(e)) for e in episodes)


def _r2(value):
    return "-" if not isinstance(value, (int, float)) else "%.4f" % value


def _amount(value, unit):
    return "-" if value is None else html.escape("%.4g%s" % (value, " " + unit if unit else ""))


def _episode_table(summary):
    """Every suspect episode: the suspect (or its ambiguity group), when, the median
    fault estimate and corrected value in the point's unit, the point's validation r2."""
    rows = []
    for point in summary["points"]:
        for entry in point["episodes"]:
            who = " | ".join(entry["group"]) if entry["group"] else point["point"]
            if entry.get("with"):
                who += " with " + ", ".join(entry["with"])
            rows.append("<tr><td>%s%s</td><td>%s</td><td>%s</td><td class=n>%.1f h</td>"
                        "<td class=n>%d</td><td class=n>%s</td><td class=n>%s</td>"
                        "<td class=n>%s</td></tr>" % (
                            html.escape(who),
                            " (cannot be told apart)" if entry["group"] else "",
                            html.escape(entry["first"]), html.escape(entry["last"]),
                            entry["hours"], entry["rows"],
                            _amount(entry["fault"], point["unit"]),
                            _amount(entry["corrected"], point["unit"]),
                            _r2(point["validation_r2"])))
    if not rows:
        return "<p>No sensor was the suspect.</p>"
    return ('<table id="episodes"><thead><tr><th>suspect (or group)</th><th>from</th>'
            "<th>to</th><th>length</th><th>rows</th><th>fault (median)</th>"
            "<th>corrected (median)</th><th>validation r2</th></tr></thead><tbody>"
            + "\n".join(rows) + "</tbody></table>")


def page(model, observations, scores, summary, workers, zone=None):
    """The page's HTML text, its point and episode figures drawn by ``workers`` (a
    figures.Workers); its figures' time axes on the clock of ``zone`` (a
    zoneinfo.ZoneInfo, for a store in UTC) when given."""

    e = html.escape
    v = summary["verdicts"]
    rows = []
    for entry in summary["points"]:
        rows.append("<tr><td>%s</td><td class=n>%.1f %%</td><td class=n>%.1f %%</td>"
                    "<td class=n>%d</td><td>%s</td></tr>" % (
                        e(entry["point"]), 100 * entry["warn"], 100 * entry["alarm"],
                        entry["suspect_rows"], _episodes(entry["episodes"])))
    # the figures are drawn in worker processes while this one draws the timeline
    bridge = BRIDGE * summary["persistence"]
    series = [figures.point_series(model, observations, scores, j,
                                   scoring.episodes(scores, j, bridge=bridge), zone,
                                   summary["points"][j]["unit"])
              for j in range(len(model.points))]
    found = [(entry, j, rows) for j, point in enumerate(summary["points"])
             for entry, rows in zip(point["episodes"], series[j].episodes)]
    zoomed = sorted(found, key=lambda item: -item[0]["rows"])[:ZOOMS]
    pending = workers.map(figures.point, series)
    zooms = workers.map(figures.episode, [series[j] for _, j, _ in zoomed],
                        [rows[0] for _, _, rows in zoomed], [rows[1] for _, _, rows in zoomed])
    curve = workers.submit(figures.training_curve, model.curve_epochs, model.curve_spe)
    ranges = workers.submit(figures.training_range, model.points,
                            figures.range_extents(model, observations, scores))
    timeline = figures.timeline(model, observations, scores, zone)
    point_images = list(pending)
    zoom_images = list(zooms)
    curve, ranges = curve.result(), ranges.result()
    parts = [
        "<!DOCTYPE html>",
        '<html lang="en"><head><meta charset="utf-8">',
        "<title>viro report: %s .. %s</title>" % (e(summary["from"]), e(summary["to"])),
        "<style>%s</style><script>%s</script></head><body>" % (_STYLE, _SCRIPT),
        "<h1>Scoring report: %s .. %s</h1>" % (e(summary["from"]), e(summary["to"])),
        '<p class="facts">model %s (%d points, seed %s, trained %s); data from %s; '
        "persistence %d rows; times: %s</p>" % (
            e(str(model.path)), len(model.points), e(str(model.seed)),
            e(str(model.trained.get("at", "?"))), e(summary["source"]),
            summary["persistence"], e(summary["times"])),
        '<p class="notice">Note: %s</p>' % e(summary["notice"]) if summary.get("notice")
        else "",
        "<h2>Summary</h2>",
        "<p>%d of %d rows scored: %d normal, %d sensor fault, %d process change, %d not "
        "scored.</p>" % (summary["scored"], summary["rows"], v["normal"], v["sensor"],
                          v["process"], v["not scored"]),
        '<table id="summary"><thead><tr><th>point</th><th>warn</th><th>alarm</th>'
        "<th>suspect rows</th><th>suspect episodes</th></tr></thead><tbody>",
        "\n".join(rows),
        "</tbody></table>",
        "<p>Process change / outside the training envelope: %d rows%s</p>" % (
            summary["process"]["rows"],
            (":<br>" + _episodes(summary["process"]["episodes"]))
            if summary["process"]["episodes"] else "."),
        "<h2>Suspect episodes</h2>",
        _episode_table(summary),
        '<div class="side">',
        "\n".join(_image(png, "episode of %s from %s" % (summary["points"][j]["point"],
                                                         entry["first"]))
                   for (entry, j, _), png in zip(zoomed, zoom_images)),
        "</div>",
        "<h2>Alarm timeline</h2>",
        _image(timeline, "alarm timeline"),
        "<h2>Points</h2>",
    ]
    for name, png in zip(model.points, point_images):
        parts.append(_image(png, "point %s" % name))
    parts += [
        "<h2>Training</h2>",
        '<div class="side">',
        _image(curve, "training error curve"),
        _image(ranges, "training range"),
        "</div>",
        '<table id="ranges"><thead><tr><th>point</th><th>description</th>'
        "<th>training r2</th><th>validation r2</th>"
        "<th>training min</th><th>training max</th><th>QCUL_95</th><th>QCUL_99</th></tr>"
        "</thead><tbody>",
    ]
    trained_r2 = model.document["Model_info"].get("r2", [])
    for j, entry in enumerate(summary["points"]):
        unit = " " + entry["unit"] if entry["unit"] else ""
        parts.append("<tr><td>%s</td><td>%s</td><td class=n>%s</td><td class=n>%s</td>%s"
                     "</tr>" % (
            e(entry["point"]), e(entry["description"]),
            _r2(trained_r2[j] if j < len(trained_r2) else None),
            _r2(entry["validation_r2"]), "".join(
                "<td class=n>%s</td>" % e("%g%s" % (value, unit)) for value in (
                    model.train_min[j], model.train_max[j], model.q95[j], model.q99[j]))))
    parts += ["</tbody></table>", "</body></html>", ""]
    return "\n".join(parts)


def write(folder, model, observations, scores, summary, workers, zone=None):
    """Writes ``folder``/index.html (the folder made when missing); returns its path.
    The page is made before anything is written: a fault on the way leaves no folder
    or page behind."""
    text = page(model, observations, scores, summary, workers, zone).encode("utf-8")
    made = not os.path.isdir(folder)
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "index.html")
    try:
        atomic.write_bytes(path, text)
    except BaseException:
        if made:
            shutil.rmtree(folder, ignore_errors=True)
        raise
    return path
