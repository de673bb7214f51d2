"""A WSGI application served by waitress on a thread of this process, stopped from any
thread with every connection it holds (waitress itself only stops a server that runs in
the foreground)."""
import threading

import waitress


class ThreadedServer:
    """``app`` served at ``host``:``port`` (0: a free one) by waitress, with waitress's
    ``options``, on a thread named ``name`` until ``stop()``; ``port`` is the port it
    listens on."""

    def __init__(self, app, host, port, name, **options):
        # The server's socket map: its listener, its wake-up trigger and every open
        # connection; the server runs while the map holds any.
        self._sockets = {}
        self._server = waitress.create_server(app, map=self._sockets, host=host, port=port,
                                              **options)
        self.port = int(self._server.effective_port)
        self._thread = threading.Thread(target=self._server.run, name=name, daemon=True)
        self._thread.start()

    def stop(self):
        if self._thread is None:
            return
        self._server.task_dispatcher.shutdown()
        # Done on the server's own thread, which the trigger wakes at once.
        self._server.trigger.pull_trigger(self._close)
        self._thread.join(timeout=10)
        self._thread = None

    def _close(self):
        """Closes the listener, the trigger and every connection, idle keep-alive ones
        too: the socket map is then empty, and the server's run() returns."""
        self._server.close()
        for connection in list(self._sockets.values()):
            connection.close()
