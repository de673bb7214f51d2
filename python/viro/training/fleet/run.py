"""A fleet's run: each request either kept (its model is there), failed at once (it
cannot be read, or the checks refuse it), or trained on a pool, the largest first;
each model file written as its training finishes and the ledger kept up to date;
Ctrl-C stops the trainings, keeps the finished model files and writes the ledger."""
import dataclasses
import threading
from typing import List

from viro import request as reading
from viro.training import folds

from . import model_files
from .jobs import by_work
from .ledger import Result, result_of

REFRESH = 0.1  # seconds between two updates of the display's running lines


@dataclasses.dataclass
class Summary:
    results: List[Result]
    interrupted: bool = False

    def count(self, *statuses):
        return sum(1 for result in self.results if result.status in statuses)

    @property
    def ok(self):
        return not self.interrupted and all(result.ok for result in self.results)


class _Board:
    """Keeps a display's lines of the trainings under way, and what the pool tells of
    its cluster, up to date from a thread of its own while the fleet waits for the
    next training to finish."""

    def __init__(self, pool, display):
        self.pool, self.display = pool, display
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._refresh, name="viro-fleet-board",
                                        daemon=True)
        self._thread.start()

    def _refresh(self):
        while not self._done.wait(REFRESH):
            for text in self.pool.notices():
                self.display.told(text)
            self.display.update(self.pool.running())

    def stop(self):
        self._done.set()
        self._thread.join()


def decided_before_training(job, force, keep_trained):
    """The row of a job that does not train now (None when it trains): a request that
    cannot be read fails, one the checks refuse fails unless ``force``, and one whose
    model is already there is kept when ``keep_trained`` unless ``force``."""
    if job.problem is not None:
        return Result(job, "failed", message=job.problem)
    if force:
        return None
    if job.problems:
        return Result(job, "failed", message="; ".join(job.problems))
    return model_files.already_trained(job) if keep_trained else None


def run(jobs, pool, display, ledger, force=False, keep_trained=True, min_r2=folds.MIN_R2):
    """Trains ``jobs`` on ``pool`` (a LocalPool or ClusterPool), showing them on
    ``display`` and keeping ``ledger``; returns the :class:`Summary`. ``force`` trains
    the requests the checks refuse, tells the refusals of their cleaned samples
    instead, and trains again those whose model is already there (which
    ``keep_trained`` false does too). A point under ``min_r2`` validation r2 is told."""
    waiting = {}
    for job in jobs:
        decided = decided_before_training(job, force, keep_trained)
        if decided is None:
            waiting[job.index] = job
        else:
            ledger.record(decided)
            display.finished(decided)
    for job in by_work(waiting.values()):
        pool.submit(job)
    interrupted = False
    board = None
    try:
        board = _Board(pool, display)
        for job, finished in pool.completed():
            result = model_files.write(result_of(job, finished, min_r2))
            ledger.record(result)
            del waiting[job.index]
            display.finished(result)
    except KeyboardInterrupt:
        interrupted = True
        running = {job.index for job, _, _ in pool.running()}
        pool.stop()
        for index, job in waiting.items():
            status = "interrupted" if index in running else "not started"
            ledger.record(Result(job, status, points=reading.point_count_or_none(job.request)))
    finally:
        if board is not None:
            board.stop()
        pool.close()
        display.close()
        ledger.save()
    return Summary([ledger.results[job.index] for job in jobs], interrupted)
