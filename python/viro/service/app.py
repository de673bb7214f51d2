"""The cleaning service's WSGI application.

GET /quorwebapi/quortime/GetCleaningData with the five parameters answers 200 with
``{"ClearData": [[...], ...], "BeforeCleanSamNum": n, "AfterCleanSamNum": k}``. A bad
parameter (unparseable, unknown point, bad time text, constraint error, a query beyond
the size or cost bounds) answers 400; a request without the service's token, when it
has one, 401 (whatever its path); another path 404, another method on the path
405, each with ``{"message": "..."}``. A query that runs past the time limit is given up
(its worker goes on to the next request) and answered 503, as is one the store cannot
answer just now (busy or unreadable); an internal fault answers 500 with a short
message, the details going to the log ``viro.service``.
"""
import json
import logging
import threading
import time

import numpy as np

from viro import tokens
from viro.history.store import StoreUnavailable, UnknownPoints
from viro.service import PATH, answer, clean, query

from .settings import Settings

log = logging.getLogger("viro.service")

_STATUS = {200: "200 OK", 400: "400 Bad Request", 401: "401 Unauthorized",
           404: "404 Not Found",
           405: "405 Method Not Allowed", 500: "500 Internal Server Error",
           503: "503 Service Unavailable"}
_NOTHING = (np.empty(0, dtype=np.int64), np.empty(0, dtype=np.float64))


class OverTime(Exception):
    """A query ran past the service's time limit."""


def _deadline(seconds):
    """A check that raises OverTime once ``seconds`` have passed."""
    end = time.monotonic() + seconds

    def check():
        if time.monotonic() > end:
            raise OverTime()
    return check


class CleaningApp:
    """The application over a HistoryStore. ``on_answer(status, message, cleaned)``,
    when given, is told of every answer to the cleaning path (the embedded service
    uses it to explain a refusal). At most ``settings.answers_at_once`` queries are
    computed at once; the others wait their turn (their connections stay open)."""

    def __init__(self, store, settings=Settings(), on_answer=None):
        self.store = store
        self.settings = settings
        self.on_answer = on_answer
        self._computing = threading.BoundedSemaphore(settings.answers_at_once)

    def __call__(self, environ, start_response):
        path = environ.get("PATH_INFO", "")
        if self.settings.token is not None and not tokens.admits(
                self.settings.token, environ.get("HTTP_AUTHORIZATION")):
            log.info("refused a request without the service's token from %s",
                     environ.get("REMOTE_ADDR", "?"))
            return self._json(start_response, 401, {
                "message": "this service asks for its token (Authorization: Bearer <token>; "
                           "viro train sends it with --token-file FILE)"},
                [("WWW-Authenticate", 'Bearer realm="viro"')])
        if path != PATH:
            return self._json(start_response, 404, {"message": "no such path: %s" % path})
        if environ.get("REQUEST_METHOD") != "GET":
            return self._json(start_response, 405, {"message": "only GET is answered here"},
                              [("Allow", "GET")])
        started = time.perf_counter()
        try:
            request = query.parse(query.decode(environ.get("QUERY_STRING", "")))
            clean.check_cost(request, self.settings)  # refused at once, without waiting
            with self._computing:  # the time limit counts from here, not the wait
                check = _deadline(self.settings.time_limit)
                cleaned = clean.clean(request, self._reader(request, check), self.settings,
                                      check)
                check()
                body = answer.body(cleaned)
        except OverTime:
            message = ("the query took longer than the service's limit of %g s; ask for "
                       "fewer points, shorter periods or a simpler constraint"
                       % self.settings.time_limit)
            log.warning("given up: %s", message)
            self._tell(503, message, None)
            return self._json(start_response, 503, {"message": message})
        except StoreUnavailable as error:
            message = "the history store cannot answer just now: %s" % error
            log.warning("%s", message)
            self._tell(503, message, None)
            return self._json(start_response, 503, {"message": message})
        except (query.BadRequest, UnknownPoints) as error:
            message = str(error)
            if isinstance(error, UnknownPoints):
                message += " (not in the history store)"
            log.info("refused: %s", message)
            self._tell(400, message, None)
            return self._json(start_response, 400, {"message": message})
        except Exception:
            log.exception("internal fault while answering %s?%s", path,
                          environ.get("QUERY_STRING", "")[:2000])
            self._tell(500, "internal fault", None)
            return self._json(start_response, 500, {
                "message": "internal fault of the cleaning service; details are in its log"})
        log.info("answered %d points, %d periods: %d grid rows, %d missing, %d stuck, "
                 "%d outside the constraint, %d kept, %.3f s", len(request.items),
                 len(request.periods), cleaned.before, cleaned.missing, cleaned.stuck,
                 cleaned.outside, cleaned.after, time.perf_counter() - started)
        self._tell(200, None, cleaned)
        start_response(_STATUS[200], [("Content-Type", "application/json; charset=utf-8"),
                                      ("Content-Length", str(len(body)))])
        return [body]

    def _reader(self, request, check):
        """The query's ``fetch``: a point's stored values in a window, the window cut to
        the span the point has stored (a period outside it reads nothing)."""
        ids = self.store.point_ids(request.point_names,
                                   distinct=[item.name for item in request.items])
        spans = {name: self.store.span(point_id) for name, point_id in ids.items()}

        def fetch(name, first, last):
            check()
            low, high = spans[name]
            if low is None or last < low or first > high:
                return _NOTHING
            return self.store.read(ids[name], max(first, low), min(last, high))
        return fetch

    def _tell(self, status, message, cleaned):
        if self.on_answer is not None:
            self.on_answer(status, message, cleaned)

    @staticmethod
    def _json(start_response, status, document, headers=()):
        body = json.dumps(document, ensure_ascii=False).encode("utf-8")
        start_response(_STATUS[status], [("Content-Type", "application/json; charset=utf-8"),
                                         ("Content-Length", str(len(body)))] + list(headers))
        return [body]
