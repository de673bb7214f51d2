"""The history commands over plant data: `viro history describe` and `info` (text and
JSON, units, descriptions, longest gaps, names escaped, times in a zone), `viro request
new` checking the condition's points and times in a zone, and `viro score` / `viro
report` with units, the span notice and times in a zone."""
import datetime
import json
import re
import types
import zoneinfo

import numpy as np
import pytest

from helpers import sample_request, trained_demo_model, with_defaults
from viro.cli import explain, main, train as train_command
from viro.history import clock, csvimport, demo, times
from viro.history.store import HistoryStore
from viro.monitoring.report import figures


def run(capsys, *args):
    status = main([str(arg) for arg in args])
    out, err = capsys.readouterr()
    return status, out, err


@pytest.fixture
def plant(tmp_path):
    """A UTC store of two points imported from a Berlin export over the autumn change."""
    export = tmp_path / "export.csv"
    export.write_text("time;P101_FLOW;P102_PRESS\n"
                      "2024-10-27 01:00;1,5;7\n2024-10-27 02:00;2,5;7,5\n"
                      "2024-10-27 02:00;3,5;8\n2024-10-27 06:00;4,5;\n", encoding="utf-8")
    store = str(tmp_path / "h.sqlite")
    csvimport.import_files(store, [str(export)], timezone="Europe/Berlin", decimal=",")
    return store


def describe(tmp_path, capsys, store, text):
    points = tmp_path / "points.csv"
    points.write_text(text, encoding="utf-8")
    return run(capsys, "history", "describe", points, "--history", store)


def test_describe_and_info(tmp_path, capsys, plant):
    status, out, err = describe(tmp_path, capsys, plant,
                                "Point,Unit,Description,Area\nP101_FLOW,m³/h,Feed flow,north\n"
                                "P999,bar,Not stored,south\n")
    assert (status, out) == (0, "described 1 point in %s\n" % plant)
    assert "1 point of" in err and "is not in the history store, skipped: P999" in err
    status, out, _ = run(capsys, "history", "info", "--history", plant, "--json")
    assert status == 0
    assert json.loads(out) == {
        "store": plant, "time_base": "UTC", "times": "UTC", "points": [
            {"point": "P101_FLOW", "values": 4, "unit": "m³/h", "description": "Feed flow",
             "first": "2024-10-26 23:00:00", "last": "2024-10-27 05:00:00",
             "longest_gap": {"seconds": 14400, "after": "2024-10-27 01:00:00",
                             "before": "2024-10-27 05:00:00"}},
            {"point": "P102_PRESS", "values": 3, "unit": "", "description": "",
             "first": "2024-10-26 23:00:00", "last": "2024-10-27 01:00:00",
             "longest_gap": {"seconds": 3600, "after": "2024-10-26 23:00:00",
                             "before": "2024-10-27 00:00:00"}}]}
    status, out, _ = run(capsys, "history", "info", "--history", plant, "--timezone",
                         "Europe/Berlin")
    lines = out.splitlines()
    assert lines[0] == "%s: 2 points, times: Europe/Berlin" % plant
    assert re.fullmatch(r"  P101_FLOW \(m³/h\) +4 values  2024-10-27 01:00:00\+02:00 \.\. "
                        r"2024-10-27 06:00:00\+01:00  longest gap 4\.0 h after "
                        r"2024-10-27 02:00:00\+01:00", lines[1])
    assert lines[2].split() == ["Feed", "flow"]
    assert re.fullmatch(r"  P102_PRESS +3 values  2024-10-27 01:00:00\+02:00 \.\. "
                        r"2024-10-27 02:00:00\+01:00  longest gap 60 min after "
                        r"2024-10-27 01:00:00\+02:00", lines[3])


@pytest.mark.parametrize("text, message", [
    ("point,unit\nP101_FLOW,bar\n", "points.csv:1: the header names the columns point, unit "
                                    "and description (missing: description)"),
    ("point,unit,description\nP101_FLOW,bar,ok\nP101_FLOW,bar,again\n",
     "points.csv:3: point 'P101_FLOW' is described twice"),
    ("point,unit,description\nP101_FLOW,\x1b[31mbar,x\n",
     "points.csv:2: '\\x1b[31mbar' holds a control character"),
    ("point,unit,description\n", "no points described"),
])
def test_describe_faults_leave_the_store_as_it_was(tmp_path, capsys, plant, text, message):
    status, _, err = describe(tmp_path, capsys, plant, text)
    assert status == 2 and message in err and "unchanged" in err and "\x1b" not in err
    with HistoryStore(plant, readonly=True) as store:
        assert store.point_info() == {}


def test_info_escapes_names_that_reached_the_store(tmp_path, capsys):
    store = str(tmp_path / "old.sqlite")
    with HistoryStore(store) as opened, opened.writer() as writer:
        writer.add("EVIL\x1b[2J\x9b", [0, 60], [1.0, 2.0])
    status, out, _ = run(capsys, "history", "info", "--history", store)
    assert status == 0 and "\x1b" not in out and "\x9b" not in out
    assert "EVIL\\x1b[2J\\x9b" in out


def request_new(capsys, store, tmp_path, *args):
    path = tmp_path / "request.json"
    return run(capsys, "request", "new", "--history", store, "--period", "60000",
               "--layer", "1,1,1", "-o", path, "--force", *args), path


@pytest.mark.parametrize("args, message", [
    (["--points", "P101_FLOW", "--condition", "[P101_FLWO]>1"],
     "--condition: 'P101_FLWO' is not in the history store; nearest stored: P101_FLOW"),
    (["--points", "p101_flow,P102_PRESS"],
     "--points: 'p101_flow' is not in the history store; nearest stored: P101_FLOW"),
    (["--points", "P101_FLOW", "--condition", "[p102_press]>1"],
     "nearest stored: P102_PRESS"),
    # the other points asked for are not offered for a misspelt one
    (["--points", "P101_FLOW,P102_PRESX"],
     "--points: 'P102_PRESX' is not in the history store; nearest stored: P102_PRESS\n"),
    (["--points", "P101_FLOW,P101_FLOX"],
     "--points: 'P101_FLOX' is not in the history store (`viro history info` lists"),
    (["--points", "P101_FLOW", "--condition", "[P101_FLOX]>1"],
     "--condition: 'P101_FLOX' is not in the history store; nearest stored: P101_FLOW\n"),
    (["--points", "P101_FLOW", "--timezone", "Europe/Berlin", "--from", "2024-03-31 02:30"],
     "--from 2024-03-31 02:30: no such time in Europe/Berlin (the clocks went forward)"),
    (["--points", "P101_FLOW", "--timezone", "Mars/Olympus"], "unknown time zone"),
])
def test_request_new_checks_names_and_times(tmp_path, capsys, plant, args, message):
    (status, _, err), path = request_new(capsys, plant, tmp_path, *with_defaults(
        args, {"--from": "2024-10-27 00:00", "--to": "2024-10-27 05:00"}))
    assert status == 2 and message in err and len(err.splitlines()) == 1
    assert not path.exists()


def test_request_new_warns_of_a_period_without_values_of_a_point(tmp_path, capsys, plant):
    """A period outside a point's stored span, or inside an outage of it (values before
    and after, none within), is told; a period holding a value of the point is not."""
    (status, _, err), path = request_new(
        capsys, plant, tmp_path, "--points", "P101_FLOW,P102_PRESS",
        "--from", "2024-10-26 23:00", "--to", "2024-10-27 00:30",    # both have values
        "--from", "2024-10-27 02:00", "--to", "2024-10-27 04:00",    # P101_FLOW's outage
        "--from", "2024-10-27 04:30", "--to", "2024-10-27 06:00")    # after P102_PRESS's
    assert status == 0 and path.exists()
    assert err.splitlines() == [
        "viro request: warning: %s has no stored values from %s" % (name, span)
        for name, span in (("P101_FLOW", "2024-10-27 02:00 to 2024-10-27 04:00"),
                           ("P102_PRESS", "2024-10-27 02:00 to 2024-10-27 04:00"),
                           ("P102_PRESS", "2024-10-27 04:30 to 2024-10-27 06:00"))]


def test_request_new_holds_the_store_times_of_a_zone(tmp_path, capsys, plant):
    (status, _, err), path = request_new(
        capsys, plant, tmp_path, "--points", "P101_FLOW", "--condition", "[P102_PRESS]>1",
        "--timezone", "Europe/Berlin", "--from", "2024-10-27 02:30", "--to",
        "2024-10-27T02:30+01:00")
    assert status == 0, err
    request = json.loads(path.read_text())
    # the first pass of the repeated hour, and the second one given by its offset
    assert request["Train_Data"]["time"] == "2024-10-27 00:30:00,2024-10-27 01:30:00"
    (status, _, err), _ = request_new(capsys, plant, tmp_path, "--points", "P101_FLOW",
                                      "--from", "2024-10-27 00:00", "--to", "2024-10-27 05:00")
    assert status == 0, err  # without a zone, the texts are the store's UTC


def test_a_zone_on_a_store_of_its_own_clock_is_refused(tmp_path, capsys):
    store = str(tmp_path / "h.sqlite")
    export = tmp_path / "e.csv"
    export.write_text("time,P\n2024-10-27 02:00:00,1\n")
    csvimport.import_files(store, [str(export)])
    (status, _, err), _ = request_new(capsys, store, tmp_path, "--points", "P", "--from",
                                      "2024-10-27 00:00", "--to", "2024-10-27 05:00",
                                      "--timezone", "Europe/Berlin")
    assert status == 2 and "--timezone needs a store in UTC" in err
    (status, _, err), _ = request_new(capsys, store, tmp_path, "--points", "P", "--from",
                                      "2024-10-27T00:00Z", "--to", "2024-10-27 05:00")
    assert status == 2 and "a time with an offset needs a store in UTC" in err


@pytest.fixture(scope="module")
def scoring(tmp_path_factory):
    """(local store, UTC store, model path): the demo history, trained, described, and
    also as a UTC store (its clock taken for UTC)."""
    folder = tmp_path_factory.mktemp("scoring")
    history, path, _ = trained_demo_model(folder)
    units = {demo.CURRENT: ("A", "Motor current"), demo.BEARING: ("degC", "Bearing DE")}
    utc = str(folder / "utc.sqlite")
    with HistoryStore(history) as local, HistoryStore(utc) as other:
        ids = local.point_ids(list(units))
        with local.writer() as writer:
            for name, point_id in ids.items():
                writer.describe(point_id, *units[name])
        with other.writer() as writer:
            writer.time_base = clock.UTC
            for name, point_id in local.point_ids(list(demo.POINTS)).items():
                writer.add(name, *local.read(point_id, -2 ** 62, 2 ** 62))
    return history, utc, path


def test_score_in_a_zone_reads_and_shows_its_times(tmp_path, capsys, scoring):
    history, utc, model = scoring
    local_csv, zone_csv = tmp_path / "local.csv", tmp_path / "zone.csv"
    status, plain, _ = run(capsys, "score", model, "--history", history, "--from",
                           "2021-06-13 00:00:00", "--to", "2021-06-14 00:00:00", "-o", local_csv)
    assert status == 0
    status, zoned, _ = run(capsys, "score", model, "--history", utc, "--timezone",
                           "Asia/Kolkata", "--from", "2021-06-13 05:30", "--to",
                           "2021-06-14T05:30:00+05:30", "-o", zone_csv, "--json")
    assert status == 0
    # the same rows; the times on the zone's clock, with its offset
    local_rows = local_csv.read_text().splitlines()
    zone_rows = zone_csv.read_text().splitlines()
    assert zone_rows[0] == local_rows[0] and len(zone_rows) == len(local_rows) > 100
    for plain_row, zoned_row in zip(local_rows[1:], zone_rows[1:]):
        plain_time, plain_rest = plain_row.split(",", 1)
        zoned_time, zoned_rest = zoned_row.split(",", 1)
        assert plain_rest == zoned_rest
        assert zoned_time == times.format(times.parse(plain_time) + 19800) + "+05:30"
    found = json.loads(zoned)
    assert (found["from"], found["to"], found["times"]) == (
        "2021-06-13 05:30:00", "2021-06-14 05:30:00", "Asia/Kolkata")
    assert "times: the store's own clock (no time zone)" in plain.splitlines()[0]
    units = {p["point"]: (p["unit"], p["description"]) for p in found["points"]}
    assert units[demo.CURRENT] == ("", "")  # the UTC store holds no descriptions
    status, out, _ = run(capsys, "report", model, "--history", utc, "--timezone",
                         "Asia/Kolkata", "--from", "2021-06-13 05:30", "--to",
                         "2021-06-14 05:30", "-o", tmp_path / "page")
    assert status == 0 and "; times: Asia/Kolkata" in out.splitlines()[0]
    page = (tmp_path / "page" / "index.html").read_text(encoding="utf-8")
    assert "<h1>Scoring report: 2021-06-13 05:30:00 .. 2021-06-14 05:30:00</h1>" in page
    assert "times: Asia/Kolkata</p>" in page


def test_score_and_report_say_when_the_span_runs_past_the_data(tmp_path, capsys, scoring):
    history, _, model = scoring
    end = times.format(times.parse(demo.MONITORING[1]) + 86400 * 3)
    status, out, _ = run(capsys, "score", model, "--history", history, "--from",
                         "2021-06-20 00:00:00", "--to", end, "-o", tmp_path / "s.csv", "--json")
    assert status == 0
    found = json.loads(out)
    assert found["notice"].startswith(
        "the span asked for (2021-06-20 00:00:00 .. %s) runs past the stored data of the "
        "model's points, which is 2020-10-14 " % end)
    assert found["notice"].endswith(" (the store's own clock (no time zone))")
    units = {p["point"]: (p["unit"], p["description"]) for p in found["points"]}
    assert units[demo.CURRENT] == ("A", "Motor current")
    assert units[demo.VIBRATION] == ("", "")
    status, out, _ = run(capsys, "report", model, "--history", history, "--from",
                         "2021-06-20 00:00:00", "--to", end, "-o", tmp_path / "page")
    assert status == 0
    first = out.splitlines()[0]
    assert first.startswith("note: the span asked for") and "runs past" in first
    page = (tmp_path / "page" / "index.html").read_text(encoding="utf-8")
    assert "Note: the span asked for" in page
    row = re.search(r"<tr><td>%s</td><td>Motor current</td>(.*?)</tr>" % demo.CURRENT, page)
    assert row and row.group(1).count(" A</td>") == 4
    status, out, _ = run(capsys, "score", model, "--history", history, "--from",
                         "2021-06-20 00:00:00", "--to", "2021-06-21 00:00:00",
                         "-o", tmp_path / "s.csv")
    assert status == 0 and "note:" not in out
    assert "  %s (A) " % demo.CURRENT in out


def test_a_model_point_stored_in_another_case_is_suggested(tmp_path, capsys, scoring):
    history, _, model = scoring
    cased = str(tmp_path / "cased.sqlite")
    with HistoryStore(history, readonly=True) as local, HistoryStore(cased) as other:
        with other.writer() as writer:
            for name, point_id in local.point_ids(list(demo.POINTS)).items():
                writer.add(name.lower() if name == demo.CURRENT else name,
                           *local.read(point_id, -2 ** 62, 2 ** 62))
    status, _, err = run(capsys, "score", model, "--history", cased, "--from",
                         "2021-06-20 00:00:00", "--to", "2021-06-21 00:00:00",
                         "-o", tmp_path / "s.csv")
    assert status == 2
    # only the name in another case: the model's other points are not offered
    assert "holds no values of the model's point %s (nearest stored: %s)\n" % (
        demo.CURRENT, demo.CURRENT.lower()) in err


def test_points_missing_from_a_csv_are_not_offered_the_models_other_points(
        tmp_path, capsys, scoring):
    """A CSV that holds one of the model's points: the missing ones are told without
    that point offered as their nearest name (it is the model's own, another point)."""
    _, _, model = scoring
    export = tmp_path / "one.csv"
    export.write_text("time,%s\n2021-06-20 00:00:00,40.5\n" % demo.POINTS[0])
    status, _, err = run(capsys, "score", model, "--csv", export, "--from",
                         "2021-06-20 00:00:00", "--to", "2021-06-21 00:00:00",
                         "-o", tmp_path / "s.csv")
    assert status == 2 and len(err.splitlines()) == 1
    assert "holds no values of the model's points %s" % ", ".join(demo.POINTS[1:]) in err
    assert "nearest" not in err


@pytest.mark.parametrize("command", [
    ["score", "MODEL", "--from", "2021-06-20 0:00", "--to", "2021-06-21 00:00:00", "-o",
     "OUT"],
    ["request", "new", "--points", demo.CURRENT, "--from", "2021-06-20 0:00", "--to",
     "2021-06-21 00:00:00", "-o", "OUT"],
    ["watch", "MODEL", "--once", "--start", "2021-06-20 0:00"],
])
def test_a_bad_time_of_an_option_is_told_without_the_imports_time_format(
        tmp_path, capsys, scoring, command):
    """--from, --to and --start take the built-in time forms only: their fault does not
    point to --time-format, which reads an export's times (and says so there)."""
    history, _, model = scoring
    args = [{"MODEL": model, "OUT": str(tmp_path / "out")}.get(a, a) for a in command]
    status, _, err = run(capsys, *args, "--history", history)
    assert status == 2 and len(err.splitlines()) == 1
    assert err.rstrip().endswith("bad time text '2021-06-20 0:00': expected %s" % times.FORMS)
    export = tmp_path / "export.csv"
    export.write_text("time,P\n2021-06-20 0:00,1\n")
    status, _, err = run(capsys, "history", "import", export, "--history",
                         str(tmp_path / "new.sqlite"))
    assert status == 2 and "expected %s, or give --time-format" % times.FORMS in err


@pytest.mark.parametrize("command", ["", "   "])
def test_watch_refuses_an_empty_exec_command(tmp_path, capsys, scoring, command):
    """`--exec "$PAGER"` with the variable unset is refused, not a watcher that
    delivers to nothing."""
    history, _, model = scoring
    status, _, err = run(capsys, "watch", model, "--once", "--history", history,
                         "--exec", command)
    assert (status, err) == (2, "viro watch: --exec needs a command\n")


def test_one_value_and_one_point_are_told_in_the_singular(tmp_path, capsys, scoring):
    history, _, _ = scoring
    export = tmp_path / "one.csv"
    export.write_text("time,P\n2021-06-20 00:00:00,40.5\n")
    store = str(tmp_path / "one.sqlite")
    assert run(capsys, "history", "import", export, "--history", store)[1] == (
        "imported 1 value of 1 point from 1 file into %s\n" % store)
    request = tmp_path / "one.json"
    status, out, _ = run(capsys, "request", "new", "--points", demo.CURRENT, "--from",
                         "2021-06-01 18:48:17", "--to", "2021-06-03 14:29:40", "--history",
                         history, "-o", request)
    assert status == 0 and out.startswith("wrote %s: 1 point, 1 period, " % request)
    status, out, err = run(capsys, "train", request, "--folds", "0", "--history", history)
    assert status == 0, err
    assert out.splitlines()[0] == "trained a VIRO model of 1 point"


def test_the_demo_is_not_written_into_a_utc_store(capsys, plant):
    status, _, err = run(capsys, "history", "demo", "--history", plant, "--force")
    assert status == 2 and "keeps UTC times; the demo's times are a plant clock's" in err
    with HistoryStore(plant, readonly=True) as store:
        assert sorted(store.names()) == ["P101_FLOW", "P102_PRESS"]


def test_verbose_request_lines_escape_point_names():
    request = sample_request()
    points = request["Train_Data"]["points"].split(",")
    points[0] = "EVIL\x1b]0;owned\x07"
    request["Train_Data"]["points"] = ",".join(points)
    request["conditon"] = "[EVIL\x1b]0;owned\x07]>1"
    lines = explain.request_lines(request, "request.json")
    assert "\x1b" not in lines and "\x07" not in lines
    assert "EVIL\\x1b]0;owned\\x07" in lines


def test_score_reads_a_european_export_as_the_history(tmp_path, capsys, scoring):
    history, _, model = scoring
    first, last = times.parse("2021-06-13 00:00:00"), times.parse("2021-06-13 12:00:00")
    with HistoryStore(history, readonly=True) as store:
        ids = store.point_ids(list(demo.POINTS))
        series = {name: dict(zip(*(a.tolist() for a in store.read(i, first - 3600, last + 3600))))
                  for name, i in ids.items()}
    stamps = sorted(set().union(*series.values()))
    export = tmp_path / "export.csv"
    with open(export, "w", encoding="cp1252", newline="\r\n") as f:
        f.write("Zeit;" + ";".join(demo.POINTS) + "\n")
        for t in stamps:
            moment = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=t)
            f.write(moment.strftime("%d.%m.%Y %H:%M") + ";" + ";".join(
                repr(series[name][t]).replace(".", ",") if t in series[name] else ""
                for name in demo.POINTS) + "\n")
    span = ["--from", "2021-06-13 00:00:00", "--to", "2021-06-13 12:00:00"]
    assert run(capsys, "score", model, "--history", history, *span,
               "-o", tmp_path / "store.csv")[0] == 0
    assert run(capsys, "score", model, "--csv", export, "--decimal", ",", "--time-format",
               "%d.%m.%Y %H:%M", "--encoding", "cp1252", *span,
               "-o", tmp_path / "export.csv.scores")[0] == 0
    assert (tmp_path / "store.csv").read_bytes() == (tmp_path / "export.csv.scores").read_bytes()


def test_report_time_axes_show_the_zone(tmp_path):
    """A figure's time axis in a zone labels its ticks as an axis of the same times
    shifted onto that zone's clock does."""
    stamps = times.parse("2021-06-13 00:00:00") + 60 * np.arange(0, 36 * 60, 7)

    def labels(values, zone):
        figure = figures._figure(8, 2)
        axis = figure.subplots()
        axis.plot(figures._dates(values), np.arange(len(values)))
        figures._time_axis(axis, zone)
        figure.canvas.draw()
        return [label.get_text() for label in axis.get_xticklabels()]

    zoned = labels(stamps, zoneinfo.ZoneInfo("Asia/Kolkata"))
    assert zoned == labels(stamps + 19800, None)
    assert zoned != labels(stamps, None)


def test_a_point_figure_labels_its_axes_with_the_unit(monkeypatch):
    drawn = []
    monkeypatch.setattr(figures, "_png", lambda figure: drawn.append(figure) or b"")
    stamps = times.parse("2021-06-13 00:00:00") + 60 * np.arange(100)
    values = np.linspace(0.0, 1.0, 100)
    series = figures.PointSeries("P101_FLOW", figures._dates(stamps), values, values,
                                 values * 0, 0.1, 0.2, [], None, "m³/h")
    figures.point(series)
    assert [axis.get_ylabel() for axis in drawn[0].axes] == ["value (m³/h)",
                                                             "residual (m³/h)"]
    assert drawn[0].axes[0].get_title().splitlines()[0] == "P101_FLOW"


def test_a_requests_warnings_are_printed_with_names_escaped(capsys):
    job = types.SimpleNamespace(source="r.json")
    train_command._tell(job, ["warning: `Train_Data.points` names EVIL\x1b[2J more than once"],
                        several=True)
    assert capsys.readouterr().err == ("viro train: r.json: warning: `Train_Data.points` "
                                       "names EVIL\\x1b[2J more than once\n")
