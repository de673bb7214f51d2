"""The cleaning service over HTTP: a waitress server on a free loopback port answering
the trainer's query, 400 for bad parameters, 404 for other paths, 500 for faults."""
import http.client
import logging
import os
import socket
import threading
import time
import urllib.parse

import pytest
import requests

from helpers import GOOD as HELPERS_GOOD
from helpers import PYTHON, T0, encode, make_store, refused, run_python

from viro.service import PATH, clean as cleaning
from viro.service.server import EmbeddedService
from viro.history.store import HistoryStore

AWKWARD = "A&B=1 #50% ü+"
ITEMS = "[{'ItemName': 'A', 'ClearDeadZone': 'true'}, {'ItemName': 'B', 'ClearDeadZone': 'false'}]"
PERIODS = "[{'StartingTime': '2021-03-01 00:00:00', 'TerminalTime': '2021-03-01 00:04:00'}]"
GOOD = {"ItemsInfo": ITEMS, "SamplingTimePeriods": PERIODS,
        "Constraint": "1==1 and ([A]>1)", "SamplingPeriod": "60000", "DCount": "5"}


@pytest.fixture(scope="module")
def service(tmp_path_factory):
    path = tmp_path_factory.mktemp("history") / "history.sqlite"
    with HistoryStore(path) as store, store.writer() as writer:
        stamps = [T0 + 60 * k for k in range(5)]
        writer.add("A", stamps, [1.0, 2.0, 3.0, 4.0, 5.0])
        writer.add("B", stamps, [10.0, 20.0, 30.0, 40.0, 50.0])
        writer.add(AWKWARD, stamps, [0.5, 1.5, 2.5, 3.5, 4.5])
    with EmbeddedService(path) as running:
        yield running


def url(service, parameters, path=PATH):
    """The query as the trainer builds it: every value percent-encoded."""
    query = "&".join("%s=%s" % (name, urllib.parse.quote(value, safe=""))
                     for name, value in parameters.items())
    return "http://%s%s?%s" % (service.address, path, query)


def get(service, **changes):
    parameters = dict(GOOD, **changes)
    return requests.get(url(service, {k: v for k, v in parameters.items() if v is not None}),
                        timeout=30)


def test_answers_the_trainers_query(service):
    response = get(service)
    assert response.status_code == 200
    assert response.headers["Content-Type"] == "application/json; charset=utf-8"
    assert response.json() == {"ClearData": [[2.0, 3.0, 4.0, 5.0], [20.0, 30.0, 40.0, 50.0]],
                               "BeforeCleanSamNum": 5, "AfterCleanSamNum": 4}


@pytest.mark.parametrize("items, constraint, message", [
    # a requested point is another point than the misspelt one: it is not offered
    (ITEMS.replace("'B'", "'AA'"), "1==1", "unknown point: 'AA' (not in the history store)"),
    # a constraint may name a requested point again: it is offered
    (ITEMS, "[AA]>1", "unknown point: 'AA' (nearest stored: 'A') (not in the history store)"),
])
def test_an_unknown_point_is_offered_the_stored_names_it_may_mean(service, items, constraint,
                                                                  message):
    response = get(service, ItemsInfo=items, Constraint=constraint)
    assert response.status_code == 400
    assert response.json() == {"message": message}


def test_awkward_names_and_plus_signs_arrive_intact(service):
    items = str([{"ItemName": AWKWARD, "ClearDeadZone": "false"}])
    response = get(service, ItemsInfo=items, Constraint="[%s] + 1 > 3" % AWKWARD)
    assert response.json()["ClearData"] == [[2.5, 3.5, 4.5]]
    # a plus sign left unencoded is a plus sign, not a blank
    raw = url(service, dict(GOOD, Constraint="[A] + 1 > 3"))
    assert "%2B" in raw
    answer = requests.get(raw.replace("%2B", "+"), timeout=30).json()
    assert answer["ClearData"] == [[3.0, 4.0, 5.0], [30.0, 40.0, 50.0]]


def test_other_parameters_are_ignored(service):
    response = requests.get(url(service, dict(GOOD, cache="1")), timeout=30)
    assert response.status_code == 200


def test_a_repeated_parameter_answers_400(service):
    response = requests.get(url(service, GOOD) + "&DCount=6", timeout=30)
    assert response.status_code == 400
    assert response.json() == {"message": "DCount: given more than once"}


def test_a_parameter_that_is_not_utf8_answers_400(service):
    response = requests.get(url(service, GOOD).replace("DCount=5", "DCount=%FF"), timeout=30)
    assert response.status_code == 400 and "UTF-8" in response.json()["message"]


def test_the_store_is_intact_after_hostile_queries(service):
    for hostile in ["[{'ItemName': \"A'; DROP TABLE point; --\", 'ClearDeadZone': 'true'}]",
                    "__import__('os').system('touch /tmp/viro-owned')"]:
        assert get(service, ItemsInfo=hostile).status_code == 400
    assert get(service).status_code == 200
    assert not os.path.exists("/tmp/viro-owned")


@pytest.mark.parametrize("path", ["/", "/quorwebapi/quortime/GetCleaningData/",
                                  "/quorwebapi/quortime/getcleaningdata", "/other"])
def test_other_paths_answer_404(service, path):
    response = requests.get(url(service, GOOD, path=path), timeout=30)
    assert response.status_code == 404
    assert response.json() == {"message": "no such path: %s" % path}


def test_other_methods_answer_405(service):
    response = requests.post(url(service, GOOD), timeout=30)
    assert response.status_code == 405 and response.headers["Allow"] == "GET"


def test_an_internal_fault_answers_500_and_goes_to_the_log(service, monkeypatch, caplog):
    def broken(*args):
        raise RuntimeError("disk on fire")

    monkeypatch.setattr(cleaning, "clean", broken)
    with caplog.at_level(logging.ERROR, logger="viro.service"):
        response = get(service)
    assert response.status_code == 500
    assert "disk on fire" not in response.text
    assert response.json()["message"].startswith("internal fault")
    assert any(record.exc_info and str(record.exc_info[1]) == "disk on fire"
               for record in caplog.records)


def test_stopping_ends_the_server_with_connections_still_open(tmp_path):
    threads_before = set(threading.enumerate())
    running = EmbeddedService(make_store(str(tmp_path / "history.sqlite")))
    # one connection kept alive after its answer, one that never sent a whole request
    idle = http.client.HTTPConnection(*running.address.split(":"), timeout=10)
    idle.request("GET", PATH + "?" + encode(HELPERS_GOOD))
    response = idle.getresponse()
    assert response.status == 200 and response.getheader("Connection") != "close"
    response.read()
    half = socket.create_connection(("127.0.0.1", int(running.address.split(":")[1])))
    half.sendall(b"GET / HTTP/1.1\r\n")
    started = time.monotonic()
    running.stop()
    assert time.monotonic() - started < 5
    assert refused(running.address)
    half.settimeout(5)
    try:
        assert half.recv(1) == b""  # closed by the server...
    except ConnectionResetError:
        pass  # ...before it read what had come
    half.close()
    idle.close()
    assert [t for t in set(threading.enumerate()) - threads_before if t.is_alive()] == []


def test_importing_the_service_starts_no_thread():
    done = run_python("import threading, viro.service.server, viro.service.app; "
                      "print(threading.active_count())", [PYTHON])
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "1"
