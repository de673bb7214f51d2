"""The cleaning service under load on loopback: client threads fire a few hundred
queries at the waitress-served service at once, valid ones of different points,
periods, steps and constraints mixed with bad ones. Every query is answered, each
exactly as when it was asked alone beforehand (200 for the valid, 400 for the bad),
with no 5xx and no failed connection, and the service stops by itself at the end.
Throughput figures are printed (seen with -s); nothing is asserted about speed."""
import http.client
import random
import statistics
import threading
import time

import pytest

from helpers import GOOD, SQL_NAME, encode, http_get, items, make_store, periods, refused
from viro.service import clean
from viro.service.server import EmbeddedService
from viro.service.settings import Settings

CLIENTS = 12
PER_CLIENT = 30
DEADLINE = 120.0          # seconds for the whole storm
TIMEOUT = 60.0            # seconds, each connection's connect and read
HOURS6 = periods((0, 6 * 3600))


def query(**changes):
    return encode(dict(GOOD, **changes))


VALID = [
    query(),
    query(ItemsInfo=items("C d"), SamplingTimePeriods=HOURS6, SamplingPeriod="30000",
          Constraint="1==1"),
    query(ItemsInfo=items(SQL_NAME, "A", "B", dead=("B",)), Constraint="[B] > 0 or [A] < 3",
          SamplingTimePeriods=periods((0, 3600), (7200, 9000))),
    query(ItemsInfo=items("B"), SamplingTimePeriods=HOURS6, SamplingPeriod="10000",
          Constraint="not [B] == 0"),
    query(ItemsInfo=items("A", "A", dead=("A",)), DCount="3", SamplingPeriod="90000.5",
          SamplingTimePeriods=HOURS6),
    query(ItemsInfo=items("A"), Constraint="[C d] > 10 AND [C d] / 2 < 80",
          SamplingTimePeriods=HOURS6),
    query(ItemsInfo=items("A", "B"), SamplingTimePeriods=HOURS6, SamplingPeriod="1000",
          Constraint="-[B] * 2 + 1 <= [A]"),
    query(SamplingTimePeriods=periods((-86400, -3600))),
]
BAD = [
    query(ItemsInfo=items("NOPE")),
    query(SamplingTimePeriods="[{'StartingTime': '2021-02-30 00:00:00', "
                              "'TerminalTime': '2021-03-01 00:00:00'}]"),
    query(Constraint="[A] > 1 and"),
    query(DCount="0"),
    "&".join(piece for piece in query().split("&") if not piece.startswith("DCount=")),
    query() + "&DCount=6",
    query().replace("DCount=5", "DCount=%FF"),
    query(ItemsInfo="__import__('os').system('true')"),
]


def client(address, schedule, deadline, keep_alive, results):
    """Asks each query of the schedule in turn, over one kept-alive connection or a
    fresh one each time, and records (query, status, body, seconds) or the error."""
    host, port = address.split(":")
    connection = None
    for index, query_string in schedule:
        if time.monotonic() > deadline:
            results.append((index, "not sent before the deadline", None, None))
            continue
        started = time.monotonic()
        try:
            if keep_alive:
                if connection is None:
                    connection = http.client.HTTPConnection(host, int(port), timeout=TIMEOUT)
                connection.request("GET", "/quorwebapi/quortime/GetCleaningData?" + query_string)
                response = connection.getresponse()
                answer = (response.status, response.read())
            else:
                status, _, body = http_get(address, query_string, timeout=TIMEOUT)
                answer = (status, body)
        except Exception as error:  # every failure is reported, none is retried
            results.append((index, "%s: %s" % (type(error).__name__, error), None, None))
            if connection is not None:
                connection.close()
                connection = None
            continue
        results.append((index, answer[0], answer[1], time.monotonic() - started))
    if connection is not None:
        connection.close()


@pytest.fixture
def history(tmp_path):
    return make_store(str(tmp_path / "history.sqlite"))


def test_concurrent_queries_are_all_answered_as_alone(history):
    queries = VALID + BAD
    threads_before = set(threading.enumerate())
    with EmbeddedService(history, Settings(threads=4)) as service:
        alone = [http_get(service.address, q, timeout=TIMEOUT) for q in queries]
        assert [status for status, _, _ in alone] == [200] * len(VALID) + [400] * len(BAD)

        chooser = random.Random(20210301)
        # about two valid queries for each bad one
        pick = [k for k in range(len(queries)) for _ in range(2 if k < len(VALID) else 1)]
        schedules = [[(k, queries[k]) for k in (chooser.choice(pick) for _ in range(PER_CLIENT))]
                     for _ in range(CLIENTS)]
        results = [[] for _ in range(CLIENTS)]
        deadline = time.monotonic() + DEADLINE
        clients = [threading.Thread(target=client, args=(
            service.address, schedules[n], deadline, n % 2 == 0, results[n]), daemon=True)
            for n in range(CLIENTS)]
        started = time.monotonic()
        for thread in clients:
            thread.start()
        for thread in clients:
            thread.join(max(0.0, deadline + TIMEOUT - time.monotonic()))
        elapsed = time.monotonic() - started
        assert not any(thread.is_alive() for thread in clients), "a client hangs"

        answered = [result for per_client in results for result in per_client]
        assert len(answered) == CLIENTS * PER_CLIENT
        failures = [(queries[k][:80], status) for k, status, body, _ in answered
                    if status != alone[k][0] or body != alone[k][2]]
        assert failures == []
        # still answering afterwards
        assert http_get(service.address, queries[0], timeout=TIMEOUT)[2] == alone[0][2]

        seconds = sorted(spent for _, _, _, spent in answered)
        volume = sum(len(body) for _, _, body, _ in answered)
        print("\n%d requests from %d clients in %.2f s: %.0f requests/s, %.1f MB answered; "
              "latency median %.1f ms, 95th percentile %.1f ms, longest %.1f ms; "
              "%d answered 200, %d answered 400"
              % (len(answered), CLIENTS, elapsed, len(answered) / elapsed, volume / 1e6,
                 1000 * statistics.median(seconds), 1000 * seconds[int(0.95 * len(seconds))],
                 1000 * seconds[-1], sum(status == 200 for _, status, _, _ in answered),
                 sum(status == 400 for _, status, _, _ in answered)))
        address = service.address

    # stopped by itself: the port refuses, and no thread of the server is left
    assert refused(address)
    give_up = time.monotonic() + 10
    while time.monotonic() < give_up:
        left = [thread for thread in set(threading.enumerate()) - threads_before
                if thread.is_alive()]
        if not left:
            break
        time.sleep(0.05)
    assert left == []


def test_no_more_answers_are_computed_at_once_than_the_setting_allows(history, monkeypatch):
    computing, most, lock = [0], [0], threading.Lock()
    original = clean.clean

    def watched(*args):
        with lock:
            computing[0] += 1
            most[0] = max(most[0], computing[0])
        try:
            time.sleep(0.05)  # long enough for the other clients' queries to arrive
            return original(*args)
        finally:
            with lock:
                computing[0] -= 1

    monkeypatch.setattr(clean, "clean", watched)
    with EmbeddedService(history, Settings(threads=8, answers_at_once=2)) as service:
        answers = []
        clients = [threading.Thread(target=lambda: answers.append(
            http_get(service.address, VALID[0], timeout=TIMEOUT)[0])) for _ in range(8)]
        for thread in clients:
            thread.start()
        for thread in clients:
            thread.join(TIMEOUT)
    assert answers == [200] * 8
    assert most[0] == 2
