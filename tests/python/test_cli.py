"""The viro command: its arguments, refusals and exit statuses, training the sample
request end to end on the demo history and against a running service, the history and
request commands and every --help, run in this process through viro.cli.main; a fresh
interpreter only where the process matters (a closed pipe, `serve` on its port)."""
import json
import os
import signal
import socket
import subprocess
import sys
import urllib.parse

import pytest
import requests
from threadpoolctl import threadpool_info

from helpers import (ROOT, free_port, reaped, run_viro, sample_request, viro_command,
                     viro_process, with_defaults)
from viro import tokens
from viro.cli import common, history as history_commands
from viro.errors import ExitStatus, ViroError
from viro.history import clock, csvimport, demo, pointinfo, store, times
from viro.monitoring import model, observations
from viro.service import server
from viro.training import checks, fleet, trainer
from viro.service import PATH
from viro.service.server import EmbeddedService


def test_exit_statuses_keep_their_numbers():
    # scripts and the shell read these numbers; 3 is a scoring that found what it was
    # told to fail on
    assert {status.name: int(status) for status in ExitStatus} == {
        "SUCCESS": 0, "FAILED": 1, "REFUSED": 2, "FOUND": 3, "INTERRUPTED": 130,
        "CLOSED_PIPE": 141}


@pytest.mark.parametrize("error, status", [
    (csvimport.CsvError, ExitStatus.REFUSED), (store.StoreError, ExitStatus.REFUSED),
    (times.TimeTextError, ExitStatus.REFUSED), (clock.ClockError, ExitStatus.REFUSED),
    (pointinfo.PointInfoError, ExitStatus.REFUSED), (tokens.TokenFileError, ExitStatus.REFUSED),
    (model.ModelFileError, ExitStatus.REFUSED), (observations.DataError, ExitStatus.REFUSED),
    (checks.RequestError, ExitStatus.REFUSED), (fleet.FleetError, ExitStatus.REFUSED),
    (trainer.TrainerUnavailable, ExitStatus.REFUSED), (common.CommandError, ExitStatus.REFUSED),
    (server.ServiceEnded, ExitStatus.FAILED),
])
def test_a_package_s_fault_ends_any_command_with_its_status(monkeypatch, error, status):
    def fails(args):
        raise error.__new__(error, "the reason")  # whatever its own __init__ takes

    monkeypatch.setattr(history_commands, "command_info", fails)
    done = run_viro("history", "info")
    assert issubclass(error, ViroError) and error.status == status
    assert (done.returncode, done.stdout, done.stderr) == (status, "",
                                                           "viro history: the reason\n")


def test_a_command_runs_numpy_s_products_on_one_blas_thread(monkeypatch):
    def blas_threads():
        return [pool["num_threads"] for pool in threadpool_info()
                if pool["user_api"] == "blas"]

    before, seen = blas_threads(), []

    def records(args):
        seen.append(blas_threads())
        return ExitStatus.SUCCESS

    monkeypatch.setattr(history_commands, "command_info", records)
    assert run_viro("history", "info").returncode == 0
    assert before and seen == [[1] * len(before)]
    assert blas_threads() == before


def test_history_demo_writes_the_demo_history(tmp_path):
    done = run_viro("history", "demo", "--history", tmp_path / "h.sqlite")
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("wrote the demo history (6 points, ")


def test_the_shipped_sample_request_is_the_sample_request():
    with open(demo.SAMPLE_REQUEST, encoding="utf-8") as f:
        assert json.load(f) == sample_request()


def model_document(path):
    """The final document a model file written by `viro train` holds."""
    with open(path, encoding="utf-8") as f:
        stored = json.load(f)
    assert stored["format"] == "viro-model"
    return json.loads(stored["document"])


def service_counts(address, points, periods):
    """What the service answers to the trainer's query for these points and periods."""
    values = [str([{"ItemName": p, "ClearDeadZone": "true"} for p in points]),
              str([{"StartingTime": a, "TerminalTime": b} for a, b in periods]),
              "1==1 and ([QZ7_40MAG20CE102]>20)", "300000"]
    quoted = [urllib.parse.quote(v, safe="") for v in values]
    answer = requests.get("http://%s%s?ItemsInfo=%s&SamplingTimePeriods=%s&Constraint=%s"
                          "&SamplingPeriod=%s&DCount=5" % (address, PATH, *quoted),
                          timeout=60).json()
    return answer["BeforeCleanSamNum"], answer["AfterCleanSamNum"]


def test_train_the_sample_request_on_the_demo_history(demo_history, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    done = run_viro("train", "--sample", "--history", demo_history)
    assert done.returncode == 0, done.stderr
    with EmbeddedService(demo_history) as service:
        before, after = service_counts(service.address, demo.POINTS, demo.PERIODS)
    # 5-minute grids over the three periods
    assert before == 993 + 2606 + 525
    assert 300 <= after <= 2000
    final = model_document(tmp_path / "sample_request.model.json")
    assert list(final)[-3:] == ["BeforeCleanSamNum", "AfterCleanSamNum", "CleanOrNot"]
    assert final["CleanOrNot"] is True
    assert (final["BeforeCleanSamNum"], final["AfterCleanSamNum"]) == (before, after)
    info = final["Model_info"]
    assert len(info["r2"]) == len(info["QCUL_95_line"]) == 6
    assert 2 <= info["count"] <= 300000
    out = done.stdout
    assert "samples     %d before cleaning, %d after" % (before, after) in out
    assert "epochs run  %d" % info["count"] in out
    for name in demo.POINTS:
        assert name in out
    assert "training ..." not in done.stderr  # the clock shows only on a terminal


def test_train_against_a_running_service(demo_history, tmp_path):
    request = sample_request()
    request["Train_Data"]["time"] = ",".join(demo.PERIODS[2])
    path = tmp_path / "june.json"
    path.write_text(json.dumps(request))
    with EmbeddedService(demo_history) as service:
        done = run_viro("train", path, "--service", service.address)
        counts = service.last_cleaned.before, service.last_cleaned.after
    assert done.returncode == 0, done.stderr
    final = model_document(tmp_path / "june.model.json")
    assert final["CleanOrNot"] is True
    assert (final["BeforeCleanSamNum"], final["AfterCleanSamNum"]) == counts


def test_a_failed_run_exits_1_and_shows_its_traceback_with_verbose(demo_history, tmp_path):
    request = sample_request()
    request["Train_Data"].update(points="QZ7_40MAG20CE102,NOPE", dead="1,1", limit="0,0",
                                 uplow="null,null;null,null")
    path = tmp_path / "bad.json"
    path.write_text(json.dumps(request))
    done = run_viro("train", path, "--history", demo_history, "-v")
    assert done.returncode == ExitStatus.FAILED
    assert "Traceback (most recent call last):" in done.stderr
    assert "viro train: the cleaning service refused the query: unknown point: 'NOPE'" \
        in done.stderr
    assert not (tmp_path / "bad.model.json").exists()


@pytest.mark.parametrize("args, message", [
    (["train", "--sample", "--history", "/nonexistent/h.sqlite"], "no history store at"),
    (["train", "/nonexistent/request.json"], "cannot read the request"),
    (["train"], "name training requests, or give --sample"),
    (["train", "--sample", "a.json"], "name training requests, or give --sample"),
    (["train", "--sample", "--service", "nowhere"], "--service takes HOST:PORT"),
    (["train", "--sample", "--jobs", "0"], "--jobs takes a number of at least 1, not 0"),
    (["serve", "--history", "/nonexistent/h.sqlite"], "no history store at"),
    (["history", "info", "--history", "/nonexistent/h.sqlite"], "no history store at"),
    # the way to make one is told wherever a store is missing
    *([[command, "x.model.json", "--from", "2021-06-10", "--to", "2021-06-11", "--history",
        "/nonexistent/h.sqlite", "-o", "out"], "no history store at /nonexistent/h.sqlite; "
                                               "make one with `viro history demo`"]
      for command in ("score", "report")),
    (["history", "import", "/nonexistent/a.csv", "--history", "/nonexistent/h.sqlite"],
     "/nonexistent/a.csv: no such file; the history store is unchanged"),
])
def test_setup_faults_exit_2_with_one_line(args, message):
    done = run_viro(*args)
    assert done.returncode == ExitStatus.REFUSED
    *warnings, line = done.stderr.strip().splitlines()  # the sample request is warned of
    assert all(w.startswith("viro train: warning: ") for w in warnings), warnings
    assert line.startswith("viro %s: " % args[0]) and message in line, line
    assert done.stdout == ""


@pytest.mark.parametrize("args, message", [
    ([], "the following arguments are required: COMMAND"),
    (["fly"], "invalid choice: 'fly'"),
    (["history"], "the following arguments are required: ACTION"),
    (["score", "m.json", "-o", "x.csv"], "the following arguments are required: --from, --to"),
    (["train", "--jobs", "two"], "argument -j/--jobs: invalid int value: 'two'"),
    (["request", "new", "--points", "A", "--from", "x", "--to", "y", "-o", "r.json",
      "--period", "0"], "argument --period: at least 1 millisecond, not 0"),
    (["history", "import", "a.csv", "--layout", "tall"], "argument --layout: invalid choice"),
])
def test_usage_errors_exit_2_with_the_usage(args, message):
    done = run_viro(*args)
    assert done.returncode == ExitStatus.REFUSED
    assert done.stderr.startswith("usage: viro") and message in done.stderr


def test_history_import_and_info(tmp_path):
    store = str(tmp_path / "h.sqlite")
    good = tmp_path / "good.csv"
    good.write_text("time,P,Q\n2021-03-01 00:00:00,1,2\n2021-03-01 00:01:00,3,\n")
    done = run_viro("history", "import", good, "--history", store)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "imported 3 values of 2 points from 1 file into %s" % store
    bad = tmp_path / "bad.csv"
    bad.write_text("time,P\n2021-03-01 00:02:00,1\n2021-03-01 00:03:00,x\n")
    done = run_viro("history", "import", bad, "--history", store)
    # a bad file is refused as `viro score --csv` refuses it
    assert done.returncode == ExitStatus.REFUSED
    assert done.stderr.strip().splitlines() == [
        "viro history: %s:3: 'x' is not a number; the history store is unchanged" % bad]
    done = run_viro("history", "info", "--history", store)
    assert done.stdout.splitlines() == [
        store + ": 2 points, times: the store's own clock (no time zone)",
        "  P%s2 values  2021-03-01 00:00:00 .. 2021-03-01 00:01:00  longest gap 60 s after "
        "2021-03-01 00:00:00" % (" " * 39),
        "  Q%s1 values  2021-03-01 00:00:00 .. 2021-03-01 00:00:00" % (" " * 39)]


@pytest.mark.parametrize("args", [["train"], ["serve"], ["score"], ["report"],
                                  ["history", "import"], ["history", "demo"],
                                  ["history", "info"], ["request", "new"]])
def test_every_subcommand_has_help_and_takes_history(args):
    done = run_viro(*args, "--help")
    assert done.returncode == 0 and "--history FILE" in done.stdout
    assert "%%" not in done.stdout


LIBRARIES = ("matplotlib", "asyncua", "numba", "scipy", "waitress", "VIRO_Train",
             "prometheus_client")


@pytest.mark.parametrize("args, needed", [
    (["history", "demo"], set()), (["history", "info"], set()),
    (["request", "new"], set()), (["history", "follow"], {"asyncua"}),
    (["score"], set()), (["report"], {"matplotlib"}),
    (["serve"], {"waitress"}), (["train"], {"scipy", "waitress"}),
    (["watch"], {"waitress", "prometheus_client"}),
])
def test_a_command_imports_only_the_libraries_it_runs_on(args, needed):
    # a fresh interpreter: this one has imported everything; each library costs from a
    # tenth of a second (waitress) to a second (VIRO_Train with numba)
    code = ("import contextlib, io, sys\n"
            "from viro.cli import main\n"
            "with contextlib.redirect_stdout(io.StringIO()):\n"
            "    try:\n"
            "        main(%r)\n"
            "    except SystemExit:\n"
            "        pass\n"
            "print(' '.join(sorted(n for n in %r if n in sys.modules)))"
            % (args + ["--help"], LIBRARIES))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert set(done.stdout.split()) == needed


def test_help_and_a_mistyped_command_list_every_command():
    listed = run_viro("--help").stdout
    mistyped = run_viro("trian").stderr
    for name in ("train", "serve", "score", "report", "history", "request", "watch"):
        assert "    %s " % name in listed and "'%s'" % name in mistyped
    assert "'demo-server'" in run_viro("history", "fo").stderr


def test_the_cleaning_options_default_to_the_grid_settings():
    from viro.cleaning.settings import GridSettings

    defaults = GridSettings()
    for command in ("train", "serve"):
        args = common.cleaning_options().parse_args([])
        assert (args.gap_periods, args.gap_floor, args.max_cells) == (
            defaults.gap_periods, defaults.gap_floor, defaults.max_cells)
        shown = " ".join(run_viro(command, "--help").stdout.split())
        assert "(default: %g)" % defaults.gap_floor in shown
        assert "(default: %d)" % defaults.max_cells in shown


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the Linux folders")
@pytest.mark.parametrize("env, expected", [
    ({"VIRO_HISTORY": "/plant/h.sqlite", "XDG_DATA_HOME": "/data"}, "/plant/h.sqlite"),
    ({"XDG_DATA_HOME": "/data"}, "/data/viro/history.sqlite"),
    ({"XDG_DATA_HOME": ""}, "{home}/.local/share/viro/history.sqlite"),
    ({"VIRO_HISTORY": ""}, "{home}/.local/share/viro/history.sqlite"),
    ({}, "{home}/.local/share/viro/history.sqlite"),
])
def test_the_default_history_is_in_the_per_user_data_folder(monkeypatch, tmp_path, env,
                                                            expected):
    for name in ("VIRO_HISTORY", "XDG_DATA_HOME"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("HOME", str(tmp_path))
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    assert common.default_history() == expected.format(home=tmp_path)


def write_request(tmp_path, request, name="request.json"):
    path = tmp_path / name
    path.write_text(json.dumps(request))
    return str(path)


def short_period_request(**extra):
    """The sample request over its shortest period (about 300 cleaned samples), without
    the two members the trainer does not read."""
    request = sample_request()
    request["Train_Data"]["time"] = ",".join(demo.PERIODS[2])
    del request["epoch"], request["type"]
    request.update(extra)
    return request


def changed_request(change):
    request = short_period_request()
    change(request)
    return request


@pytest.mark.parametrize("change, expected", [
    (lambda r: r.update(condition=r.pop("conditon")), "`condition`: did you mean `conditon`?"),
    (lambda r: r.update(layer=[0, 0, 0]), "`layer` entry 1 is 0"),
    (lambda r: r["Train_Data"].update(points=demo.POINTS), "`Train_Data.points` is a list"),
    (lambda r: r["Train_Data"].update(interval="300000"), "`Train_Data.interval` is a text"),
    (lambda r: r["Train_Data"].update(dead="1,1"), "`Train_Data.dead` has 2 entries for 6"),
])
def test_request_problems_are_refused_before_any_query(demo_history, tmp_path, change,
                                                       expected):
    path = write_request(tmp_path, changed_request(change))
    with EmbeddedService(demo_history) as service:
        done = run_viro("train", path, "--service", service.address)
        asked = service.last_cleaned or service.last_refusal
    assert done.returncode == ExitStatus.REFUSED, done.stderr
    assert "viro train: " + expected in done.stderr
    assert "Traceback" not in done.stderr and asked is None
    assert not os.path.exists(path.replace(".json", ".model.json"))


def test_a_decimal_bound_is_warned_as_ignored(demo_history, tmp_path):
    request = short_period_request()
    request["Train_Data"].update(limit="0,0,1,0,0,0", uplow="null,null;null,null;20.5,80.5;"
                                                            "null,null;null,null;null,null")
    done = run_viro("train", write_request(tmp_path, request), "--history",
                    demo_history)
    assert done.returncode == 0, done.stderr
    assert "viro train: warning: `Train_Data.uplow` pair 3 '20.5,80.5': decimal bounds " \
           "are ignored" in done.stderr


@pytest.fixture(scope="module")
def small_history(tmp_path_factory):
    """Points a minute apart for five hours: A moves, B is stuck at 7.5 from the third
    hour on; C is constant throughout."""
    folder = tmp_path_factory.mktemp("small")
    rows = ["time,A,B,C"]
    for minute in range(300):
        stamp = "2021-03-01 %02d:%02d:00" % (minute // 60, minute % 60)
        rows.append("%s,%.3f,%s,3" % (stamp, (minute * 37 % 101) / 10.0,
                                       "7.5" if minute >= 120 else "%.2f" % (minute / 7.0)))
    (folder / "small.csv").write_text("\n".join(rows) + "\n")
    store = str(folder / "small.sqlite")
    csvimport.import_files(store, [str(folder / "small.csv")])
    return store


def small_request(points, end="04:59:00", condition="1==1", layer=(1, 1, 1)):
    count = len(points.split(","))
    return {"Train_Data": {"time": "2021-03-01 00:00:00,2021-03-01 %s" % end,
                           "points": points, "interval": 60000,
                           "dead": ",".join(["0"] * count), "limit": ",".join(["0"] * count),
                           "uplow": ";".join(["null,null"] * count)},
            "conditon": condition, "layer": list(layer)}


@pytest.mark.parametrize("request_, expected", [
    (small_request("A,C"), "C is constant (3) in all 300 samples"),
    (small_request("A,B", condition="[B]==7.5"), "B is constant (7.5) in all 180 samples"),
    # 2 points, [1, 1, 1]: 2 + 1 + 1 + 2 = 6 weights
    (small_request("A,B", end="00:04:00"), "5 samples, but a network of 2 points and "
                                           "layers [1, 1, 1] has 6 weights"),
    (small_request("A,B", end="00:00:00"), "1 sample, but"),
    (small_request("A,B", condition="[A]>100"), "0 samples, but"),
])
# a forced training normalises the constant point's column by 0 (numpy's warning)
@pytest.mark.filterwarnings("ignore:invalid value encountered in divide:RuntimeWarning")
def test_useless_trainings_are_refused_unless_forced(small_history, tmp_path, request_,
                                                      expected):
    path = write_request(tmp_path, request_)
    done = run_viro("train", path, "--history", small_history)
    assert done.returncode == ExitStatus.REFUSED, done.stderr
    lines = done.stderr.strip().splitlines()
    assert len(lines) == 1 and expected in lines[0] and "--force" in lines[0], lines
    assert not os.path.exists(path.replace(".json", ".model.json"))
    forced = run_viro("train", path, "--history", small_history, "--force")
    assert "viro train: warning (--force): " + expected in forced.stderr
    assert forced.returncode in (0, 1)  # trained, or the module's own failure


def test_no_samples_left_is_said_without_the_numpy_error(small_history, tmp_path):
    path = write_request(tmp_path, small_request("A,B", condition="[A]>100"))
    done = run_viro("train", path, "--history", small_history, "--force")
    assert done.returncode == ExitStatus.FAILED
    assert "viro train: cleaning left 0 of 300 samples" in done.stderr
    assert "zero-size array" not in done.stderr


@pytest.mark.parametrize("running", [False, True], ids=["embedded", "--service"])
def test_a_refusal_by_the_service_says_why(demo_history, tmp_path, running):
    request = short_period_request()
    request["Train_Data"].update(points="QZ7_40MAG20CE102,NOPE", dead="1,1", limit="0,0",
                                 uplow="null,null;null,null")
    path = write_request(tmp_path, request)
    if running:
        with EmbeddedService(demo_history) as service:
            done = run_viro("train", path, "--service", service.address)
    else:
        done = run_viro("train", path, "--history", demo_history)
    assert done.returncode == ExitStatus.FAILED
    assert done.stderr.strip().splitlines() == [
        "viro train: the cleaning service refused the query: unknown point: 'NOPE' (not in "
        "the history store)"]


def test_a_condition_error_points_into_the_condition_written(demo_history, tmp_path):
    condition = "[QZ7_40MAG20CE102]>20 and ? 3"
    path = write_request(tmp_path, short_period_request(conditon=condition))
    done = run_viro("train", path, "--history", demo_history)
    assert done.returncode == ExitStatus.FAILED
    assert "unexpected character '?'" in done.stderr
    assert "at character %d of `conditon`" % (condition.index("?") + 1) in done.stderr
    assert "KeyError" not in done.stderr


def test_the_service_down_is_one_short_line(tmp_path):
    address = "127.0.0.1:%d" % free_port()
    path = write_request(tmp_path, short_period_request())
    done = run_viro("train", path, "--service", address)
    assert done.returncode == ExitStatus.FAILED
    lines = done.stderr.strip().splitlines()
    assert len(lines) == 1 and len(lines[0]) < 200, lines
    assert "cannot reach the cleaning service at %s" % address in lines[0]
    assert "Connection refused" in lines[0]
    verbose = run_viro("train", path, "--service", address, "-v")
    # the query is shown once, shortened
    assert verbose.stderr.count("GetCleaningData") == 1
    assert "%5B%7B" not in verbose.stderr and "ItemsInfo=" not in verbose.stderr
    assert max(len(line) for line in verbose.stderr.splitlines()
               if line.startswith("query") or line.startswith("      ")) < 200


def test_verbose_shows_the_request_query_samples_and_epochs(demo_history, tmp_path):
    request = short_period_request(smote=True, smote_config=[
        {"LAY_CHECKED": True, "pointId": demo.CURRENT, "number": 40, "max": 60, "min": 45}])
    done = run_viro("train", write_request(tmp_path, request), "--history",
                    demo_history, "-v")
    assert done.returncode == 0, done.stderr
    assert "<class" not in done.stdout + done.stderr
    final = model_document(tmp_path / "request.model.json")
    after = final["AfterCleanSamNum"]
    # the summary counts the oversampled rows
    assert "samples     %d before cleaning, %d after, %d trained (%d oversampled)" % (
        final["BeforeCleanSamNum"], after, after + 40, 40) in done.stdout
    for expected in ("points      6: QZ7_40MAG20CT362,", "periods     1: ",
                     "interval    300000 ms (the sampling period and the epoch limit)",
                     "layer       [5, 2, 5]", "condition   [QZ7_40MAG20CE102]>20",
                     "query       http://127.0.0.1:",
                     "Constraint           1==1 and ([QZ7_40MAG20CE102]>20)\n",
                     "epochs      %d of at most 300000" % final["Model_info"]["count"]):
        assert expected in done.stderr, expected


@pytest.mark.parametrize("output, expected", [
    ("missing/model.json", "cannot write the model to {out}: no folder {tmp}/missing"),
    ("/proc/model.json", "cannot write the model to {out}: the folder /proc is not writable"),
])
def test_the_output_is_checked_before_training(demo_history, tmp_path, output, expected):
    path = write_request(tmp_path, short_period_request())
    out = os.path.join(str(tmp_path), output)
    with EmbeddedService(demo_history) as service:
        done = run_viro("train", path, "--service", service.address, "-o", out)
        asked = service.last_cleaned or service.last_refusal
    assert done.returncode == ExitStatus.REFUSED
    assert done.stderr.strip().splitlines() == [
        "viro train: " + expected.format(out=out, tmp=tmp_path)]
    assert asked is None


@pytest.mark.parametrize("output, expected", [
    ("/proc/models", "cannot write the model files to /proc/models: the folder /proc is not "
                     "writable"),
    ("{tmp}/a.json/models", "cannot write the model files to {tmp}/a.json/models: "
                            "{tmp}/a.json is not a folder"),
])
def test_a_fleet_s_folder_is_checked_before_training(demo_history, tmp_path, output,
                                                     expected):
    paths = [write_request(tmp_path, short_period_request(), name) for name in ("a.json",
                                                                                "b.json")]
    with EmbeddedService(demo_history) as service:
        done = run_viro("train", *paths, "--service", service.address, "-o",
                        output.format(tmp=tmp_path))
        asked = service.last_cleaned or service.last_refusal
    assert done.returncode == ExitStatus.REFUSED
    assert done.stderr.strip().splitlines() == ["viro train: " + expected.format(tmp=tmp_path)]
    assert asked is None


@pytest.mark.parametrize("port", ["99999", "-1", "0"])
def test_serve_refuses_a_port_that_is_not_one(demo_history, port):
    done = run_viro("serve", "--history", demo_history, "--port", port)
    assert done.returncode == ExitStatus.REFUSED
    assert done.stderr.strip().splitlines() == [
        "viro serve: --port %s is not a port: give 1 to 65535" % port]


def test_serve_refuses_a_busy_port_in_one_line(demo_history):
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        port = busy.getsockname()[1]
        # a serve that does not refuse would run until the timeout ends it
        done = viro_command("serve", "--history", demo_history, "--port", port,
                            timeout=120)
    assert done.returncode == ExitStatus.REFUSED
    lines = done.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith(
        "viro serve: cannot serve on 127.0.0.1:%d: " % port), lines


def test_serve_announces_the_port_it_listens_on(demo_history):
    port = free_port()
    server = viro_process("serve", "--history", demo_history, "--port", port, stdout=None)
    with reaped(server):  # killed if it outlives a failed check
        try:
            first = server.stderr.readline()
            assert "INFO" in first and "http://127.0.0.1:%d/" % port in first, first
            # listening by the time it says so
            answer = requests.get("http://127.0.0.1:%d/" % port, timeout=30)
            assert answer.status_code == 404
        finally:
            server.send_signal(signal.SIGINT)
            assert server.wait(timeout=30) == 0
            server.stderr.close()


def test_history_demo_refuses_a_store_with_other_points_unless_forced(tmp_path):
    store = str(tmp_path / "plant.sqlite")
    plant = tmp_path / "plant.csv"
    plant.write_text("time,P101_AMPS,P102\n2021-03-01 00:00:00,1,2\n")
    assert run_viro("history", "import", plant, "--history", store).returncode == 0
    done = run_viro("history", "demo", "--history", store)
    assert done.returncode == ExitStatus.REFUSED
    assert done.stderr.strip().splitlines() == [
        "viro history: %s holds other points than the demo's (P101_AMPS, P102); --force "
        "writes the demo points beside them" % store]
    listed = run_viro("history", "info", "--history", store)
    assert "2 points" in listed.stdout
    forced = run_viro("history", "demo", "--history", store, "--force")
    assert forced.returncode == 0, forced.stderr
    assert "8 points" in run_viro("history", "info", "--history", store).stdout
    # a store of the demo points alone is written again without asking
    alone = str(tmp_path / "demo.sqlite")
    assert run_viro("history", "demo", "--history", alone).returncode == 0
    assert run_viro("history", "demo", "--history", alone).returncode == 0


def test_a_closed_pipe_ends_quietly(demo_history):
    reader, writer = os.pipe()
    os.close(reader)  # like `| head` having read enough
    try:
        done = viro_command("history", "info", "--history", demo_history, timeout=120,
                            stdout=writer, stderr=subprocess.PIPE)
    finally:
        os.close(writer)
    assert done.stderr == ""
    assert done.returncode == ExitStatus.CLOSED_PIPE


def test_request_new_writes_a_request_that_trains(small_history, tmp_path):
    path = str(tmp_path / "new.json")
    done = run_viro("request", "new", "--history", small_history, "--points", "A,B",
                    "--from", "2021-03-01 00:00:00", "--to", "2021-03-01 04:59:00",
                    "--period", "60000", "--layer", "1,1,1", "--no-dead", "-o", path)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    assert sorted(os.listdir(tmp_path)) == ["new.json"]  # no temporary file left
    trained = run_viro("train", path, "--history", small_history)
    assert trained.returncode == 0, trained.stderr
    # no warning about the request; A and B are unrelated, so each is told it is unseen
    lines = trained.stderr.splitlines()
    assert [line.split(":")[2].strip() for line in lines] == ["A", "B"], lines
    assert all("faults will rarely alarm" in line for line in lines)
    assert "samples     300 before cleaning, 300 after" in trained.stdout


@pytest.mark.parametrize("args, message", [
    (["--points", "QZ7_40MAG20CE120"], "'QZ7_40MAG20CE120' is not in the history store; "
                                       "nearest stored: QZ7_40MAG20CE102"),
    (["--points", "A,,B"], "--points takes names separated by single commas"),
    (["--layer", "5,0,5"], "--layer takes three sizes of at least 1"),
    (["--to", "2021-06-03 14:29:40"], "give one --to for each --from (1 against 2)"),
    (["--condition", "[QZ7_40MAG20CE102]=>20"], "`=>` is not an operator"),
    (["-o", "/nonexistent/r.json"], "cannot write the request to /nonexistent/r.json: no "
                                    "folder /nonexistent"),
])
def test_request_new_refuses_what_would_not_train(demo_history, tmp_path, args, message):
    done = run_viro("request", "new", "--history", demo_history, "--from",
                    demo.PERIODS[2][0], "--to", demo.PERIODS[2][1], *with_defaults(args, {
                        "--points": demo.CURRENT, "--layer": "1,1,1", "--condition": "1==1",
                        "-o": tmp_path / "r.json"}))
    assert done.returncode == ExitStatus.REFUSED
    lines = done.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("viro request: ") and message in lines[0]
    assert not os.listdir(tmp_path)


def test_request_new_keeps_an_existing_file_unless_forced(demo_history, tmp_path):
    path = tmp_path / "r.json"
    path.write_text("mine")
    args = ["request", "new", "--history", demo_history, "--points", demo.CURRENT,
            "--from", demo.PERIODS[2][0], "--to", demo.PERIODS[2][1], "-o", path]
    done = run_viro(*args)
    assert done.returncode == ExitStatus.REFUSED
    assert done.stderr.strip() == "viro request: %s exists; --force writes over it" % path
    assert path.read_text() == "mine"
    assert run_viro(*args, "--force").returncode == 0
    assert json.loads(path.read_text())["Train_Data"]["points"] == demo.CURRENT


def test_the_docs_example_request_is_accepted_and_trains(demo_history, tmp_path):
    with open(os.path.join(ROOT, "docs", "training-requests.md"), encoding="utf-8") as f:
        page = f.read()
    section = page[page.index("## A complete example"):]
    example = section[section.index("```json\n") + 8:]
    request = json.loads(example[:example.index("```")])
    path = write_request(tmp_path, request, "example.json")
    done = run_viro("train", path, "--history", demo_history)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""  # no problem, no warning
    assert " trained (40 oversampled)" in done.stdout
