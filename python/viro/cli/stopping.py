"""How the commands that run until they are told to end (``viro watch``, ``viro history
follow``, ``viro history demo-server``) end on a signal: Ctrl-C (SIGINT) ends one with
INTERRUPTED, as it ends every command but ``viro serve`` (whose normal end either signal
is: SUCCESS); SIGTERM, the way a service manager ends one, with SUCCESS. A command without an event loop learns of either through an exception raised
at once or, inside a write, once it is done (:class:`Guard`); an event loop's command
handles :data:`SIGNALS` with the loop's own signal handlers."""
import contextlib
import signal

from viro.errors import ExitStatus

SIGNALS = (signal.SIGINT, signal.SIGTERM)


def exit_status(number):
    """The exit status of a command that signal ``number`` ended (None: none did)."""
    return ExitStatus.INTERRUPTED if number == signal.SIGINT else ExitStatus.SUCCESS


class Stopped(BaseException):
    """SIGTERM: the command is asked to end; ``number``, the signal."""

    def __init__(self, number):
        super().__init__(number)
        self.number = number


class Guard:
    """Signal handling around writes, for a command without an event loop: Ctrl-C
    (KeyboardInterrupt) and SIGTERM (:class:`Stopped`) are raised at once, or, during a
    write (``with guard():``), as soon as it is done. ``with guard.installed():``
    handles both signals so while the block runs."""

    def __init__(self):
        self.depth = 0
        self.pending = None

    def handle(self, number, frame):
        if self.depth:
            self.pending = number
        else:
            self.end(number)

    @staticmethod
    def end(number):
        if number == signal.SIGINT:
            raise KeyboardInterrupt
        raise Stopped(number)

    @contextlib.contextmanager
    def __call__(self):
        self.depth += 1
        try:
            yield
        finally:
            self.depth -= 1
            if not self.depth and self.pending is not None:
                number, self.pending = self.pending, None
                self.end(number)

    @contextlib.contextmanager
    def installed(self):
        previous = {number: signal.signal(number, self.handle) for number in SIGNALS}
        try:
            yield
        finally:
            for number, handler in previous.items():
                signal.signal(number, handler)
