"""The watcher's live page, served from the watcher's own process on a thread:

- ``GET /``: the page (no data of its own: its script reads ``/api/state``);
- ``GET /api/state``: every model's last scored row, open and recent episodes, each
  point's limits and a trend of its last hours, and whether the data stopped coming;
- ``GET /metrics``: the same in the Prometheus text format;
- ``POST /api/episodes/ID/ack``: acknowledges an episode (kept in the store).

With a token every request but the page itself must carry ``Authorization: Bearer
TOKEN`` (else 401); the page takes the token once from its address's fragment
(``/#token=TOKEN``, never sent to the server), keeps it in the tab's sessionStorage
and sends it in that header. An acknowledgement must come as JSON, which a form on
another site cannot send without the browser asking first.
"""
import datetime
import json
import re
import sqlite3
import threading
import time as wall

import numpy as np

from viro import tokens
from viro.history import times
from viro.history.store import StoreError
from viro.monitoring import observations
from viro.monitoring.watch import metrics, state
from viro.monitoring.watch.page import PAGE
from viro.threaded_server import ThreadedServer

TREND_SECONDS = 3 * 3600  # the trend of each point covers its last hours
TREND_SAMPLES = 120       # at most this many values per trend
STALE_CYCLES = 3          # data stopped coming: no new complete row for this many cycles
# The page's own inline style and script, and requests to its own server only.
POLICY = ("default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
          "connect-src 'self'; base-uri 'none'; form-action 'none'")
_ACK = re.compile(r"/api/episodes/([^/]+)/ack")


class LiveState:
    """The /api/state document of the watcher's tables in the history store file
    ``history`` (a connection of its own) for ``models`` ({name: Model}), scored every
    ``every`` seconds; ``store`` a HistoryStore on the same file for the trends."""

    def __init__(self, history, store, models, every, clock=wall.time):
        self.connection = state.connect(history)
        self.store = store
        self.models = models
        self.every = every
        self.clock = clock
        self.began = clock()
        self.lock = threading.Lock()

    def close(self):
        self.connection.close()

    def snapshot(self):
        with self.lock:
            found = state.current(self.connection)
        now = self.clock()
        for model in found["models"]:
            loaded = self.models.get(model["name"])
            since = model["scored_at"] or self.began
            model["stale"] = now - since > STALE_CYCLES * self.every
            if loaded is not None:
                self._add_limits_and_trends(model, loaded)
        found.update(every=self.every, now=now)
        return found

    def _add_limits_and_trends(self, model, loaded):
        checked = loaded.validation
        low, high = ((loaded.q95, loaded.q99) if checked is None
                     else (checked.fault_95, checked.fault_99))
        judged = "residual" if checked is None else "fault"
        names = [point["name"] for point in model["points"]]
        ids = self.store.point_ids([name for name in names
                                    if name in observations.names_read(loaded)])
        for point in model["points"]:
            j = loaded.points.index(point["name"])
            point.update(judged=judged, limits=[float(low[j]), float(high[j])],
                         trend=self._trend(ids.get(point["name"]), model["last_scored"]))

    def _trend(self, point_id, last_scored):
        if point_id is None or last_scored is None:
            return []
        last = times.parse(last_scored)
        _, values = self.store.read(point_id, last - TREND_SECONDS, last)
        step = max(1, -(-len(values) // TREND_SAMPLES))
        return [None if not np.isfinite(value) else float(value) for value in values[::step]]

    def acknowledge(self, episode_id):
        """The acknowledgement time of ``episode_id`` (its first one), None when there is
        no such episode."""
        when = datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S")
        with self.lock:
            if not state.acknowledge(self.connection, episode_id, when):
                return None
            return self.connection.execute("SELECT time FROM watch_ack WHERE episode = ?",
                                           (episode_id,)).fetchone()[0]


class LiveApp:
    """The WSGI application over a LiveState; ``token`` None: no token asked for."""

    def __init__(self, live, token=None):
        self.live = live
        self.token = token

    def __call__(self, environ, start_response):
        try:
            return self.answer(environ, start_response)
        except (StoreError, sqlite3.Error) as error:
            # the store busy or gone for a moment: the page tries again, nothing is lost
            return _json(start_response, "503 Service Unavailable",
                         {"error": "the history store cannot be read now: %s" % error},
                         [("Retry-After", "5")])

    def answer(self, environ, start_response):
        method, path = environ["REQUEST_METHOD"], environ.get("PATH_INFO", "")
        if path == "/" and method in ("GET", "HEAD"):
            return _answer(start_response, "200 OK", PAGE.encode("utf-8"),
                           "text/html; charset=utf-8", [("Content-Security-Policy", POLICY)])
        if self.token is not None and not tokens.admits(
                self.token, environ.get("HTTP_AUTHORIZATION")):
            return _json(start_response, "401 Unauthorized",
                         {"error": "this needs the watcher's token: Authorization: "
                                   "Bearer TOKEN"}, [("WWW-Authenticate", "Bearer")])
        acked = _ACK.fullmatch(path)
        routes = {"/api/state": "GET", "/metrics": "GET"}
        wanted = "POST" if acked else routes.get(path)
        if wanted is None:
            return _json(start_response, "404 Not Found", {"error": "no such page: %s" % path})
        if method != wanted and not (wanted == "GET" and method == "HEAD"):
            return _json(start_response, "405 Method Not Allowed",
                         {"error": "%s takes %s" % (path, wanted)}, [("Allow", wanted)])
        if path == "/api/state":
            return _json(start_response, "200 OK", self.live.snapshot())
        if path == "/metrics":
            return _answer(start_response, "200 OK", metrics.exposition(self.live.snapshot),
                           metrics.CONTENT_TYPE)
        if not environ.get("CONTENT_TYPE", "").startswith("application/json"):
            return _json(start_response, "415 Unsupported Media Type",
                         {"error": "an acknowledgement is sent as application/json"})
        episode_id = acked.group(1)
        when = self.live.acknowledge(episode_id)
        if when is None:
            return _json(start_response, "404 Not Found",
                         {"error": "no episode %s" % episode_id})
        return _json(start_response, "200 OK", {"id": episode_id, "acknowledged": when})


def _answer(start_response, status, body, kind, extra=()):
    start_response(status, [("Content-Type", kind), ("Content-Length", str(len(body))),
                            ("Cache-Control", "no-store"),
                            ("X-Content-Type-Options", "nosniff"), *extra])
    return [body]


def _json(start_response, status, document, extra=()):
    return _answer(start_response, status, json.dumps(document).encode("utf-8"),
                   "application/json", extra)


class LiveServer(ThreadedServer):
    """The LiveApp served by waitress at ``host``:``port`` (0: a free one) on a thread
    of this process until ``stop()``; ``port`` is the one it listens on."""

    def __init__(self, app, host, port, threads=4):
        super().__init__(app, host, port, "viro-watch-http", threads=threads,
                         ident="viro-watch", asyncore_use_poll=True, channel_timeout=30)
