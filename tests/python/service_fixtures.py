"""A small history store and the means to ask the cleaning service about it, shared by
the service's fuzz and load tests: the WSGI application called directly, or a query
over loopback HTTP."""
import hashlib
import http.client
import json
import os
import sys
import urllib.parse

import numpy as np

PYTHON = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "python")
if PYTHON not in sys.path:
    sys.path.insert(0, PYTHON)

from viro.service import PATH, times  # noqa: E402
from viro.service.store import HistoryStore  # noqa: E402

T0 = times.parse("2021-03-01 00:00:00")
HOURS = 6
# A stored point whose name reads like SQL: it is only a name.
SQL_NAME = "x'); DROP TABLE chunk; --"
POINTS = ("A", "B", "C d", SQL_NAME)


def at(offset):
    return times.format(T0 + offset)


def items(*names, dead=()):
    return str([{"ItemName": name, "ClearDeadZone": "true" if name in dead else "false"}
                for name in names])


def periods(*spans):
    """spans: (start, end) in seconds after T0."""
    return str([{"StartingTime": at(a), "TerminalTime": at(b)} for a, b in spans])


GOOD = {"ItemsInfo": items("A", "B", dead=("A",)), "SamplingTimePeriods": periods((0, 1800)),
        "Constraint": "1==1 and ([A]>1)", "SamplingPeriod": "60000", "DCount": "5"}


def make_store(path):
    """HOURS hours of minute samples: A a slow ramp with stuck stretches, B a sine, "C d"
    with an hour-and-a-half hole, the SQL-named point a constant."""
    minutes = np.arange(HOURS * 60)
    stamps = T0 + 60 * minutes
    ramp = np.round(minutes / 7.0) + 1.0
    with HistoryStore(path) as store, store.writer() as writer:
        writer.add("A", stamps, ramp)
        writer.add("B", stamps, np.round(10 * np.sin(minutes / 9.0), 3))
        hole = (minutes < 60) | (minutes >= 150)
        writer.add("C d", stamps[hole], 0.5 * minutes[hole])
        writer.add(SQL_NAME, stamps, np.full(len(stamps), 7.25))
    return path


def digest(path):
    with open(path, "rb") as handle:
        return hashlib.sha256(handle.read()).hexdigest()


def encode(parameters):
    """The query string as the trainer builds it: every value percent-encoded from its
    UTF-8 bytes (lone surrogates as the bytes they would have), in the order given."""
    return "&".join("%s=%s" % (name, urllib.parse.quote(
        value.encode("utf-8", "surrogatepass"), safe="")) for name, value in parameters.items())


def call(app, query_string, path=PATH, method="GET"):
    """(status, headers, body) of the WSGI application for a raw query string, given as
    the text of its bytes the way a WSGI server hands it over."""
    answer = {}

    def start_response(status, headers, exc_info=None):
        answer["status"], answer["headers"] = int(status.split()[0]), dict(headers)

    body = b"".join(app({"REQUEST_METHOD": method, "PATH_INFO": path,
                         "QUERY_STRING": query_string, "SERVER_NAME": "127.0.0.1",
                         "SERVER_PORT": "0", "wsgi.url_scheme": "http"}, start_response))
    return answer["status"], answer["headers"], body


def http_get(address, query_string, timeout=30, path=PATH):
    """(status, headers, body) of a GET over a fresh loopback connection."""
    host, port = address.split(":")
    connection = http.client.HTTPConnection(host, int(port), timeout=timeout)
    try:
        connection.request("GET", path + "?" + query_string)
        response = connection.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        connection.close()


def check_answer(status, headers, body):
    """The answer is a JSON object of the right form for its status: the cleaned series
    and their counts for 200, a message for 400. Returns the parsed document."""
    assert status in (200, 400), (status, body[:300])
    assert headers["Content-Type"] == "application/json; charset=utf-8"
    assert int(headers["Content-Length"]) == len(body)
    document = json.loads(body.decode("utf-8"))
    assert isinstance(document, dict)
    if status == 400:
        assert set(document) == {"message"} and isinstance(document["message"], str)
        assert document["message"]
    else:
        assert set(document) == {"ClearData", "BeforeCleanSamNum", "AfterCleanSamNum"}
        before, after = document["BeforeCleanSamNum"], document["AfterCleanSamNum"]
        assert isinstance(before, int) and isinstance(after, int) and 0 <= after <= before
        assert all(isinstance(series, list) and len(series) == after
                   for series in document["ClearData"])
    return document
