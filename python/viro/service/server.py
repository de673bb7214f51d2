"""Running the cleaning service under waitress: in the foreground (``serve``) or
embedded in this process on a free loopback port (``EmbeddedService``)."""
import logging
import threading

import waitress
from waitress import wasyncore

from . import PATH
from .app import CleaningApp
from .settings import Settings
from .store import HistoryStore

log = logging.getLogger("viro.service")


# The query's parameters travel in the request line: room for the largest ones the
# service accepts, percent-encoded (up to twelve bytes a character).
MAX_REQUEST_LINE = 8 * 1024 * 1024


def _server_options(settings):
    return {"threads": settings.threads, "ident": "viro-cleaning",
            "asyncore_use_poll": True, "max_request_header_size": MAX_REQUEST_LINE}


def serve(history, settings=Settings()):
    """Serves the history store file ``history`` until interrupted."""
    store = HistoryStore(history, readonly=True)
    app = CleaningApp(store, settings)
    log.info("cleaning service over %s at http://%s:%d%s", history, settings.host,
             settings.port, PATH)
    try:
        waitress.serve(app, host=settings.host, port=settings.port,
                       **_server_options(settings))
    finally:
        store.close()


class EmbeddedService:
    """The service over a history store file, answering on 127.0.0.1 at a free port on a
    thread of this process; ``address`` is "127.0.0.1:PORT". Use it as a context
    manager, or call ``stop()``. ``last_refusal`` holds the message of the last 400 or
    500 answer, ``last_cleaned`` the counts of the last answer."""

    def __init__(self, history, settings=Settings()):
        self.store = HistoryStore(history, readonly=True)
        self.last_refusal = None
        self.last_cleaned = None
        self.app = CleaningApp(self.store, settings, on_answer=self._answered)
        self._server = waitress.create_server(self.app, host="127.0.0.1", port=0,
                                              **_server_options(settings))
        self.address = "127.0.0.1:%s" % self._server.effective_port
        self._thread = threading.Thread(target=self._server.run, name="viro-cleaning",
                                        daemon=True)
        self._thread.start()

    def _answered(self, status, message, cleaned):
        if status == 200:
            self.last_cleaned, self.last_refusal = cleaned, None
        else:
            self.last_refusal = message

    def stop(self):
        if self._thread is None:
            return
        server = self._server
        server.task_dispatcher.shutdown()
        # Closing every channel, the listener and the trigger ends the server's loop; it
        # is done on the loop's own thread.
        server.trigger.pull_trigger(lambda: wasyncore.close_all(server._map))
        self._thread.join(timeout=10)
        self._thread = None
        self.store.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
