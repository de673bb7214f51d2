"""`viro watch`: rows fed to the store in pieces score as one `viro score` of the
stretch; episodes opened once and closed across a SIGKILL; every event delivered once
per Idempotency-Key, in order per episode, after a target that fails for a while; one
watcher per model and store; Ctrl-C and SIGTERM; `viro score --fail-on`."""
import csv
import http.server
import json
import os
import re
import shlex
import signal
import sqlite3
import sys
import threading
import time

import numpy as np
import pytest

from viro.cli import watch as watch_command
from helpers import (demo_at, feed, free_port, reaped, run_viro, viro_process,
                     watched_demo_model)
from viro.history import clock, demo, times
from viro.history.store import HistoryStore
from viro.monitoring import scoring
from viro.monitoring.watch import lease, rows, state
from viro.monitoring.watch.cycle import Watcher, event_line
from viro.monitoring.watch.delivery import Exec, Notify

# The bias on a winding (hours 76..88 of the monitoring stretch) with some healthy
# hours on each side.
FIRST_HOUR, LAST_HOUR = 72.0, 92.0


@pytest.fixture(scope="module")
def trained(tmp_path_factory):
    """(model path, Model, the monitoring stretch {point: (times, values)})."""
    return watched_demo_model(tmp_path_factory.mktemp("watch"))


@pytest.fixture(scope="module")
def validated(tmp_path_factory):
    """The same with the validation of three fold models: the suspect is then a vote
    over flagged rows, and points may form ambiguity groups."""
    return watched_demo_model(tmp_path_factory.mktemp("watch-folds"), fold_count=3)


def watcher(store_path, loaded, **options):
    return Watcher(store_path, {"demo": loaded}, start=demo_at(FIRST_HOUR),
                   out=open(os.devnull, "w"), err=open(os.devnull, "w"), **options)


def scored_csv(store_path, path, first, last, out):
    done = run_viro("score", path, "--history", store_path, "--from", times.format(first),
                    "--to", times.format(last), "-o", out)
    assert done.returncode == 0, done.stderr
    with open(out, newline="") as f:
        return list(csv.DictReader(f))


BIAS_CUTS = [FIRST_HOUR + 0.5, 72.6, 72.62, 73.0, 77.1, 77.15, 80.0, 86.33, LAST_HOUR]


@pytest.mark.parametrize("models, cuts, point, fault", [
    # uneven pieces: a single row, some rows, several hours, ending off the grid
    ("trained", BIAS_CUTS, demo.WINDINGS[0], (76, 88)),
    ("validated", BIAS_CUTS, demo.WINDINGS[0], (76, 88)),
    # a growing drift: its suspects vary, and the vote over flagged rows spans pieces
    ("validated", list(np.arange(96.5, 128, 0.37)), demo.BEARING, (100, 124)),
])
def test_pieces_fed_while_watching_score_as_one_viro_score(models, cuts, point, fault,
                                                          request, tmp_path, monkeypatch):
    path, loaded, history = request.getfixturevalue(models)
    store = str(tmp_path / "history.sqlite")
    seen = []
    score_new = rows.score_new
    monkeypatch.setattr(rows, "score_new", lambda *a: _kept(seen, score_new(*a)))
    start = cuts[0] - 0.5
    feed(store, history, demo_at(start - 2), demo_at(cuts[0]))
    pieces = Watcher(store, {"demo": loaded}, start=demo_at(start), out=open(os.devnull, "w"),
                     err=open(os.devnull, "w"))
    events = pieces.cycle()
    for first, last in zip(cuts, cuts[1:]):
        feed(store, history, demo_at(first), demo_at(last))
        events += pieces.cycle()
    got = _joined(seen)
    assert len(seen) > len(cuts) // 2  # the stretch did come in pieces
    assert np.all(np.diff(got["times"]) == loaded.sampling_period_seconds)  # no row twice

    table = scored_csv(store, path, demo_at(start), int(got["times"][-1]),
                       str(tmp_path / "once.csv"))
    assert [times.parse(row["time"]) for row in table] == got["times"].tolist()
    assert [row["verdict"] for row in table] == [scoring.VERDICTS[v] for v in got["verdict"]]
    assert [row["suspect"] for row in table] == [
        loaded.points[s] if s >= 0 else "" for s in got["suspect"]]
    for j, name in enumerate(loaded.points):
        assert [row[name + ":state"] for row in table] == [
            scoring.STATES[s] for s in got["state"][:, j]], name
        np.testing.assert_allclose(
            [float(row[name + ":estimate"] or "nan") for row in table],
            got["estimate"][:, j], atol=1e-6, equal_nan=True)

    # the fault opens a sensor episode naming its point, closed or open at the end
    named = [e for e in events if e["kind"] == "sensor" and point in e["group"]]
    opened = [e for e in named if e["event"] == "opened"]
    assert opened and demo_at(fault[0]) <= times.parse(opened[0]["start"]) <= demo_at(fault[1])
    for found in opened:
        assert [e["event"] for e in events if e["id"] == found["id"]] in (
            ["opened"], ["opened", "closed"])

    # one watcher given the whole stretch at once raises the same events
    whole = str(tmp_path / "whole.sqlite")
    feed(whole, history, demo_at(start - 2), demo_at(cuts[-1]))
    assert Watcher(whole, {"demo": loaded}, start=demo_at(start), out=open(os.devnull, "w"),
                   err=open(os.devnull, "w")).cycle() == events


def _kept(seen, new):
    if new is not None:
        seen.append(new)
    return new


def _joined(pieces):
    return {field: np.concatenate([getattr(piece, field) for piece in pieces])
            for field in ("times", "verdict", "suspect", "state", "estimate")}


def test_the_state_shows_the_last_row_and_the_open_episodes_and_takes_an_ack(
        trained, tmp_path):
    _, loaded, history = trained
    store = str(tmp_path / "history.sqlite")
    feed(store, history, demo_at(FIRST_HOUR - 2), demo_at(80))   # into the bias
    watching = watcher(store, loaded)
    watching.cycle()
    shown = state.current(watching.connection)["models"]
    assert [entry["name"] for entry in shown] == ["demo"]
    entry = shown[0]
    last = times.parse(entry["last_scored"])
    assert demo_at(80) - 2 * loaded.sampling_period_seconds < last < demo_at(80)
    assert [p["name"] for p in entry["points"]] == list(loaded.points)
    bearing = entry["points"][loaded.points.index(demo.BEARING)]
    stamps, values = history[demo.BEARING]
    assert bearing["value"] == pytest.approx(np.interp(last, stamps, values))
    assert bearing["residual"] == pytest.approx(bearing["value"] - bearing["estimate"])
    sensor = [e for e in entry["open"] if e["kind"] == "sensor"]
    assert [e["point"] for e in sensor] == [demo.WINDINGS[0]]
    assert sensor[0]["end"] is None and sensor[0]["acknowledged"] is None
    assert sensor[0]["fault"] == pytest.approx(5.0, abs=2.0)  # the bias is +5

    assert state.acknowledge(watching.connection, sensor[0]["id"], "2021-06-13 12:00:00")
    assert not state.acknowledge(watching.connection, "no-such-episode", "2021-06-13 12:00:00")
    again = state.current(state.connect(store))["models"][0]["open"]
    assert [e["acknowledged"] for e in again if e["id"] == sensor[0]["id"]] == [
        "2021-06-13 12:00:00"]


class Receiver:
    """A notify target on 127.0.0.1 answering ``failing`` first POSTs with 503, then
    200; records (Idempotency-Key, event, status). Stops by itself after a minute."""

    def __init__(self, failing):
        self.failing = failing
        self.got = []
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                status = 503 if len(receiver.got) < receiver.failing else 200
                receiver.got.append((self.headers["Idempotency-Key"], body, status))
                self.send_response(status)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.HTTPServer(("127.0.0.1", free_port()), Handler)
        self.url = "http://127.0.0.1:%d/events" % self.server.server_port
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.timer = threading.Timer(60, self.server.shutdown)

    def __enter__(self):
        self.thread.start()
        self.timer.start()
        return self

    def __exit__(self, *exc):
        self.timer.cancel()
        self.server.shutdown()
        self.server.server_close()


def delivered_once_in_order(keys, events):
    """Checks keys (in the order taken) against the events raised: each event's
    Idempotency-Key once, and per episode its opening before its closing."""
    assert sorted(keys) == sorted("%s:%s" % (e["id"], e["event"]) for e in events)
    for found in events:
        if found["event"] == "closed":
            assert keys.index(found["id"] + ":opened") < keys.index(found["id"] + ":closed")


def test_a_target_answering_503_for_a_while_gets_every_event_once_in_order(
        trained, tmp_path):
    _, loaded, history = trained
    store = str(tmp_path / "history.sqlite")
    feed(store, history, demo_at(FIRST_HOUR - 2), demo_at(LAST_HOUR))
    err = tmp_path / "err.txt"
    with Receiver(failing=5) as receiver, open(err, "w") as lines:
        watching = Watcher(store, {"demo": loaded}, start=demo_at(FIRST_HOUR),
                           targets=[Notify(receiver.url)], first_wait=0.02,
                           out=open(os.devnull, "w"), err=lines)
        events = watching.cycle()
        assert len(events) >= 2
        deadline = time.monotonic() + 30  # guards a hang only
        while watching.next_due() is not None and time.monotonic() < deadline:
            watching.deliver()
            time.sleep(0.01)
    assert watching.next_due() is None
    failed = [key for key, _, status in receiver.got if status == 503]
    assert len(failed) == 5
    said = err.read_text().splitlines()
    assert len(said) == 5 and all(
        line.startswith("viro watch: notify %s not delivered to %s: HTTP 503 "
                        % (key, receiver.url)) for key, line in zip(failed, said))
    taken = [(key, body) for key, body, status in receiver.got if status == 200]
    delivered_once_in_order([key for key, _ in taken], events)
    for key, body in taken:
        assert key == "%s:%s" % (body["id"], body["event"])
        assert set(body) == {"id", "event", "model", "kind", "point", "group", "start", "end",
                             "fault", "corrected", "time"}
        assert body["model"] == "demo" and (body["end"] is None) == (body["event"] == "opened")
        for field in ("start", "time"):
            times.parse(body[field])  # YYYY-MM-DD HH:MM:SS


@pytest.mark.parametrize("target, reason", [
    (lambda: Exec(shlex.join([sys.executable, "-c", "import sys; sys.exit(4)"])),
     "exit status 4"),
    (lambda: Exec(shlex.join([sys.executable, "-c", "import sys; sys.exit('no room')"])),
     "exit status 1: no room"),
    (lambda: Exec(os.path.join("no", "such", "command")), "cannot run no/such/command"),
    (lambda: Notify("http://127.0.0.1:%d/events" % free_port()), "Connection refused"),
])
def test_a_target_that_fails_keeps_the_event_and_says_why_in_a_line(
        trained, tmp_path, target, reason):
    _, loaded, history = trained
    store = str(tmp_path / "history.sqlite")
    feed(store, history, demo_at(FIRST_HOUR - 2), demo_at(80))
    lines = tmp_path / "err.txt"
    target = target()
    with open(lines, "w") as err:
        watching = Watcher(store, {"demo": loaded}, start=demo_at(FIRST_HOUR), targets=[target],
                           out=open(os.devnull, "w"), err=err)
        events = watching.cycle()
        watching.deliver()
    said = lines.read_text().splitlines()
    episodes = {e["id"] for e in events}
    assert len(said) == len(episodes)  # the first event of each episode tried, once
    assert all(reason in line and "next try in 5 s" in line for line in said)
    waiting = watching.connection.execute("SELECT COUNT(*) FROM watch_outbox").fetchone()[0]
    assert waiting == len(events)


def test_a_command_target_gets_each_event_on_its_standard_input(trained, tmp_path):
    _, loaded, history = trained
    store = str(tmp_path / "history.sqlite")
    feed(store, history, demo_at(FIRST_HOUR - 2), demo_at(LAST_HOUR))
    taken = tmp_path / "taken.jsonl"
    script = "import sys; open(sys.argv[1], 'a').write(sys.stdin.read() + '\\n')"
    target = Exec("%s -c %s %s" % (sys.executable, json.dumps(script), taken))
    watching = watcher(store, loaded, targets=[target])
    events = watching.cycle()
    assert watching.deliver() == len(events) and watching.next_due() is None
    got = [json.loads(line) for line in taken.read_text().splitlines()]
    delivered_once_in_order(["%s:%s" % (e["id"], e["event"]) for e in got], events)
    assert sorted(got, key=json.dumps) == sorted(events, key=json.dumps)


def test_events_of_several_episodes_reach_a_target_in_the_order_raised(trained, tmp_path):
    """A cycle that catches up over several faults raises the events of several
    episodes; a target gets them in that order (each episode's closing before the next
    one's opening), not every opening first."""
    _, loaded, history = trained
    store = str(tmp_path / "history.sqlite")
    feed(store, history, demo_at(FIRST_HOUR - 2), demo_at(160))
    taken = tmp_path / "taken.jsonl"
    script = "import sys; open(sys.argv[1], 'a').write(sys.stdin.read() + '\\n')"
    watching = watcher(store, loaded, targets=[
        Exec("%s -c %s %s" % (sys.executable, json.dumps(script), taken))])
    events = watching.cycle()
    assert len({e["id"] for e in events if e["event"] == "closed"}) >= 3
    assert watching.deliver() == len(events) and watching.next_due() is None
    assert [json.loads(line) for line in taken.read_text().splitlines()] == events


def watch_process(store, path, *options):
    return viro_process("watch", path, "--history", store, *options)


def test_a_watcher_killed_mid_episode_resumes_without_opening_twice_or_losing_events(
        trained, tmp_path):
    path, loaded, history = trained
    store = str(tmp_path / "history.sqlite")
    taken = tmp_path / "taken.jsonl"
    script = "import sys; open(sys.argv[1], 'a').write(sys.stdin.read() + '\\n')"
    target = "%s -c %s %s" % (sys.executable, json.dumps(script), taken)
    feed(store, history, demo_at(FIRST_HOUR - 2), demo_at(79))   # the bias has begun
    options = ["--start", times.format(demo_at(FIRST_HOUR)), "--exec", target]
    first = watch_process(store, path, "--every", "0.05", *options)
    with reaped(first):
        told = ""
        while " opened sensor " not in told and first.poll() is None:
            told += first.stdout.readline()   # the winding's episode is open ...
        for hour in np.arange(79, 85, 0.5):   # ... and data goes on arriving
            feed(store, history, demo_at(hour), demo_at(hour + 0.5))
        first.send_signal(signal.SIGKILL)
        told += first.stdout.read()   # what it told before the kill
        first.wait(timeout=60)
    assert " opened sensor " in told, first.stderr.read()
    feed(store, history, demo_at(85), demo_at(LAST_HOUR))   # the bias ends at hour 88
    # the lease went with the process: a new watcher takes over at once
    second = watch_process(store, path, "--once", *options)
    told_again, err = second.communicate(timeout=120)
    assert second.returncode == 0, err
    assert " closed sensor " in told_again

    whole = str(tmp_path / "whole.sqlite")
    feed(whole, history, demo_at(FIRST_HOUR - 2), demo_at(LAST_HOUR))
    expected = watcher(whole, loaded).cycle()
    lines = [line for line in (told + told_again).splitlines() if line]
    assert sorted(lines) == sorted(set(lines))          # nothing told twice
    # (a kill between a write and its line may leave a line untold, never an event)
    assert set(lines) <= {event_line(e) for e in expected} and len(lines) >= 2
    keys = ["%s:%s" % (e["id"], e["event"]) for e in map(
        json.loads, taken.read_text().splitlines())]
    # one sent just before the kill may be sent again, with its key
    delivered_once_in_order(list(dict.fromkeys(keys)), expected)
    opened = state.connect(store).execute(
        "SELECT COUNT(*) FROM watch_episode").fetchone()[0]
    assert opened == len({e["id"] for e in expected})


def test_a_second_watcher_of_a_model_on_a_store_is_refused_in_one_line(trained, tmp_path):
    path, _, history = trained
    store = str(tmp_path / "history.sqlite")
    feed(store, history, demo_at(FIRST_HOUR - 2), demo_at(FIRST_HOUR))
    with lease.take(store, "demo"):
        done = run_viro("watch", path, "--history", store, "--once")
        assert done.returncode == 2
        assert done.stderr.splitlines() == [
            "viro watch: the model demo is watched already on %s, by pid %d on %s"
            % (store, os.getpid(), os.uname().nodename)]
    assert run_viro("watch", path, "--history", store, "--once").returncode == 0


@pytest.mark.parametrize("number, status, said", [
    (signal.SIGTERM, 0, "viro watch: stopped"),
    (signal.SIGINT, 130, "viro watch: interrupted"),
])
def test_sigterm_and_ctrl_c_end_a_waiting_watcher_at_once(trained, tmp_path, number, status,
                                                          said):
    path, _, history = trained
    store = str(tmp_path / "history.sqlite")
    feed(store, history, demo_at(FIRST_HOUR - 2), demo_at(FIRST_HOUR))
    running = watch_process(store, path, "--every", "3600")
    with reaped(running):
        deadline = time.monotonic() + 60   # guards a hang only
        while time.monotonic() < deadline and running.poll() is None and not _cycled(store):
            time.sleep(0.05)
        running.send_signal(number)
        _, err = running.communicate(timeout=10)
    # the line at start says it is at work (it is quiet until an episode opens)
    assert running.returncode == status and err.splitlines() == [
        "viro watch: watching demo in %s, a cycle every 3600 s; Ctrl-C ends it" % store, said]


def _cycled(store):
    try:
        return state.connect(store).execute(
            "SELECT cycle_at FROM watch_model").fetchone() is not None
    except Exception:
        return False


@pytest.mark.parametrize("first, last, fail_on, status", [
    (FIRST_HOUR, 75.0, "sensor", 0),     # healthy hours
    (FIRST_HOUR, 75.0, "alarm", 0),
    (76.0, 88.0, "sensor", 3),           # the bias on a winding
    (76.0, 88.0, "alarm", 3),
    (76.0, 88.0, "warn", 3),
    (220.0, 232.0, "process", 3),        # the overload
])
def test_viro_score_fail_on_exits_3_when_the_span_holds_such_a_row(trained, tmp_path, first,
                                                                    last, fail_on, status):
    path, _, history = trained
    store = str(tmp_path / "history.sqlite")
    feed(store, history, demo_at(first - 2), demo_at(last + 1))
    out = tmp_path / "scores.csv"
    done = run_viro("score", path, "--history", store, "--from", times.format(demo_at(first)),
                    "--to", times.format(demo_at(last)), "-o", out, "--fail-on", fail_on)
    assert done.returncode == status, done.stderr
    assert out.exists()  # the scores are written either way
    assert (("--fail-on %s" % fail_on) in done.stderr) == (status == 3)


def test_a_store_held_by_an_import_is_one_line_and_the_next_cycle_goes_on(
        trained, tmp_path):
    _, loaded, history = trained
    store = str(tmp_path / "history.sqlite")
    feed(store, history, demo_at(FIRST_HOUR - 2), demo_at(80))
    err = tmp_path / "err.txt"
    with open(err, "w") as lines:
        watching = Watcher(store, {"demo": loaded}, start=demo_at(FIRST_HOUR),
                           out=open(os.devnull, "w"), err=lines)
        watching.connection.execute("PRAGMA busy_timeout = 50")  # instead of 10 s
        importing = sqlite3.connect(store, isolation_level=None)
        importing.execute("BEGIN IMMEDIATE")   # as an import holds the store
        try:
            assert watch_command.run(watching, 60, once=True) == 1
        finally:
            importing.execute("ROLLBACK")
            importing.close()
    said = err.read_text().splitlines()
    assert said == ["viro watch: the cycle could not read or write the store (database is "
                    "locked); the next cycle tries again"]
    assert state.model_row(watching.connection, "demo") is None  # nothing half-written
    assert watch_command.run(watching, 60, once=True) == 0
    assert state.model_row(watching.connection, "demo")["last_scored"] is not None


def test_a_model_with_state_resumes_from_it_whatever_start_says(trained, tmp_path):
    path, loaded, history = trained
    store = str(tmp_path / "history.sqlite")
    feed(store, history, demo_at(FIRST_HOUR - 2), demo_at(78))
    first = run_viro("watch", path, "--history", store, "--once",
                     "--start", times.format(demo_at(FIRST_HOUR)))
    assert first.returncode == 0, first.stderr
    scored = state.model_row(state.connect(store), "demo")
    feed(store, history, demo_at(78), demo_at(LAST_HOUR))
    again = run_viro("watch", path, "--history", store, "--once",
                     "--start", times.format(demo_at(FIRST_HOUR - 1)))
    assert again.returncode == 0, again.stderr
    resumed = state.model_row(state.connect(store), "demo")
    assert resumed["anchor"] == scored["anchor"] == demo_at(FIRST_HOUR)
    assert resumed["last_scored"] > scored["last_scored"]
    told = (first.stdout + again.stdout).splitlines()
    assert sorted(told) == sorted(set(told)) and any(" closed sensor " in line
                                                     for line in again.stdout.splitlines())
    # a model watched for the first time without --start begins after the stored data
    later = str(tmp_path / "later.sqlite")
    feed(later, history, demo_at(FIRST_HOUR - 2), demo_at(FIRST_HOUR))
    assert run_viro("watch", path, "--history", later, "--once").returncode == 0
    begun = state.model_row(state.connect(later), "demo")
    # (the last value stored is a minute before FIRST_HOUR, the next row of the grid
    # of 5 minutes is at it)
    assert begun["last_scored"] is None and begun["anchor"] == demo_at(FIRST_HOUR)


@pytest.mark.parametrize("start, said", [
    ("yesterday", "viro watch: --start: "),
    ("2021-01-04 00:00:00+01:00", "viro watch: --start 2021-01-04 00:00:00+01:00: a time "
                                  "with an offset needs a store in UTC"),
])
def test_a_start_that_cannot_be_read_is_one_line_before_any_cycle(trained, tmp_path, start,
                                                                  said):
    path, _, history = trained
    store = str(tmp_path / "history.sqlite")
    feed(store, history, demo_at(FIRST_HOUR - 2), demo_at(FIRST_HOUR))
    refused = run_viro("watch", path, "--history", store, "--once", "--start", start)
    assert (refused.returncode, refused.stdout) == (2, "")
    assert len(refused.stderr.splitlines()) == 1 and refused.stderr.startswith(said)
    assert not _cycled(store)


def test_a_watch_in_a_zone_reads_start_and_shows_its_lines_on_that_clock(trained, tmp_path):
    path, _, history = trained
    local, utc = str(tmp_path / "local.sqlite"), str(tmp_path / "utc.sqlite")
    feed(local, history, demo_at(FIRST_HOUR - 2), demo_at(LAST_HOUR))
    with HistoryStore(utc) as store, store.writer() as writer:  # the same values, in UTC
        writer.time_base = clock.UTC
        for name, (stamps, values) in history.items():
            keep = (stamps >= demo_at(FIRST_HOUR - 2)) & (stamps < demo_at(LAST_HOUR))
            writer.add(name, stamps[keep], values[keep])
    plain = run_viro("watch", path, "--history", local, "--once",
                     "--start", times.format(demo_at(FIRST_HOUR)))
    zoned = run_viro("watch", path, "--history", utc, "--once", "--timezone", "Asia/Kolkata",
                     "--start", times.format(demo_at(FIRST_HOUR) + 5 * 3600 + 1800))
    assert plain.returncode == zoned.returncode == 0, zoned.stderr
    assert "times shown in Asia/Kolkata" in zoned.stderr
    lines = plain.stdout.splitlines()
    assert any(" closed sensor " in line for line in lines)
    shifted = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(?:\+05:30)?")
    assert [shifted.sub(lambda m: times.format(times.parse(m.group()[:19]) - 5 * 3600 - 1800),
                        line) for line in zoned.stdout.splitlines()] == lines
    refused = run_viro("watch", path, "--history", local, "--once", "--timezone", "UTC")
    assert refused.returncode == 2 and "--timezone needs a store in UTC" in refused.stderr
