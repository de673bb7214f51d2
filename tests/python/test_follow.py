"""viro history follow against a real asyncua server on 127.0.0.1, and the demo's
stand-in OPC UA server."""
import asyncio
import datetime
import os
import signal
import threading
import time

import numpy as np
import pytest

from helpers import free_port, run_viro, viro_process
from opcua_plant import ARRAY, FOLDER, TEXT, PlantServer, node
from viro.history import clock, demo_server, follow, nodemap, times
from viro.history.store import HistoryStore, StoreError

T0 = times.parse("2024-03-29 00:00:00")  # as UTC seconds too
WAIT = 60  # seconds: a bound against a hang, not a speed claim


def write_map(path, mapping):
    path.write_text("point,node\n" + "".join("%s,%s\n" % item for item in mapping.items()))
    return path


def stored(path):
    """{point: [(time, value), ...]} of a store, {} while it cannot be read."""
    if not os.path.exists(path):
        return {}
    try:
        with HistoryStore(path, readonly=True) as store:
            ids = store.point_ids(store.names())
            return {name: list(zip(*(array.tolist() for array in store.read(
                point_id, -2 ** 62, 2 ** 62)))) for name, point_id in ids.items()}
    except StoreError:  # being made just now
        return {}


def wait_for(check, what):
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(0.05)
    raise AssertionError("no %s within %d s" % (what, WAIT))


class Follower:
    """`viro history follow` in a process of its own (signals end it), its output lines
    collected as they come."""

    def __init__(self, *args):
        self.process = viro_process("history", "follow", *args)
        self.lines = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.append(line.rstrip("\n"))

    def said(self, start):
        return [line for line in self.lines if line.startswith(start)]

    def wait_said(self, start):
        wait_for(lambda: self.said(start) or self.process.poll() is not None,
                 "line %r" % start)
        assert self.said(start), (self.lines, self.process.stderr.read())

    def end(self, number=signal.SIGTERM):
        self.process.send_signal(number)
        status = self.process.wait(timeout=WAIT)
        self._reader.join(timeout=WAIT)
        return status, self.process.stderr.read()


@pytest.fixture
def plant():
    server = PlantServer(free_port(), {"P1": (10.0, T0), "P2": (20.0, T0)}).start()
    yield server
    server.close()


def following_both(tmp_path, plant):
    """(a new store's path, a Follower of the plant's P1 and P2 into it)."""
    history = tmp_path / "live.sqlite"
    mapping = write_map(tmp_path / "map.csv", {"P1": node("P1"), "P2": node("P2")})
    return history, Follower(plant.url, "--map", mapping, "--history", history)


def test_values_arrive_with_their_source_times_across_a_restart_without_repeats(
        tmp_path, plant):
    history, follower = following_both(tmp_path, plant)
    try:
        follower.wait_said("following 2 points")
        expected = {"P1": [(T0, 10.0)], "P2": [(T0, 20.0)]}
        wait_for(lambda: stored(history) == expected, "first values")
        for name, value, seconds in (("P1", 11.0, T0 + 60),
                                     ("P1", 11.0, T0 + 120),      # the same value later
                                     ("P2", 21.5, T0 + 60.7),     # a fraction of a second
                                     ("P1", 12.0, T0 + 180)):
            plant.write(name, value, seconds)
        expected = {"P1": [(T0, 10.0), (T0 + 60, 11.0), (T0 + 120, 11.0), (T0 + 180, 12.0)],
                    "P2": [(T0, 20.0), (T0 + 60, 21.5)]}
        wait_for(lambda: stored(history) == expected, "values before the restart")

        plant.stop()
        follower.wait_said("lost the connection to %s" % plant.url)
        plant.start()  # with its last values and their times, which the follower has
        follower.wait_said("reconnected to %s" % plant.url)
        plant.write("P1", 13.0, T0 + 240)
        plant.write("P2", 22.0, T0 + 120)
        expected["P1"].append((T0 + 240, 13.0))
        expected["P2"].append((T0 + 120, 22.0))
        wait_for(lambda: stored(history) == expected, "values after the restart")
    finally:
        status, errors = follower.end()
    assert (status, errors) == (0, "")
    assert len(follower.said("lost the connection")) == len(follower.said("reconnected")) == 1
    # every value written once: the values the server sent again on reconnecting were not
    assert follower.lines[-1] == "stopped: wrote 8 values into %s" % history
    with HistoryStore(history, readonly=True) as store:
        assert store.time_base() == clock.UTC


def test_ctrl_c_ends_a_follower_interrupted_after_its_last_commit(tmp_path, plant):
    history, follower = following_both(tmp_path, plant)
    try:
        follower.wait_said("following 2 points")
        plant.write("P1", 11.0, T0 + 60)
        expected = {"P1": [(T0, 10.0), (T0 + 60, 11.0)], "P2": [(T0, 20.0)]}
        wait_for(lambda: stored(history) == expected, "the values")
    finally:
        status, errors = follower.end(signal.SIGINT)
    assert (status, errors) == (130, "")
    assert follower.lines[-1] == "stopped: wrote 3 values into %s" % history


@pytest.mark.parametrize("name, said", [
    ("MISSING", "ns=2;s=MISSING (P1) does not exist"),
    (TEXT, "ns=2;s=TEXT (P1) is not a number (it holds String)"),
    (ARRAY, "ns=2;s=ARRAY (P1) is not a number (it holds an array)"),
    (FOLDER, "ns=2;s=FOLDER (P1) is not a variable"),
])
def test_a_node_that_is_no_number_is_one_line_before_anything_is_written(
        tmp_path, plant, name, said):
    history = tmp_path / "live.sqlite"
    mapping = write_map(tmp_path / "map.csv", {"P1": node(name), "P2": node("P2")})
    ran = run_viro("history", "follow", plant.url, "--map", mapping, "--history", history)
    assert (ran.returncode, ran.stdout) == (2, "")
    assert ran.stderr == "viro history: %s\n" % said
    assert not history.exists()


def test_every_bad_node_is_named_in_the_one_line(tmp_path, plant):
    mapping = write_map(tmp_path / "map.csv", {"A": node("NONE"), "B": node(TEXT),
                                               "C": node("P1")})
    ran = run_viro("history", "follow", plant.url, "--map", mapping,
                   "--history", tmp_path / "live.sqlite")
    assert ran.returncode == 2
    assert ran.stderr.count("\n") == 1
    assert "ns=2;s=NONE (A) does not exist; ns=2;s=TEXT (B) is not a number" in ran.stderr


def _local_store(path):
    with HistoryStore(path) as store, store.writer() as writer:
        writer.add("P1", [T0 - 60], [9.0])
    return path


def _utc_store(path):
    with HistoryStore(path) as store, store.writer() as writer:
        writer.time_base = clock.UTC
        writer.add("P1", [T0 - 60], [9.0])
    return path


@pytest.mark.parametrize("make, zone, said", [
    (_local_store, None, "keeps the plant's own clock without a zone, and OPC UA times "
                         "are UTC: give --timezone ZONE"),
    (_utc_store, "Europe/Berlin", "--timezone is for a store on the plant's own clock; "),
    (None, "Europe/Berlin", "a new store keeps UTC"),
])
def test_a_time_base_that_cannot_take_utc_times_is_refused(tmp_path, plant, make, zone,
                                                           said):
    history = tmp_path / "live.sqlite"
    if make is not None:
        make(history)
    before = stored(history)
    mapping = write_map(tmp_path / "map.csv", {"P1": node("P1")})
    ran = run_viro("history", "follow", plant.url, "--map", mapping, "--history", history,
                   *(("--timezone", zone) if zone else ()))
    assert ran.returncode == 2 and ran.stderr.count("\n") == 1
    assert said in ran.stderr
    assert stored(history) == before and history.exists() == (make is not None)


@pytest.mark.parametrize("base, zone, utc, store_text", [
    (clock.UTC, None, "2024-07-01 10:00:00.900000+00:00", "2024-07-01 10:00:00"),
    (clock.UTC, None, "2024-07-01 10:00:00", "2024-07-01 10:00:00"),  # unmarked: UTC
    (clock.LOCAL, "Europe/Berlin", "2024-07-01 10:00:00+00:00", "2024-07-01 12:00:00"),
    (clock.LOCAL, "Europe/Berlin", "2024-01-15 10:00:00+00:00", "2024-01-15 11:00:00"),
    # the autumn hour the plant's clock shows twice: both passes on that clock
    (clock.LOCAL, "Europe/Berlin", "2024-10-27 00:30:00+00:00", "2024-10-27 02:30:00"),
    (clock.LOCAL, "Europe/Berlin", "2024-10-27 01:30:00+00:00", "2024-10-27 02:30:00"),
])
def test_opc_ua_times_become_the_stores_seconds(base, zone, utc, store_text):
    moment = datetime.datetime.fromisoformat(utc)
    store_clock = follow.StoreTimes(base, None if zone is None else times.zone(zone))
    assert store_clock.seconds(moment) == times.parse(store_text)


@pytest.mark.parametrize("text, said", [
    ("node\nns=2;s=A\n", "map.csv line 1: expected the header point,node"),
    ("", "map.csv line 1: expected the header point,node"),
    ("point,node\n", "map.csv: no points in the map"),
    ("point,node\nA\n", "map.csv line 2: expected 2 cells (point,node), found 1"),
    ("point,node\n,ns=2;s=A\n", "map.csv line 2: the point name is blank"),
    ("point,node\n\"A\x1b[31m\",ns=2;s=A\n",
     "map.csv line 2: point name 'A\\x1b[31m' holds a control character"),
    ("point,node\nA,ns=2;q=A\n", "map.csv line 2: 'ns=2;q=A' is not an OPC UA node id"),
    ("point,node\nA,P101.FLOW\n", "map.csv line 2: 'P101.FLOW' is not an OPC UA node id"),
    ("point,node\nA,ns=2;s=A\n\nA,ns=2;s=B\n",
     "map.csv line 4: point A is mapped already on line 2"),
    ("point,node\nA,ns=2;s=A\nB,ns=2;s=A\n",
     "map.csv line 3: node ns=2;s=A is mapped already to A on line 2"),
    (b"point,node\nA,ns=2;s=\xff\n", "map.csv: not UTF-8 text: byte offset 20"),
])
def test_the_map_files_faults_are_one_line(tmp_path, text, said):
    path = tmp_path / "map.csv"
    if isinstance(text, bytes):
        path.write_bytes(text)
    else:
        path.write_text(text)
    ran = run_viro("history", "follow", "opc.tcp://127.0.0.1:%d" % free_port(), "--map",
                   path, "--history", tmp_path / "live.sqlite")
    assert (ran.returncode, ran.stdout) == (2, "")
    assert ran.stderr.startswith("viro history: %s" % tmp_path) and \
        ran.stderr.count("\n") == 1
    assert said in ran.stderr


def test_the_map_file_reads_quoted_names_in_its_order(tmp_path):
    path = tmp_path / "map.csv"
    path.write_text('Point,Node\n"Pump 1, flow",ns=2;s=P101.FLOW\nT2,i=2258\n')
    assert list(nodemap.read(path).items()) == [("Pump 1, flow", "ns=2;s=P101.FLOW"),
                                                ("T2", "i=2258")]


@pytest.mark.parametrize("address, said", [
    ("http://127.0.0.1:4840", "is not an OPC UA server address"),
    ("opc.tcp://127.0.0.1", "is not an OPC UA server address"),
    ("opc.tcp://127.0.0.1:0", "is not an OPC UA server address"),
    ("opc.tcp://127.0.0.1:{free}", "cannot connect to opc.tcp://127.0.0.1:{free}: "),
])
def test_a_server_that_cannot_be_reached_at_the_start_is_one_line(tmp_path, address, said):
    port = free_port()
    mapping = write_map(tmp_path / "map.csv", {"P1": node("P1")})
    ran = run_viro("history", "follow", address.format(free=port), "--map", mapping,
                   "--history", tmp_path / "live.sqlite")
    assert (ran.returncode, ran.stdout) == (2, "")
    assert ran.stderr.count("\n") == 1 and said.format(free=port) in ran.stderr


# The demo's stand-in server

STRETCH = ("2021-06-22 01:00:00", "2021-06-22 05:00:00")  # with an outage of all points
SPEED = 36000.0


def test_the_replay_holds_the_demos_values_in_time_order():
    replayed = demo_server.rows(*STRETCH)
    stamps = [stamp for stamp, _ in replayed]
    assert stamps == sorted(set(stamps))
    assert (stamps[0], stamps[-1]) == tuple(map(times.parse, STRETCH))
    history = demo_server.demo.monitoring_history()
    for name, (all_stamps, values) in history.items():
        inside = (all_stamps >= stamps[0]) & (all_stamps <= stamps[-1])
        rows = [(stamp, row[name]) for stamp, row in replayed if name in row]
        assert rows == list(zip(all_stamps[inside].tolist(), values[inside].tolist()))
    assert all(row for _, row in replayed)
    assert len(stamps) < (stamps[-1] - stamps[0]) // 60 + 1  # the outage has no rows


@pytest.mark.parametrize("speed", [1.0, 60.0, 3600.0])
def test_the_replay_runs_at_its_speed(speed):
    plan = demo_server.schedule(demo_server.rows(*STRETCH), speed)
    offsets = np.array([offset for offset, _, _ in plan])
    stamps = np.array([stamp for _, stamp, _ in plan])
    assert offsets[0] == 0 and (np.diff(offsets) > 0).all()
    # a minute of the demo's time takes 60 / speed seconds, an outage its own length
    assert np.allclose(np.diff(offsets) * speed, np.diff(stamps))


def test_the_demo_server_followed_fills_a_store_with_the_demos_stretch(tmp_path):
    map_path = tmp_path / "demo-map.csv"
    demo_server.write_map(map_path)
    mapping = nodemap.read(map_path)
    assert list(mapping) == list(demo_server.demo.POINTS)
    history = tmp_path / "live.sqlite"
    replayed = demo_server.rows(*STRETCH)
    port = free_port()
    url = "opc.tcp://127.0.0.1:%d" % port
    lines = []

    async def run():
        stop = asyncio.Event()
        tasks = []

        async def started():  # the replay waits for the follower's subscription
            tasks.append(asyncio.ensure_future(follow.follow(url, mapping, str(history),
                                                             None, stop, lines.append)))

        loop = asyncio.get_running_loop()
        begin = loop.time()
        rows = await asyncio.wait_for(demo_server.serve(
            "127.0.0.1", port, SPEED, replayed, asyncio.Event(), lines.append, started),
            WAIT)
        took = loop.time() - begin
        stop.set()
        written, skipped = await asyncio.wait_for(tasks[0], WAIT)
        return rows, took, written, skipped

    follow.quiet_asyncua()
    rows, took, written, skipped = asyncio.run(run())
    assert rows == len(replayed)
    # not faster than its speed (a lower bound: a loaded machine only makes it slower)
    assert took >= (replayed[-1][0] - replayed[0][0]) / SPEED
    assert written == sum(len(row) for _, row in replayed) and not skipped
    expected = {name: [(stamp, row[name]) for stamp, row in replayed if name in row]
                for name in mapping}
    assert stored(history) == expected
    with HistoryStore(history, readonly=True) as store:
        assert store.time_base() == clock.UTC


@pytest.mark.parametrize("args, said", [
    (("--speed", "0"), "--speed must be above 0, not 0"),
    (("--from", "2021-06-24 00:00:00"), "--from 2021-06-24 00:00:00: the demo's "
                                        "monitoring stretch runs 2021-06-10 00:00:00 .."),
    (("--from", "yesterday"), "--from: bad time text 'yesterday'"),
])
def test_the_demo_servers_faults_are_one_line(args, said):
    ran = run_viro("history", "demo-server", "--port", free_port(), *args)
    assert (ran.returncode, ran.stdout) == (2, "")
    assert ran.stderr.startswith("viro history: %s" % said) and ran.stderr.count("\n") == 1
