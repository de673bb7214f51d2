"""The cleaning service bounds what one query costs and what its connections hold: a
constraint over a large grid, a huge sampling period, a query past the time limit and
hundreds of idle connections are each refused or dropped with a reason, and the next
real query is answered. Every server here listens on 127.0.0.1 and stops by itself."""
import json
import socket
import threading
import time

import numpy as np
import pytest

from helpers import GOOD, encode, http_get, items, make_store, periods
from viro.cleaning.constraint import Constraint
from viro.cli import main
from viro.service.server import EmbeddedService
from viro.service.settings import Settings

# A guard against a hang, not a speed claim: a refusal comes long before this.
PROMPT = 2.0


@pytest.fixture(scope="module")
def history(tmp_path_factory):
    return str(make_store(tmp_path_factory.mktemp("bounds") / "history.sqlite"))


def query(**changes):
    return encode(dict(GOOD, **changes))


def message(body):
    return json.loads(body.decode("utf-8"))["message"]


LONG_SUM = "[A]" + "+1" * 9980 + " > 0"   # 9,981 operations


@pytest.mark.parametrize("changes, settings, expected", [
    # about 20 million rows of one point (5.5 h at 1 ms), inside --max-cells: the
    # constraint's cost is what refuses it
    (dict(ItemsInfo=items("A"), SamplingTimePeriods=periods((0, 19_800)),
          SamplingPeriod="1", Constraint=LONG_SUM), Settings(),
     "the constraint's 9981 operations over 19800001 grid rows cost 197623809981, more "
     "than the service's limit of 1000000000 (rows x operations)"),
    # the bound is the operator's to set
    (dict(Constraint="[A] > 1 and [B] < 5 or [A] == 3"), Settings(max_condition_cost=100),
     "the constraint's 5 operations over 31 grid rows cost 155, more than the service's "
     "limit of 100"),
    (dict(SamplingPeriod="1" + "0" * 300), Settings(),
     "SamplingPeriod: must be a number of milliseconds from 1 to 86400000 (one day)"),
    (dict(SamplingPeriod="86400001"), Settings(),
     "SamplingPeriod: must be a number of milliseconds from 1 to 86400000 (one day)"),
    (dict(SamplingTimePeriods=periods((0, 10 ** 9))), Settings(),
     "the query asks for 16666667 grid rows of 2 points"),
])
def test_a_costly_query_is_refused_at_once_with_the_figures(history, changes, settings,
                                                            expected):
    with EmbeddedService(history, settings) as service:
        started = time.monotonic()
        status, _, body = http_get(service.address, query(**changes), timeout=30)
        elapsed = time.monotonic() - started
    assert status == 400 and expected in message(body), body[:400]
    assert elapsed < PROMPT


def test_the_cost_bound_admits_a_query_at_the_bound(history):
    # 31 rows x 5 operations = 155
    changes = dict(Constraint="[A] > 1 and [B] < 5 or [A] == 3")
    with EmbeddedService(history, Settings(max_condition_cost=155)) as service:
        status, _, body = http_get(service.address, query(**changes))
    assert status == 200, body[:300]


def test_many_periods_outside_the_stored_span_read_nothing(history):
    # 500 one-instant periods a day apart at the coarsest step, all but the first far
    # from the stored six hours: each reads nothing at all
    spans = [(86_400 * k * 30, 86_400 * k * 30) for k in range(500)]
    with EmbeddedService(history) as service:
        started = time.monotonic()
        status, _, body = http_get(service.address, query(
            SamplingTimePeriods=periods(*spans), SamplingPeriod="86400000",
            Constraint="1==1"))
        elapsed = time.monotonic() - started
    document = json.loads(body)
    assert status == 200 and document["BeforeCleanSamNum"] == 500
    assert document["AfterCleanSamNum"] == 1  # the instant T0 itself
    assert elapsed < PROMPT


def test_a_query_past_the_time_limit_is_given_up_and_the_worker_goes_on(history):
    with EmbeddedService(history, Settings(threads=1, time_limit=0.5)) as service:
        read = service.store.read
        slow = {"on": True}

        def slow_read(*args):
            if slow["on"]:
                time.sleep(0.2)
            return read(*args)

        service.store.read = slow_read
        started = time.monotonic()
        status, _, body = http_get(service.address, query(
            SamplingTimePeriods=periods(*[(600 * k, 600 * k + 60) for k in range(20)])))
        elapsed = time.monotonic() - started
        assert status == 503, body[:300]
        assert message(body).startswith("the query took longer than the service's limit "
                                        "of 0.5 s")
        assert service.last_refusal == message(body)
        assert elapsed < 0.5 + 0.2 + PROMPT  # the read under way, then given up
        slow["on"] = False
        # the single worker is free again
        status, _, body = http_get(service.address, query(), timeout=10)
        assert status == 200, body[:300]


def test_a_costly_query_is_refused_while_others_are_computed(history):
    """The bounds are checked before a query waits for its turn to be computed."""
    with EmbeddedService(history, Settings(answers_at_once=1, time_limit=30)) as service:
        read = service.store.read
        release = threading.Event()

        def held_read(*args):
            release.wait(30)
            return read(*args)

        service.store.read = held_read
        slow = threading.Thread(target=http_get, args=(service.address, query()))
        slow.start()
        try:
            time.sleep(0.2)  # the slow query holds the only turn
            started = time.monotonic()
            status, _, body = http_get(service.address, query(
                ItemsInfo=items("A"), SamplingTimePeriods=periods((0, 19_800)),
                SamplingPeriod="1", Constraint=LONG_SUM), timeout=30)
            elapsed = time.monotonic() - started
        finally:
            release.set()
            slow.join(30)
    assert status == 400 and b"the constraint's 9981 operations" in body
    assert elapsed < PROMPT


def test_the_constraint_is_stopped_between_its_operations():
    calls = []

    def check():
        calls.append(1)
        if len(calls) > 3:
            raise TimeoutError

    condition = Constraint("[A] + 1 + 1 + 1 + 1 > 0")
    assert condition.operations == 5
    with pytest.raises(TimeoutError):
        condition.evaluate({"A": np.zeros(10)}, 10, check)
    assert len(calls) == 4
    assert condition.evaluate({"A": np.zeros(3)}, 3).tolist() == [True] * 3


@pytest.mark.parametrize("text, operations", [
    ("1==1", 1), ("[A] > 0", 1), ("-[A] * 2 + 1 <= [B]", 4), ("not [A] > 1", 2),
    ("[A] > 1 and [B] > 1 and [A] < 3 or [B] == 0", 7),
])
def test_constraint_operations_are_counted(text, operations):
    assert Constraint(text).operations == operations


IDLE = 200


def test_idle_and_half_sent_connections_do_not_lock_out_a_real_query(history):
    # waitress's own defaults held 100 connections for 120 s each
    with EmbeddedService(history) as service:
        host, port = service.address.split(":")
        idle = []
        try:
            for k in range(IDLE):
                s = socket.create_connection((host, int(port)), timeout=5)
                if k % 2:
                    s.sendall(b"GET /quorwebapi/quortime/GetCleaningData?ItemsInfo=")
                idle.append(s)
            started = time.monotonic()
            status, _, body = http_get(service.address, query(), timeout=PROMPT)
            elapsed = time.monotonic() - started
        finally:
            for s in idle:
                s.close()
    assert status == 200, body[:300]
    assert elapsed < PROMPT


def test_a_half_sent_request_is_dropped_after_the_idle_timeout(history):
    with EmbeddedService(history, Settings(channel_timeout=1)) as service:
        host, port = service.address.split(":")
        with socket.create_connection((host, int(port)), timeout=10) as s:
            s.sendall(b"GET /quorwebapi/quortime/GetCleaningData?ItemsInfo=")
            started = time.monotonic()
            assert s.recv(100) == b""  # closed by the service, not timed out here
            assert time.monotonic() - started < 10


@pytest.mark.parametrize("args, expected", [
    (["--threads", "0"], "viro serve: --threads must be at least 1, not 0"),
    (["--idle-timeout", "0"], "viro serve: --idle-timeout must be at least 1, not 0"),
    (["--connection-limit", "-3"], "viro serve: --connection-limit must be at least 1, not -3"),
    (["--time-limit", "0"], "viro serve: --time-limit must be at least 0.001, not 0"),
    (["--max-condition-cost", "0"], "viro serve: --max-condition-cost must be at least 1, "
                                    "not 0"),
])
def test_serve_refuses_settings_that_would_never_answer(history, capsys, args, expected):
    assert main(["serve", "--history", history, "--port", "1"] + args) == 2
    assert capsys.readouterr().err.strip() == expected
