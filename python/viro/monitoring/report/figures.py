"""The report's figures, drawn by matplotlib's Agg backend into PNG bytes.

A figure is a few inches wide, so a year of 5-minute rows puts about a hundred rows
into each pixel column. Long series are drawn from what each pixel column shows: for a
line its first, lowest, highest and last value (the shape every value would draw),
for a band the lowest and highest edge, for the timeline the most severe
state. Each figure is drawn once, without pyplot (no display, no global figure state):
the point and episode figures, whose axes carry numbers, with fixed margins; the
timeline and the training range, whose axes carry point names, by matplotlib's
constrained layout.

The point figures are drawn in worker processes (see ``pool``); as with any use of
multiprocessing, a script that writes a report must guard its main code with
``if __name__ == "__main__":``.
"""
import concurrent.futures
import dataclasses
import functools
import io
import multiprocessing
import os
import signal
import threading
import warnings

import matplotlib
from matplotlib.colors import ListedColormap
import matplotlib.dates as mdates
from matplotlib.figure import Figure
from matplotlib.patches import Patch
from matplotlib.ticker import LogFormatter, NullFormatter
import numpy as np

from viro.monitoring import scoring


WIDTH = 11.0
DPI = 96
COLOURS = {"ok": "#d9ead3", "warn": "#f6b26b", "alarm": "#cc0000", "-": "#eeeeee",
           "sensor": "#3d85c6", "process": "#8e44ad"}


# inches around the axes of the point and episode figures
MARGINS = {"left": 0.85, "right": 0.15, "top": 0.3, "bottom": 0.5}
TITLE_LINE = 0.2  # inches more at the top for each further line of a title
COLUMNS = int(WIDTH * DPI)  # at least the pixel columns of a figure's widest axes
MOST_WORKERS = 8


def _as_text(draw):
    """Draws with every text shown as it is: a point name such as ``PUMP$\\foo$`` is
    not read as mathtext (which would fail, or typeset the name), however the figure's
    texts come about (labels, ticks drawn at saving, legends)."""
    @functools.wraps(draw)
    def drawn(*args, **kwargs):
        with matplotlib.rc_context({"text.parse_math": False, "text.usetex": False}):
            return draw(*args, **kwargs)
    return drawn


def _png(figure):
    buffer = io.BytesIO()
    figure.savefig(buffer, format="png", dpi=DPI)
    return buffer.getvalue()


def _figure(width, height):
    """A figure laid out by constrained layout, for axes labelled by point names."""
    return Figure(figsize=(width, height), layout="constrained")


def _numbers_figure(width, height, title_lines=1):
    """A figure with fixed margins wide enough for numeric tick labels, a y label, a
    title of ``title_lines`` lines and a date axis: half the drawing time of a
    constrained layout, which measures every text first (a point figure: 0.18 s
    instead of 0.35 s)."""
    figure = Figure(figsize=(width, height))
    top = MARGINS["top"] + TITLE_LINE * (title_lines - 1)
    figure.subplots_adjust(left=MARGINS["left"] / width, right=1 - MARGINS["right"] / width,
                           bottom=MARGINS["bottom"] / height, top=1 - top / height,
                           hspace=0.1)
    return figure


def _value_label(unit):
    """The y label of a panel of a point's values: the point's name is in the title
    (a long name on the axis would run past the figure's edge)."""
    return "value (%s)" % unit if unit else "value"


def _per_column(values, fill):
    """``values`` in rows of about len/COLUMNS consecutive values each (one per pixel
    column; the last row padded with ``fill``), and the index of each row's first value;
    None when there are no more values than columns."""
    count = len(values)
    width = -(-count // COLUMNS)
    if width <= 2:
        return None, None
    rows = -(-count // width)
    padded = np.full(rows * width, fill, dtype=float)
    padded[:count] = values
    return padded.reshape(rows, width), np.arange(rows) * width


def _line(times, values):
    """(times, values) of the line through the first, lowest, highest and last value of
    each pixel column, in time order; NaN (no value) counts as neither low nor high."""
    low, first = _per_column(np.where(np.isnan(values), np.inf, values), np.inf)
    if low is None:
        return times, values
    high, _ = _per_column(np.where(np.isnan(values), -np.inf, values), -np.inf)
    last = np.minimum(first + low.shape[1] - 1, len(values) - 1)
    index = np.sort(np.column_stack([first, first + low.argmin(axis=1),
                                     first + high.argmax(axis=1), last]), axis=1).ravel()
    index = index[np.r_[True, index[1:] != index[:-1]]]
    return times[index], values[index]


def _band(times, centre, half_width):
    """(times, lower, upper) of the band centre ± half_width as each pixel column shows
    it: from its lowest lower edge to its highest upper edge, NaN where the column has
    no value."""
    low, first = _per_column(centre, np.nan)
    if low is None:
        return times, centre - half_width, centre + half_width
    with np.errstate(invalid="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # a column without any value
        lower, upper = np.nanmin(low, axis=1) - half_width, np.nanmax(low, axis=1) + half_width
    last = np.minimum(first + low.shape[1] - 1, len(centre) - 1)
    return (times[np.column_stack([first, last]).ravel()], np.repeat(lower, 2),
            np.repeat(upper, 2))


def _dates(seconds):
    return np.asarray(seconds, dtype="datetime64[s]").astype("datetime64[ms]")


class DayNamingFormatter(mdates.ConciseDateFormatter):
    """Concise dates that name the day at a midnight tick among ticks of one day's hours
    or minutes: matplotlib writes "00:00" there when the ticks are minutes apart, and its
    offset names only the last tick's day, so an evening's episode zoom ending after
    midnight read as the next day's."""

    def __init__(self, locator, tz=None):
        super().__init__(locator, tz=tz)
        self.zone = tz

    def format_ticks(self, values):
        labels = super().format_ticks(values)
        moments = [mdates.num2date(value, tz=self.zone) for value in values]
        midnight = [(m.hour, m.minute, m.second, m.microsecond) == (0, 0, 0, 0)
                    for m in moments]
        if all(midnight):  # ticks of whole days are labelled as days already
            return labels
        return [moment.strftime("%b-%d") if at else label
                for label, moment, at in zip(labels, moments, midnight)]


def _time_axis(axis, zone):
    """Dates on the x axis: the stored times, or UTC ones on the clock of ``zone``."""
    locator = mdates.AutoDateLocator(tz=zone)
    axis.xaxis.set_major_locator(locator)
    axis.xaxis.set_major_formatter(DayNamingFormatter(locator, tz=zone))


@_as_text
def timeline(model, observations, scores, zone=None):
    """Points by time: each point's state, then the row's verdict."""
    p = len(model.points)
    codes = np.where(scores.state < 0, 0, scores.state + 1).T       # 0 "-", 1 ok, 2 warn, 3 alarm
    verdict = np.select([scores.verdict == scoring.SENSOR, scores.verdict == scoring.PROCESS,
                         scores.verdict == scoring.NORMAL], [4, 5, 1], 0)
    grid = np.vstack([codes, verdict[None, :]])
    columns, _ = _per_column(np.arange(grid.shape[1]), 0)
    if columns is not None:  # each pixel column shows its most severe state
        width = columns.shape[1]
        padded = np.zeros((grid.shape[0], columns.size), dtype=grid.dtype)
        padded[:, :grid.shape[1]] = grid
        grid = padded.reshape(grid.shape[0], -1, width).max(axis=2)
    cmap = ListedColormap([COLOURS[k] for k in ("-", "ok", "warn", "alarm", "sensor",
                                                "process")])
    figure = _figure(WIDTH, 0.45 * (p + 1) + 1.4)
    axis = figure.subplots()
    times = _dates(observations.times)
    start, end = mdates.date2num(times[0]), mdates.date2num(times[-1])
    step = (end - start) / max(len(times) - 1, 1)
    axis.imshow(grid, aspect="auto", interpolation="nearest", cmap=cmap, vmin=-0.5,
                vmax=5.5, extent=(start - step / 2, end + step / 2, p + 0.5, -0.5))
    axis.set_yticks(range(p + 1), list(model.points) + ["verdict"])
    axis.xaxis_date()
    _time_axis(axis, zone)
    legend = [Patch(color=COLOURS[k], label=label) for k, label in (
        ("ok", "ok / normal"), ("warn", "warn"), ("alarm", "alarm"), ("-", "not scored"),
        ("sensor", "sensor fault"), ("process", "process change"))]
    axis.legend(handles=legend, ncol=6, loc="upper center", bbox_to_anchor=(0.5, -0.18),
                frameon=False, fontsize="small")
    axis.set_title("States by point and verdict by row")
    return _png(figure)


@dataclasses.dataclass
class PointSeries:
    """What one point's figure shows: its name, the rows' times (datetime64), the
    measured values, estimates and residuals, its limits and its suspect episodes
    ((first, last) rows)."""
    name: str
    times: np.ndarray
    measured: np.ndarray
    estimate: np.ndarray
    residual: np.ndarray
    q95: float
    q99: float
    episodes: list
    zone: object = None  # the zone the time axis shows (a zoneinfo.ZoneInfo), else None
    unit: str = ""
    judged: str = "residual"      # what the states judge: "residual" or "fault estimate"
    corrected: np.ndarray = None  # the corrected value where the point is the suspect
    # the fault estimate where it does not count (ill-conditioned, its residual inside
    # its band), NaN elsewhere; None when every estimate counts
    untrusted: np.ndarray = None


def point_series(model, observations, scores, j, episodes, zone=None, unit=""):
    """A point's series: a model with validation shows its fault estimates against the
    out-of-fold fault limits (what its states judge), one without its residuals against
    the QCUL lines."""
    corrected = scores.corrected_of(j)
    judged, low, high, judged_name = scores.residual[:, j], model.q95[j], model.q99[j], \
        "residual"
    untrusted = None
    if model.validation is not None:
        judged, low, high = (scores.faults[:, j], model.validation.fault_95[j],
                             model.validation.fault_99[j])
        judged_name = "fault estimate"
        if scores.trusted is not None and not scores.trusted[:, j].all():
            untrusted = np.where(scores.trusted[:, j], np.nan, judged)
            judged = np.where(scores.trusted[:, j], judged, np.nan)
    return PointSeries(model.points[j], _dates(observations.times), scores.values[:, j],
                       scores.estimate[:, j], judged, float(low), float(high),
                       list(episodes), zone, unit, judged_name, corrected, untrusted)


def _judged(axis, series, shown, lw):
    """The series' judged values (residuals or fault estimates) against its limits;
    fault estimates that do not count drawn apart, lighter, and named in a legend.
    ``shown``: (times, values) of what a line draws, given the times and values."""
    axis.plot(*shown(series.times, series.residual), color="#444444", lw=lw)
    if series.untrusted is not None:
        times, untrusted = shown(series.times, series.untrusted)
        if np.isfinite(untrusted).any():
            axis.plot(times, untrusted, color="#b7b7b7", lw=lw,
                      label="ill-conditioned, not judged (its residual inside its band)")
            axis.legend(fontsize="small", loc="best", frameon=False)
    for level, style in ((series.q95, "--"), (series.q99, "-")):
        axis.axhline(level, color="#cc0000", ls=style, lw=0.8)
        axis.axhline(-level, color="#cc0000", ls=style, lw=0.8)


@_as_text
def point(series):
    """Measured and estimate with the 95 % / 99 % bands; residual against the limits,
    the point's suspect episodes shaded."""
    times, estimate, q95, q99 = series.times, series.estimate, series.q95, series.q99
    figure = _numbers_figure(WIDTH, 4.6, title_lines=2)
    top, bottom = figure.subplots(2, 1, sharex=True, gridspec_kw={"height_ratios": [3, 2]})
    top.fill_between(*_band(times, estimate, q99), color="#cfe2f3", lw=0, label="99 % band")
    top.fill_between(*_band(times, estimate, q95), color="#9fc5e8", lw=0, label="95 % band")
    top.plot(*_line(times, estimate), color="#0b5394", lw=0.8, label="estimate")
    top.plot(*_line(times, series.measured), color="#000000", lw=0.6, label="measured")
    unit = " (%s)" % series.unit if series.unit else ""
    top.set_ylabel(_value_label(series.unit), fontsize="small")
    top.legend(ncol=4, fontsize="small", loc="upper left", frameon=False)
    _judged(bottom, series, _line, 0.6)
    for first, last in series.episodes:
        for axis in (top, bottom):
            axis.axvspan(times[first], times[last], color=COLOURS["sensor"], alpha=0.18,
                         lw=0)
    bottom.set_ylabel(series.judged + unit, fontsize="small")
    _time_axis(bottom, series.zone)
    top.set_title("%s\nmeasured and estimate; %s against its 95 %% (dashed) and 99 %% "
                  "limits; suspect episodes shaded" % (series.name, series.judged),
                  fontsize="medium")
    return _png(figure)


@_as_text
def episode(series, first, last):
    """One suspect episode of a point zoomed to its own hours (and a quarter of its
    length, at least 12 rows, either side): measured, estimate and corrected value;
    the fault estimate (or residual) against its limits."""
    margin = max(12, (last - first) // 4)
    shown = slice(max(first - margin, 0), min(last + margin, len(series.times) - 1) + 1)
    times = series.times[shown]
    figure = _numbers_figure(WIDTH / 2, 3.6, title_lines=2)
    top, bottom = figure.subplots(2, 1, sharex=True, gridspec_kw={"height_ratios": [3, 2]})
    top.plot(times, series.measured[shown], color="#000000", lw=0.8, label="measured")
    top.plot(times, series.estimate[shown], color="#0b5394", lw=0.8, label="estimate")
    top.plot(times, series.corrected[shown], color="#e69138", lw=1.2, label="corrected")
    # room above the lines for the legend, placed where it covers the fewest of them
    top.margins(y=0.2)
    top.legend(ncol=3, fontsize="small", loc="best", frameon=False)
    unit = " (%s)" % series.unit if series.unit else ""
    top.set_ylabel(_value_label(series.unit), fontsize="small")
    _judged(bottom, series, lambda times, values: (times[shown], values[shown]), 0.8)
    for axis in (top, bottom):
        axis.axvspan(series.times[first], series.times[last], color=COLOURS["sensor"],
                     alpha=0.18, lw=0)
    bottom.set_ylabel(series.judged + unit, fontsize="small")
    _time_axis(bottom, series.zone)
    top.set_title("%s\na suspect episode" % series.name, fontsize="medium")
    return _png(figure)


def _leave_interrupts_to_the_caller():
    """A worker's start: Ctrl-C, which the terminal sends to every process of the
    command, is the caller's to handle (it ends the workers with the pool); a worker
    that took it too would print a traceback of its own."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)


class Workers:
    """Worker processes that draw figures at once (matplotlib draws on one core at a
    time per process): ``workers.map(point, series)``. They are forked from a server
    process that has this module loaded, and started on a thread of their own at once,
    so that their start overlaps the caller's work (reading and scoring the rows). They
    ignore SIGINT: Ctrl-C is the caller's. A context manager; they end with it."""

    def __init__(self, count=None):
        count = max(1, min(count or MOST_WORKERS, os.cpu_count() or 1))
        context = multiprocessing.get_context("forkserver")
        context.set_forkserver_preload([__name__])
        self._pool = concurrent.futures.ProcessPoolExecutor(
            count, mp_context=context, initializer=_leave_interrupts_to_the_caller)
        self._starting = threading.Thread(target=self._start, args=(count,), daemon=True)
        self._starting.start()

    def _start(self, count):
        for started in [self._pool.submit(int) for _ in range(count)]:
            started.result()

    def map(self, draw, *series):
        self._starting.join()
        return self._pool.map(draw, *series)

    def submit(self, draw, *args):
        """A future of one figure."""
        self._starting.join()
        return self._pool.submit(draw, *args)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._starting.join()
        self._pool.shutdown(cancel_futures=True)


@_as_text
def training_curve(epochs, spe):
    """The training error by epoch (the model's ``curve_epochs`` and ``curve_spe``)."""
    figure = _figure(WIDTH / 2, 3.2)
    axis = figure.subplots()
    positive = spe > 0
    axis.plot(epochs[positive], spe[positive], color="#0b5394", lw=1)
    axis.set_yscale("log")
    # plain numbers (0.01, 1e-05): the log axis's own labels are mathtext, shown as
    # their source when figures draw every text as it is
    axis.yaxis.set_major_formatter(LogFormatter())
    axis.yaxis.set_minor_formatter(NullFormatter())
    axis.set_xlabel("epoch")
    axis.set_ylabel("training error (spe)")
    axis.set_title("Training error curve")
    axis.grid(True, which="both", alpha=0.3)
    return _png(figure)


def range_extents(model, observations, scores):
    """Per point (rows: points) the scored values' minimum, 1st and 99th percentile and
    maximum in units of its training range (0 the training minimum, 1 the maximum);
    NaN for a point without scored values."""
    span = np.where(model.train_max > model.train_min, model.train_max - model.train_min, 1)
    values = (observations.values[scores.scored] - model.train_min) / span
    if len(values) == 0:
        return np.full((len(model.points), 4), np.nan)
    low, high = np.percentile(values, [1, 99], axis=0)
    return np.column_stack([values.min(axis=0), low, high, values.max(axis=0)])


@_as_text
def training_range(points, extents):
    """Each point's scored values against its training range: ``extents`` from
    :func:`range_extents`."""
    p = len(points)
    figure = _figure(WIDTH / 2, 0.45 * p + 1.4)
    axis = figure.subplots()
    axis.axvspan(0, 1, color="#d9ead3", label="training range")
    for j, (lowest, low, high, highest) in enumerate(extents):
        if np.isfinite(lowest):
            axis.plot([lowest, highest], [j, j], color="#999999", lw=1)
            axis.plot([low, high], [j, j], color="#0b5394", lw=5, solid_capstyle="butt")
    axis.set_yticks(range(p), points)
    axis.invert_yaxis()
    axis.set_xlabel("scored values in units of the training range\n(bar: 1st to 99th "
                    "percentile, line: all)", fontsize="small", loc="right")
    figure.suptitle("Scored values against the training range")
    return _png(figure)
