"""Running the cleaning service under waitress: in the foreground (``serve``), in
several processes sharing one port (``serve`` with ``processes``), or embedded in this
process on a free loopback port (``EmbeddedService``)."""
import logging
import multiprocessing
import multiprocessing.connection
import resource
import signal
import socket
import sys

import waitress

from viro.errors import ExitStatus, ViroError
from viro.threaded_server import ThreadedServer
from viro.history.store import HistoryStore
from viro.service import PATH

from .app import CleaningApp
from .settings import Settings

log = logging.getLogger("viro.service")


# The query's parameters travel in the request line: room for the largest ones the
# service accepts, percent-encoded (up to twelve bytes a character).
MAX_REQUEST_LINE = 8 * 1024 * 1024


# How often waitress looks for connections idle past the channel timeout.
CLEANUP_INTERVAL = 1
# File descriptors kept free of connections for the store, logs and the listener.
SPARE_FILES = 64


def _server_options(settings):
    """waitress's options: idle and half-sent connections are closed after the channel
    timeout, and up to the connection limit are open at once (never more than the
    process may open files)."""
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    limit = settings.connection_limit
    if soft != resource.RLIM_INFINITY:
        limit = max(1, min(limit, soft - SPARE_FILES))
    return {"threads": settings.threads, "ident": "viro-cleaning",
            "asyncore_use_poll": True, "max_request_header_size": MAX_REQUEST_LINE,
            "channel_timeout": settings.channel_timeout, "connection_limit": limit,
            "cleanup_interval": CLEANUP_INTERVAL}


LOG_FORMAT = "%(asctime)s %(levelname)s %(name)s: %(message)s"


class ServiceEnded(ViroError):
    """One of several service processes ended by itself."""

    status = ExitStatus.FAILED


def serve(history, settings=Settings(), processes=1):
    """Serves the history store file ``history`` until interrupted. The address is
    bound before anything is announced: a port that cannot be had raises OSError.

    With ``processes`` above 1, that many processes serve the store, each with its own
    threads, all listening on the one port (SO_REUSEPORT: the kernel hands each new
    connection to one of them); this process holds the port and waits, and stops them
    all when interrupted or sent SIGTERM, or when one of them ends."""
    if processes == 1:
        _serve_on(history, settings, _bound(settings.host, settings.port, shared=False))
        return
    held = _bound(settings.host, settings.port, shared=True)
    port = held.getsockname()[1]
    context = multiprocessing.get_context("spawn")
    pipes = [context.Pipe(duplex=False) for _ in range(processes)]
    workers = [context.Process(target=_serve_shared, args=(history, settings, port, sender),
                               name="viro-cleaning-%d" % (k + 1))
               for k, (_, sender) in enumerate(pipes)]
    stop = signal.signal(signal.SIGTERM, _interrupt)
    try:
        for worker in workers:
            worker.start()
        waiting = {receiver: worker for (receiver, _), worker in zip(pipes, workers)}
        sentinels = {worker.sentinel: worker for worker in workers}
        while waiting:  # until every process listens, or one has ended
            for ready in multiprocessing.connection.wait(list(waiting) + list(sentinels)):
                if ready in sentinels:
                    _ended(sentinels[ready])
                ready.recv()
                del waiting[ready]
        log.info("%d service processes (pids %s) over %s at http://%s:%s%s", processes,
                 ", ".join(str(worker.pid) for worker in workers), history, settings.host,
                 port, PATH)
        _ended(sentinels[multiprocessing.connection.wait(list(sentinels))[0]])
    finally:
        signal.signal(signal.SIGTERM, stop)
        for worker in workers:
            if worker.is_alive():
                worker.terminate()
        for worker in workers:
            if worker.pid is not None:
                worker.join()
        held.close()


def _ended(worker):
    worker.join()
    raise ServiceEnded("service process %s ended (exit status %s); the others were stopped"
                       % (worker.name, worker.exitcode))


def _interrupt(signum, frame):
    raise KeyboardInterrupt


def _bound(host, port, shared):
    """A TCP socket bound to host:port; ``shared``: with SO_REUSEPORT, so that other
    processes of this user that bind it so too listen on the same port."""
    family, kind, protocol, _, address = socket.getaddrinfo(
        host, port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE)[0]
    bound = socket.socket(family, kind, protocol)
    try:
        bound.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if shared:
            bound.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        bound.bind(address)
    except BaseException:
        bound.close()
        raise
    return bound


def _serve_shared(history, settings, port, ready):
    """One of several service processes (see ``serve``): tells ``ready`` (a pipe's
    sending end) once it listens."""
    logging.basicConfig(level=logging.INFO, stream=sys.stderr, format=LOG_FORMAT)
    signal.signal(signal.SIGTERM, _interrupt)
    try:
        _serve_on(history, settings, _bound(settings.host, port, shared=True),
                  lambda: ready.send(True))
    except KeyboardInterrupt:
        pass


def _serve_on(history, settings, bound, listening=None):
    """Serves ``history`` on the bound socket until interrupted; ``listening()`` is called
    once it listens (else the address is announced in the log)."""
    store = HistoryStore(history, readonly=True)
    try:
        app = CleaningApp(store, settings)
        server = waitress.create_server(app, sockets=[bound], **_server_options(settings))
        try:
            if listening is not None:
                listening()
            else:
                log.info("cleaning service over %s at http://%s:%s%s%s", history,
                         settings.host, bound.getsockname()[1], PATH,
                         "" if settings.token is None else " (requests need the token)")
            server.run()
        finally:
            server.close()
    finally:
        store.close()


class EmbeddedService(ThreadedServer):
    """The service over a history store file, answering on 127.0.0.1 at a free port on a
    thread of this process; ``address`` is "127.0.0.1:PORT". Use it as a context
    manager, or call ``stop()``. ``last_refusal`` holds the message of the last 400 or
    500 answer, ``last_cleaned`` the counts of the last answer."""

    def __init__(self, history, settings=Settings()):
        self.store = HistoryStore(history, readonly=True)
        self.last_refusal = None
        self.last_cleaned = None
        self.app = CleaningApp(self.store, settings, on_answer=self._answered)
        super().__init__(self.app, "127.0.0.1", 0, "viro-cleaning",
                         **_server_options(settings))
        self.address = "127.0.0.1:%s" % self.port

    def _answered(self, status, message, cleaned):
        if status == 200:
            self.last_cleaned, self.last_refusal = cleaned, None
        else:
            self.last_refusal = message

    def stop(self):
        super().stop()
        self.store.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
