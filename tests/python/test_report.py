"""`viro report`: the page opens in a real headless browser without a server or network,
every figure renders and the summary table is there; bad output folders and inputs are
one-line errors that leave nothing behind."""
import datetime
import html.parser
import os
import re
import shutil
import signal
import subprocess
import types
import zoneinfo

from matplotlib.backends.backend_agg import FigureCanvasAgg
import numpy as np
import pytest

from helpers import run_viro, trained_demo_model
from viro.history import demo
from viro.monitoring import report as report_page
from viro.monitoring import scoring
from viro.monitoring.report import figures

RANGE = ["--from", demo.MONITORING[0], "--to", demo.MONITORING[1]]


@pytest.fixture(scope="module")
def demo_model(tmp_path_factory):
    return trained_demo_model(tmp_path_factory.mktemp("report"), fold_count=5)


@pytest.fixture(scope="module")
def report(demo_model, tmp_path_factory):
    history, path, _ = demo_model
    folder = tmp_path_factory.mktemp("pages") / "monitoring"
    done = run_viro("report", path, "--history", history, *RANGE, "-o", str(folder))
    assert done.returncode == 0, done.stderr
    return folder / "index.html", done.stdout


class _Tables(html.parser.HTMLParser):
    """The rows (lists of cell texts) of the tables with an id, and the images."""

    def __init__(self):
        super().__init__()
        self.tables, self.images = {}, []
        self._table = self._row = None
        self._in_cell = False

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "table" and "id" in attrs:
            self._table = self.tables.setdefault(attrs["id"], [])
        elif tag == "tr" and self._table is not None:
            self._row = []
            self._table.append(self._row)
        elif tag in ("td", "th") and self._row is not None:
            self._row.append("")
            self._in_cell = True
        elif tag == "img":
            self.images.append(attrs)

    def handle_endtag(self, tag):
        if tag in ("td", "th") and self._row:
            self._row[-1] = self._row[-1].strip()
            self._in_cell = False
        if tag == "table":
            self._table = self._row = None

    def handle_data(self, data):
        if self._row and self._in_cell:
            self._row[-1] += data


def _browser():
    found = shutil.which("chromium") or shutil.which("chromium-browser")
    if found is None:
        pytest.skip("no chromium here: scripts/bootstrap.sh installs Debian's chromium "
                    "with the test extras; it could not be installed on this machine")
    return found


def _headless(browser, *args):
    # The browser is not the project's program: the sanitizer run's preloaded runtime
    # and options are not for it (under them it hangs).
    env = {name: value for name, value in os.environ.items()
           if name != "LD_PRELOAD" and not name.startswith(("ASAN_", "UBSAN_", "LSAN_"))}
    return subprocess.run([browser, "--headless", "--no-sandbox", "--disable-gpu",
                           "--no-first-run", "--disable-extensions", *args],
                          capture_output=True, text=True, timeout=120, env=env)


def test_the_page_renders_every_figure_and_the_summary_in_a_headless_browser(report,
                                                                             tmp_path):
    page, _ = report
    browser = _browser()
    done = _headless(browser, "--dump-dom", page.as_uri())
    assert done.returncode == 0, done.stderr[-2000:]
    dom = done.stdout
    body = re.search(r"<body([^>]*)>", dom)
    assert body, dom[:500]
    images = re.search(r'data-images="(\d+)"', body.group(1))
    rendered = re.search(r'data-rendered="(\d+)"', body.group(1))
    assert images and rendered, "the page's script did not run: %s" % body.group(1)
    parsed = _Tables()
    parsed.feed(dom)
    # the timeline, one figure per point, the training curve and range, and a zoom of
    # each of the longest suspect episodes
    zooms = min(len(parsed.tables["episodes"]) - 1, report_page.ZOOMS)
    assert zooms >= len(demo.FAULTS)
    assert int(images.group(1)) == len(demo.POINTS) + 3 + zooms
    assert rendered.group(1) == images.group(1)
    summary = parsed.tables["summary"]
    assert summary[0] == ["point", "warn", "alarm", "suspect rows", "suspect episodes"]
    assert [row[0] for row in summary[1:]] == list(demo.POINTS)
    ranges = parsed.tables["ranges"]
    assert ranges[0][:4] == ["point", "description", "training r2", "validation r2"]
    assert [row[0] for row in ranges[1:]] == list(demo.POINTS)
    assert all(0.9 < float(row[3]) < 1 for row in ranges[1:])
    # each documented fault: an episode naming its point inside the fault's hours, with
    # the fault's size near the one put in (the bias: 5 degC on the winding)
    episodes = parsed.tables["episodes"]
    assert episodes[0] == ["suspect (or group)", "from", "to", "length", "rows",
                           "fault (median)", "corrected (median)", "validation r2"]
    for kind, point, first, last in demo.FAULTS:
        found = [row for row in episodes[1:] if row[0] == point and first <= row[1] <= last]
        assert found, (kind, point)
    bias = max((row for row in episodes[1:] if row[0] == demo.FAULTS[0][1]),
               key=lambda row: int(row[4]))
    assert 4.0 <= float(bias[5]) <= 6.0, bias
    shot = tmp_path / "page.png"
    assert _headless(browser, "--screenshot=%s" % shot, "--window-size=1200,1600",
                     page.as_uri()).returncode == 0
    assert shot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_the_page_needs_no_server_or_network(report):
    page, stdout = report
    text = page.read_text(encoding="utf-8")
    parsed = _Tables()
    parsed.feed(text)
    assert len(parsed.images) == len(demo.POINTS) + 3 + min(len(parsed.tables["episodes"]) - 1,
                                                            report_page.ZOOMS)
    for image in parsed.images:
        assert image["src"].startswith("data:image/png;base64,"), image["src"][:60]
    assert not re.search(r"""(?:src|href)\s*=\s*["'](?!data:)""", text)
    assert "@import" not in text and "url(" not in text
    # the summary table says which point was suspect during the documented bias
    kind, point, first, last = demo.FAULTS[0]
    row = [r for r in parsed.tables["summary"] if r and r[0] == point][0]
    assert first[:10] in row[-1]
    assert "wrote the report %s" % page in stdout


@pytest.mark.parametrize("case, message", [
    ("a file", "is not a folder"),
    ("unwritable", "is not writable"),
    ("bad model", "is not a model file"),
    ("from after to", "is after --to"),
])
def test_bad_output_or_input_is_one_line_exit_2_and_no_page(demo_model, tmp_path, case,
                                                             message):
    history, path, _ = demo_model
    target = tmp_path / "out"
    args = RANGE
    if case == "a file":
        target.write_text("x")
    elif case == "unwritable":
        if os.geteuid() == 0:
            target = "/proc/viro-report"  # not writable even for root
        else:
            locked = tmp_path / "locked"
            locked.mkdir(mode=0o500)
            target = locked / "out"
    elif case == "bad model":
        path = str(tmp_path / "x.json")
        open(path, "w").write("{}")
    elif case == "from after to":
        args = ["--from", demo.MONITORING[1], "--to", demo.MONITORING[0]]
    done = run_viro("report", path, "--history", history, *args, "-o", str(target))
    assert done.returncode == 2, done.stderr
    assert message in done.stderr and len(done.stderr.strip().splitlines()) == 1
    if case != "a file":
        assert not os.path.exists(os.path.join(str(target), "index.html"))


def _columns(count):
    """The pixel column of each of ``count`` rows, as the figures group them."""
    width = -(-count // figures.COLUMNS)
    return np.arange(count) // width


@pytest.mark.parametrize("count", [figures.COLUMNS * 3 + 17, figures.COLUMNS * 100])
def test_a_long_line_is_drawn_through_each_pixel_columns_extremes(count):
    rng = np.random.default_rng(count)
    times = np.arange(count) * 300.0
    values = np.cumsum(rng.normal(size=count))
    values[rng.integers(count, size=5)] += 1e3                  # spikes must show
    values[count // 3:count // 3 + 10 * count // figures.COLUMNS] = np.nan   # a gap
    x, y = figures._line(times, values)
    assert len(x) <= 4 * figures.COLUMNS and np.all(np.diff(x) > 0)
    index = (x / 300.0).astype(int)
    assert np.array_equal(y, values[index], equal_nan=True)     # values as measured
    column, drawn = _columns(count), _columns(count)[index]
    for low_or_high in (np.fmin, np.fmax):
        whole = np.full(column[-1] + 1, np.nan)
        low_or_high.at(whole, column, values)
        shown = np.full(column[-1] + 1, np.nan)
        low_or_high.at(shown, drawn, y)
        assert np.array_equal(shown, whole, equal_nan=True)    # each column's extremes
    inside_gap = (x > times[count // 3 + count // figures.COLUMNS]) & (
        x < times[count // 3 + 9 * count // figures.COLUMNS])
    assert inside_gap.any() and np.isnan(y[inside_gap]).all()  # the gap stays a gap


def test_a_band_is_drawn_as_each_pixel_columns_whole_extent():
    count = figures.COLUMNS * 40
    rng = np.random.default_rng(1)
    centre = np.sin(np.arange(count) / 500.0) + rng.normal(scale=0.1, size=count)
    x, lower, upper = figures._band(np.arange(count, dtype=float), centre, 0.5)
    assert len(x) <= 2 * figures.COLUMNS
    column = _columns(count)
    assert np.allclose(np.repeat(np.minimum.reduceat(centre - 0.5, np.r_[0, np.flatnonzero(
        np.diff(column)) + 1]), 2), lower)
    assert np.allclose(np.repeat(np.maximum.reduceat(centre + 0.5, np.r_[0, np.flatnonzero(
        np.diff(column)) + 1]), 2), upper)
    short_x, short_lower, short_upper = figures._band(np.arange(10.0), centre[:10], 0.5)
    assert np.array_equal(short_lower, centre[:10] - 0.5) and len(short_x) == 10


def _tick_labels(first, last, zone, concise=False):
    """The x tick labels of a report figure's time axis over first .. last (seconds
    since the epoch), or with ``concise`` of matplotlib's own concise dates."""
    figure = figures.Figure(figsize=(5, 2))
    FigureCanvasAgg(figure)
    axis = figure.add_subplot()
    axis.plot(figures._dates([int(first), int(last)]), [0.0, 1.0])
    figures._time_axis(axis, zone)
    if concise:
        locator = axis.xaxis.get_major_locator()
        axis.xaxis.set_major_formatter(figures.mdates.ConciseDateFormatter(locator, tz=zone))
    figure.canvas.draw()
    return [label.get_text() for label in axis.get_xticklabels()]


@pytest.mark.parametrize("zone", [None, zoneinfo.ZoneInfo("Europe/Berlin")],
                         ids=["the store's clock", "a time zone"])
def test_a_time_axis_names_the_day_at_midnight_among_hours_and_minutes(zone):
    """An evening's episode zoom that ends after midnight: the midnight tick names the
    new day (matplotlib alone writes 00:00 there and names only the last day, so the
    evening read as the next day's); whole days are labelled as matplotlib does."""
    def seconds(text):
        return datetime.datetime.fromisoformat(text).replace(
            tzinfo=zone or datetime.timezone.utc).timestamp()
    labels = _tick_labels(seconds("2021-06-17 20:10"), seconds("2021-06-18 00:35"), zone)
    assert "Jun-18" in labels and "00:00" not in labels
    evening = labels[:labels.index("Jun-18")]
    assert evening and all(re.fullmatch(r"2[0-3]:[0-5]0", label) for label in evening)
    fortnight = seconds("2021-06-10 00:00"), seconds("2021-06-24 00:00")
    assert _tick_labels(*fortnight, zone) == _tick_labels(*fortnight, zone, concise=True)


@pytest.mark.parametrize("name, unit", [(demo.POINTS[0], ""),
                                        ("PLANT_NORTH_C1_FEED_FLOW_TRANSMITTER_A", "m³/h")],
                         ids=["a demo name", "a long name with a unit"])
def test_no_text_of_a_figure_runs_past_its_edge(monkeypatch, name, unit):
    """Every figure of the page keeps its texts (titles, axis labels, tick labels,
    legends) inside the image, for the demo's names and a long plant name: a label cut
    off at the image's edge is lost on the page."""
    drawn = []
    monkeypatch.setattr(figures, "_png", lambda figure: drawn.append(figure) or b"")
    points = [name, "B"]
    rows = 400
    stamps = 1_623_283_200 + 300 * np.arange(rows)
    values = 40 + 10 * np.sin(np.arange(rows) / 20.0)
    residual = np.random.default_rng(0).normal(size=rows)
    series = figures.PointSeries(name, figures._dates(stamps), values, values + 0.1, residual,
                                 1.5, 2.0, [(100, 150)], unit=unit, judged="fault estimate",
                                 corrected=values - 0.5, untrusted=np.where(
                                     np.abs(residual) < 1, residual, np.nan))
    figures.point(series)
    figures.episode(series, 100, 150)
    figures.training_curve(np.arange(100), np.exp(-np.arange(100) / 10.0))
    figures.training_range(points, np.array([[-0.1, 0.1, 0.9, 1.4], [0.0, 0.2, 0.8, 1.0]]))
    figures.timeline(types.SimpleNamespace(points=points), types.SimpleNamespace(
        times=stamps), types.SimpleNamespace(state=np.zeros((rows, 2), dtype=int),
                                             verdict=np.full(rows, scoring.NORMAL)))
    assert len(drawn) == 5
    for figure in drawn:
        figure.set_dpi(figures.DPI)
        canvas = FigureCanvasAgg(figure)
        canvas.draw()
        texts = figure.get_tightbbox(canvas.get_renderer())  # inches
        width, height = figure.get_size_inches()
        title = " / ".join(axis.get_title() or axis.get_xlabel() for axis in figure.axes)
        assert texts.x0 >= 0 and texts.y0 >= 0, (title, texts)
        assert texts.x1 <= width and texts.y1 <= height, (title, texts, width, height)


def test_the_figure_workers_leave_ctrl_c_to_the_command():
    """Ctrl-C on a terminal reaches every process of `viro report`: its figure workers
    ignore it (the command ends them with their pool) instead of each printing a
    traceback of its own under the command's one line."""
    with figures.Workers(2) as workers:
        handlers = {workers.submit(signal.getsignal, signal.SIGINT).result(timeout=60)
                    for _ in range(4)}
    assert handlers == {signal.SIG_IGN}
