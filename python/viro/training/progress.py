"""What a fleet of trainings shows while it runs.

On a terminal, :class:`LiveDisplay` keeps a live board (rich): the models done of the
total with an estimate of the time left, and a line per running training with its
epoch out of the limit, the current error, its last change and the time it has run;
for a single training, that training's line alone. Elsewhere :class:`LogLines` writes
one line per finished model (:class:`Quiet`, nothing, for a single training). Every
display shows what it is told of the cluster (a worker that left) as a line.
"""
import datetime
import sys

from rich.console import Console, Group
from rich.live import Live
from rich.progress import (
    BarColumn,
    MofNCompleteColumn,
    Progress,
    ProgressColumn,
    TextColumn,
    TimeElapsedColumn,
)
from rich.table import Table
from rich.text import Text


def _seconds(value):
    return "%5.1f s" % value if value < 100 else "%3d:%02d" % divmod(int(value), 60)


def _epoch(snapshot):
    limit = "?" if snapshot.epoch_limit is None else "%d" % snapshot.epoch_limit
    if snapshot.phase == "querying":
        return "querying the service"
    if snapshot.phase == "finishing":
        return "statistics"
    if snapshot.phase == "validation":
        return "limits from the fold models"
    if snapshot.phase == "folds":
        return "fold models" + ("" if snapshot.epoch is None else
                                ", epoch %d / %s" % (snapshot.epoch, limit))
    if snapshot.epoch is None:
        return "epoch ? / %s" % limit
    return "epoch %d / %s" % (snapshot.epoch, limit)


def _error(value, form):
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


def time_left(elapsed, trained, to_train):
    """Seconds left at the pace so far: the time per model trained now times the models
    still to train (None before the first). It grows while no model finishes, so the
    estimate never stands still while the last trainings take longer than the first."""
    if not trained or elapsed is None:
        return None
    return elapsed / trained * max(0, to_train - trained)


class TimeLeftColumn(ProgressColumn):
    """The time left of a task whose fields count the models ``trained`` now and those
    ``to_train`` (the ones kept or refused at once do not set the pace)."""

    def render(self, task):
        left = time_left(task.elapsed, task.fields.get("trained"), task.fields.get("to_train"))
        if left is None:
            return Text("-:--:--", style="progress.remaining")
        return Text(str(datetime.timedelta(seconds=round(left))), style="progress.remaining")


class LiveDisplay:
    """The live board on a terminal (``stream``, standard error by default). With
    ``single``, only the running training's line. ``clock`` is the board's time."""

    def __init__(self, total, stream=None, single=False, clock=None):
        self.console = Console(file=stream or sys.stderr)
        self.total = total
        self.single = single
        self.done = 0
        self.trained = 0
        self.to_train = total
        self.running = []
        extra = {} if clock is None else {"get_time": clock}
        self.overall = Progress(TextColumn("models"), BarColumn(), MofNCompleteColumn(),
                                TextColumn("elapsed"), TimeElapsedColumn(), TextColumn("left"),
                                TimeLeftColumn(), console=self.console, **extra)
        self.task = self.overall.add_task("models", total=total, trained=0, to_train=total)
        self.live = Live(self, console=self.console, refresh_per_second=4, transient=single)
        self.live.start()

    def __rich__(self):
        board = Table.grid(padding=(0, 2))
        for _ in range(5):
            board.add_column(justify="right")
        board.columns[0].justify = "left"
        for job, snapshot, seconds in sorted(self.running, key=lambda item: item[0].index):
            board.add_row(job.name, _epoch(snapshot), _error(snapshot.error, "error %.4e"),
                          _error(snapshot.change, "change %+.2e"), _seconds(seconds))
        if self.single:
            return board
        return Group(self.overall, board)

    def update(self, running):
        self.running = running

    def finished(self, result):
        self.done += 1
        if result.outcome is None:  # kept, refused or stopped: no training now
            self.to_train -= 1
        else:
            self.trained += 1
        self.overall.update(self.task, completed=self.done, trained=self.trained,
                            to_train=self.to_train)
        if not self.single:
            self.console.print(outcome_line(result))

    def told(self, text):
        self.console.print(text)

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
        self.told(outcome_line(result, self.done, self.total))

    def told(self, text):
        self.stream.write(text + "\n")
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

    def told(self, text):
        pass

    def close(self):
        pass
