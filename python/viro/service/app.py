"""The cleaning service's WSGI application.

GET /quorwebapi/quortime/GetCleaningData with the five parameters answers 200 with
``{"ClearData": [[...], ...], "BeforeCleanSamNum": n, "AfterCleanSamNum": k}``. A bad
parameter (unparseable, unknown point, bad time text, constraint error, a query beyond
the size limits) answers 400, another path 404, another method on the path 405, each
with ``{"message": "..."}``; an internal fault answers 500 with a short message, the
details going to the log ``viro.service``.
"""
import json
import logging
import time

from viro.history.store import UnknownPoints
from viro.service import PATH, answer, clean, query

from .settings import Settings

log = logging.getLogger("viro.service")

_STATUS = {200: "200 OK", 400: "400 Bad Request", 404: "404 Not Found",
           405: "405 Method Not Allowed", 500: "500 Internal Server Error"}


class CleaningApp:
    """The application over a HistoryStore. ``on_answer(status, message, cleaned)``,
    when given, is told of every answer to the cleaning path (the embedded service
    uses it to explain a refusal)."""

    def __init__(self, store, settings=Settings(), on_answer=None):
        self.store = store
        self.settings = settings
        self.on_answer = on_answer

    def __call__(self, environ, start_response):
        path = environ.get("PATH_INFO", "")
        if path != PATH:
            return self._json(start_response, 404, {"message": "no such path: %s" % path})
        if environ.get("REQUEST_METHOD") != "GET":
            return self._json(start_response, 405, {"message": "only GET is answered here"},
                              [("Allow", "GET")])
        started = time.perf_counter()
        try:
            parameters = query.decode(environ.get("QUERY_STRING", ""))
            request = query.parse(parameters)
            ids = self.store.point_ids(request.point_names)
            cleaned = clean.clean(
                request, lambda name, first, last: self.store.read(ids[name], first, last),
                self.settings)
            body = answer.body(cleaned)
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

    def _tell(self, status, message, cleaned):
        if self.on_answer is not None:
            self.on_answer(status, message, cleaned)

    @staticmethod
    def _json(start_response, status, document, headers=()):
        body = json.dumps(document, ensure_ascii=False).encode("utf-8")
        start_response(_STATUS[status], [("Content-Type", "application/json; charset=utf-8"),
                                         ("Content-Length", str(len(body)))] + list(headers))
        return [body]
