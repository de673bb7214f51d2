"""What a fleet of trainings shows while it runs.

On a terminal, :class:`LiveDisplay` keeps a live board (rich): the models done of the
total with an estimate of the time left, and a line per running training with its
epoch out of the limit, the current error, its last change and the time it has run.
Elsewhere :class:`LogLines` writes one line per finished model.
"""
import sys
import time
from types import SimpleNamespace

from rich.console import Console, Group
from rich.live import Live
from rich.progress import (
    BarColumn,
    MofNCompleteColumn,
    Progress,
    TextColumn,
    TimeElapsedColumn,
    TimeRemainingColumn,
)
from rich.table import Table


def _seconds(value):
    return "%5.1f s" % value if value < 100 else "%3d:%02d" % divmod(int(value), 60)


def _epoch(snapshot):
    limit = "?" if snapshot.epoch_limit is None else "%d" % snapshot.epoch_limit
    if snapshot.phase == "querying":
        return "querying the service"
    if snapshot.phase == "finishing":
        return "statistics"
    if snapshot.epoch is None:
        return "epoch ? / %s" % limit
    return "epoch %d / %s" % (snapshot.epoch, limit)


def _error(value, form="%.4e"):
    return "" if value is None else form % value


def outcome_line(result, done=None, total=None):
    """One line about a finished request."""
    counted = "" if total is None else "[%d/%d] " % (done, total)
    if result.status == "trained":
        r2 = "" if result.smallest_r2 is None else ", smallest r2 %.4f" % result.smallest_r2
        return "%s%s: trained, %s epochs in %.1f s%s" % (
            counted, result.job.source, result.epochs, result.seconds or 0.0, r2)
    return "%s%s: %s%s" % (counted, result.job.source, result.status,
                           ", " + result.message if result.message else "")


class LiveDisplay:
    """The live board on a terminal (``stream``, standard error by default). With
    ``single``, only the running training's line."""

    def __init__(self, total, stream=None, single=False):
        self.console = Console(file=stream or sys.stderr)
        self.total = total
        self.single = single
        self.done = 0
        self.running = []
        self.overall = Progress(TextColumn("models"), BarColumn(), MofNCompleteColumn(),
                                TextColumn("elapsed"), TimeElapsedColumn(), TextColumn("left"),
                                TimeRemainingColumn(), console=self.console)
        self.task = self.overall.add_task("models", total=total)
        self.live = Live(self, console=self.console, refresh_per_second=4, transient=single)
        self.live.start()

    def __rich__(self):
        board = Table.grid(padding=(0, 2))
        for _ in range(5):
            board.add_column(justify="right")
        board.columns[0].justify = "left"
        for job, snapshot, seconds in sorted(self.running, key=lambda item: item[0].index):
            board.add_row(job.name, _epoch(snapshot), _error(snapshot.error),
                          _error(snapshot.change, "%+.2e"), _seconds(seconds))
        if self.single:
            return board
        return Group(self.overall, board)

    def update(self, running):
        self.running = running

    def finished(self, result):
        self.done += 1
        self.overall.update(self.task, completed=self.done)
        if not self.single:
            self.console.print(outcome_line(result))

    def close(self):
        self.running = []
        self.live.stop()


class LogLines:
    """One line per finished model on ``stream`` (standard error by default)."""

    def __init__(self, total, stream=None):
        self.stream = stream or sys.stderr
        self.total = total
        self.done = 0

    def update(self, running):
        pass

    def finished(self, result):
        self.done += 1
        self.stream.write(outcome_line(result, self.done, self.total) + "\n")
        self.stream.flush()

    def close(self):
        pass


def for_stream(total, stream=None, single=False):
    """The live board when ``stream`` (standard error by default) is a terminal, else
    log lines (none for a single training)."""
    stream = stream or sys.stderr
    if stream.isatty():
        return LiveDisplay(total, stream, single=single)
    if single:
        return Quiet()
    return LogLines(total, stream)


class Quiet:
    """Shows nothing."""

    def update(self, running):
        pass

    def finished(self, result):
        pass

    def close(self):
        pass


def watch(run, name, stream=None, poll=0.1):
    """A live line for one training run on another thread: returns a callable that the
    waiting thread calls with the thread to follow until it ends."""

    display = for_stream(1, stream, single=True)
    job = SimpleNamespace(index=0, name=name)
    started = time.monotonic()

    def follow(thread):
        try:
            while thread.is_alive():
                thread.join(poll)
                display.update([(job, run.snapshot(), time.monotonic() - started)])
        except KeyboardInterrupt:
            run.stop()  # the training ends after its epoch; not left inside the module
            thread.join(5.0)
            raise
        finally:
            display.close()
    return follow
