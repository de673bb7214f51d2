"""The report's figures, drawn by matplotlib's Agg backend into PNG bytes."""
import io

import matplotlib
from matplotlib.colors import ListedColormap  # noqa: E402
import matplotlib.dates as mdates  # noqa: E402
from matplotlib.figure import Figure  # noqa: E402
from matplotlib.patches import Patch  # noqa: E402
import numpy as np  # noqa: E402

from viro.monitoring import scoring  # noqa: E402

matplotlib.use("Agg")  # noqa: E402  (no display; before pyplot is imported)


WIDTH = 11.0
DPI = 96
COLOURS = {"ok": "#d9ead3", "warn": "#f6b26b", "alarm": "#cc0000", "-": "#eeeeee",
           "sensor": "#3d85c6", "process": "#8e44ad"}


def _png(figure):
    buffer = io.BytesIO()
    figure.savefig(buffer, format="png", dpi=DPI, bbox_inches="tight")
    return buffer.getvalue()


def _dates(seconds):
    return np.asarray(seconds, dtype="datetime64[s]").astype("datetime64[ms]")


def _time_axis(axis):
    locator = mdates.AutoDateLocator()
    axis.xaxis.set_major_locator(locator)
    axis.xaxis.set_major_formatter(mdates.ConciseDateFormatter(locator))


def timeline(model, observations, scores):
    """Points by time: each point's state, then the row's verdict."""
    p = len(model.points)
    codes = np.where(scores.state < 0, 0, scores.state + 1).T       # 0 "-", 1 ok, 2 warn, 3 alarm
    verdict = np.select([scores.verdict == scoring.SENSOR, scores.verdict == scoring.PROCESS,
                         scores.verdict == scoring.NORMAL], [4, 5, 1], 0)
    grid = np.vstack([codes, verdict[None, :]])
    cmap = ListedColormap([COLOURS[k] for k in ("-", "ok", "warn", "alarm", "sensor",
                                                "process")])
    figure = Figure(figsize=(WIDTH, 0.45 * (p + 1) + 1.4))
    axis = figure.subplots()
    times = _dates(observations.times)
    start, end = mdates.date2num(times[0]), mdates.date2num(times[-1])
    step = (end - start) / max(len(times) - 1, 1)
    axis.imshow(grid, aspect="auto", interpolation="nearest", cmap=cmap, vmin=-0.5,
                vmax=5.5, extent=(start - step / 2, end + step / 2, p + 0.5, -0.5))
    axis.set_yticks(range(p + 1), list(model.points) + ["verdict"])
    axis.xaxis_date()
    _time_axis(axis)
    legend = [Patch(color=COLOURS[k], label=label) for k, label in (
        ("ok", "ok / normal"), ("warn", "warn"), ("alarm", "alarm"), ("-", "not scored"),
        ("sensor", "sensor fault"), ("process", "process change"))]
    axis.legend(handles=legend, ncol=6, loc="upper center", bbox_to_anchor=(0.5, -0.18),
                frameon=False, fontsize="small")
    axis.set_title("States by point and verdict by row")
    return _png(figure)


def point(model, observations, scores, j, episodes):
    """Measured and estimate with the 95 % / 99 % bands; residual against the limits,
    the point's suspect episodes shaded."""
    name = model.points[j]
    times = _dates(observations.times)
    measured, estimate, residual = (scores.values[:, j], scores.estimate[:, j],
                                    scores.residual[:, j])
    q95, q99 = model.q95[j], model.q99[j]
    figure = Figure(figsize=(WIDTH, 4.6))
    top, bottom = figure.subplots(2, 1, sharex=True, gridspec_kw={"height_ratios": [3, 2]})
    top.fill_between(times, estimate - q99, estimate + q99, color="#cfe2f3", lw=0,
                     label="99 % band")
    top.fill_between(times, estimate - q95, estimate + q95, color="#9fc5e8", lw=0,
                     label="95 % band")
    top.plot(times, estimate, color="#0b5394", lw=0.8, label="estimate")
    top.plot(times, measured, color="#000000", lw=0.6, label="measured")
    top.set_ylabel(name, fontsize="small")
    top.legend(ncol=4, fontsize="small", loc="upper left", frameon=False)
    bottom.plot(times, residual, color="#444444", lw=0.6)
    for level, style in ((q95, "--"), (q99, "-")):
        bottom.axhline(level, color="#cc0000", ls=style, lw=0.8)
        bottom.axhline(-level, color="#cc0000", ls=style, lw=0.8)
    for first, last in episodes:
        for axis in (top, bottom):
            axis.axvspan(times[first], times[last], color=COLOURS["sensor"], alpha=0.18,
                         lw=0)
    bottom.set_ylabel("residual", fontsize="small")
    _time_axis(bottom)
    top.set_title("%s: measured and estimate; residual against QCUL_95 (dashed) and "
                  "QCUL_99; suspect episodes shaded" % name, fontsize="medium")
    return _png(figure)


def training_curve(model):
    figure = Figure(figsize=(WIDTH / 2, 3.2))
    axis = figure.subplots()
    epochs, spe = model.curve_epochs, model.curve_spe
    positive = spe > 0
    axis.plot(epochs[positive], spe[positive], color="#0b5394", lw=1)
    axis.set_yscale("log")
    axis.set_xlabel("epoch")
    axis.set_ylabel("training error (spe)")
    axis.set_title("Training error curve")
    axis.grid(True, which="both", alpha=0.3)
    return _png(figure)


def training_range(model, observations, scores):
    """Each point's scored values against its training range, in units of that range
    (0 the training minimum, 1 the maximum)."""
    p = len(model.points)
    figure = Figure(figsize=(WIDTH / 2, 0.45 * p + 1.4))
    axis = figure.subplots()
    span = np.where(model.train_max > model.train_min, model.train_max - model.train_min, 1)
    values = (observations.values[scores.scored] - model.train_min) / span
    axis.axvspan(0, 1, color="#d9ead3", label="training range")
    for j in range(p):
        column = values[:, j]
        if len(column):
            low, high = np.percentile(column, [1, 99])
            axis.plot([column.min(), column.max()], [j, j], color="#999999", lw=1)
            axis.plot([low, high], [j, j], color="#0b5394", lw=5, solid_capstyle="butt")
    axis.set_yticks(range(p), model.points)
    axis.invert_yaxis()
    axis.set_xlabel("scored values in units of the training range (bar: 1st to 99th "
                    "percentile, line: all)", fontsize="small")
    axis.set_title("Scored values against the training range")
    return _png(figure)
