"""What became of each request of a fleet: a :class:`Result` per request, made from its
training's outcome, kept in the ledger ``fleet.csv`` of the output folder and shown as a
table."""
import csv
import dataclasses
import io
import os
import time
from typing import Optional, Tuple

from rich.console import Console
from rich.table import Table

from viro import atomic, request as reading
from viro.training import folds, trainer

LEDGER = "fleet.csv"
COLUMNS = ("request", "status", "points", "samples_before", "samples_after", "epochs",
           "seconds", "smallest_r2", "smallest_validation_r2", "message")
HEADINGS = ("request", "status", "points", "before", "after", "epochs", "seconds",
            "min r2", "min val r2", "message")
NUMBERS = {"points", "samples_before", "samples_after", "epochs", "seconds", "smallest_r2",
           "smallest_validation_r2"}
SAVE_EVERY = 1.0  # seconds between two writes of the ledger while nothing was trained


@dataclasses.dataclass
class Finished:
    """What a training hands back to the fleet: its outcome (a ``trainer.Outcome``, a
    ``trainer.TrainingRefused``, or the exception it ended with where it ran) and the
    warnings it told on the way."""
    outcome: object
    warnings: Tuple[str, ...] = ()


@dataclasses.dataclass
class Result:
    """One row of the ledger, with the outcome it was made of (None for a request that
    did not train now)."""
    job: object
    status: str            # trained, failed, skipped, interrupted, not started
    points: Optional[int] = None
    samples_before: Optional[int] = None
    samples_after: Optional[int] = None
    epochs: Optional[int] = None
    seconds: Optional[float] = None
    smallest_r2: Optional[float] = None
    smallest_validation_r2: Optional[float] = None
    message: str = ""
    outcome: object = None
    warnings: Tuple[str, ...] = ()

    @property
    def ok(self):
        return self.status in ("trained", "skipped")

    def row(self):
        def show(value, form):
            return "" if value is None else form % value
        return {"request": self.job.source, "status": self.status,
                "points": show(self.points, "%d"),
                "samples_before": show(self.samples_before, "%d"),
                "samples_after": show(self.samples_after, "%d"),
                "epochs": show(self.epochs, "%d"), "seconds": show(self.seconds, "%.1f"),
                "smallest_r2": show(self.smallest_r2, "%.4f"),
                "smallest_validation_r2": show(self.smallest_validation_r2, "%.4f"),
                "message": self.message}


def _whole(value):
    return value if isinstance(value, int) and not isinstance(value, bool) else None


def document_facts(job, document, seconds, validation=None, min_r2=folds.MIN_R2):
    """The row of a trained request from its final document and its validation member
    (None without fold models); its message names the points whose validation r2 is
    under ``min_r2``."""
    info = document.get("Model_info", {}) if isinstance(document, dict) else {}
    r2 = [value for value in info.get("r2", []) if isinstance(value, (int, float))]
    held_out = validation["r2"] if validation else []
    weak = folds.weak_points(validation, reading.point_names(job.request), min_r2)
    return Result(job, "trained",
                  points=len(info.get("r2", [])) or reading.point_count_or_none(job.request),
                  samples_before=_whole(document.get("BeforeCleanSamNum")),
                  samples_after=_whole(document.get("AfterCleanSamNum")),
                  epochs=_whole(info.get("count")), seconds=seconds,
                  smallest_r2=min(r2) if r2 else None,
                  smallest_validation_r2=min(held_out) if held_out else None,
                  message="; ".join(weak))


def failure_message(outcome):
    """One line on why a training ended with the error document."""
    service = outcome.run.service_message
    if service:
        return "the cleaning service refused the query: %s" % service
    text = outcome.error_text.rstrip("\n")
    return text.splitlines()[-1] if text.strip() else "unknown failure"


def result_of(job, finished, min_r2=folds.MIN_R2):
    """The row of a training that finished (a :class:`Finished`); a point whose
    validation r2 is under ``min_r2`` is told in its message and its warnings."""
    outcome = finished.outcome
    points = reading.point_count_or_none(job.request)
    warnings = finished.warnings
    if isinstance(outcome, trainer.Outcome):
        if outcome.trained:
            result = document_facts(job, outcome.document, outcome.seconds,
                                    outcome.validation, min_r2)
            warnings += tuple("warning: " + line for line in folds.weak_points(
                outcome.validation, reading.point_names(job.request), min_r2))
        else:
            run = outcome.run
            rows = run.samples_shape[0] if run.samples_shape else None
            result = Result(job, "failed", points=points, samples_after=rows,
                            epochs=run.count, seconds=outcome.seconds,
                            message=failure_message(outcome))
    elif isinstance(outcome, trainer.TrainingRefused):
        result = Result(job, "failed", points=points,
                        message="refused before training: %s" % outcome)
    else:
        text = str(outcome).strip() or type(outcome).__name__
        result = Result(job, "failed", points=points,
                        message="%s: %s" % (type(outcome).__name__, text.splitlines()[0]))
    return dataclasses.replace(result, outcome=outcome, warnings=warnings)


def one_line(text):
    return " ".join(str(text).split())


class Ledger:
    """The results of a fleet's requests, one row per request. In ``directory`` (None:
    kept in memory only) as ``fleet.csv``, rewritten atomically as soon as a model file
    is written, at most once a second otherwise, and at the fleet's end."""

    def __init__(self, directory, jobs):
        self.path = None if directory is None else os.path.join(directory, LEDGER)
        self.results = {job.index: Result(job, "not started") for job in jobs}
        self._written = 0.0

    def record(self, result):
        self.results[result.job.index] = result
        if result.status == "trained" or time.monotonic() - self._written >= SAVE_EVERY:
            self.save()

    def rows(self):
        return [self.results[k].row() for k in sorted(self.results)]

    def save(self):
        if self.path is None:
            return
        text = io.StringIO()
        writer = csv.DictWriter(text, fieldnames=COLUMNS, lineterminator="\n")
        writer.writeheader()
        for row in self.rows():
            row["message"] = one_line(row["message"])
            writer.writerow(row)
        atomic.write_bytes(self.path, text.getvalue().encode("utf-8"))
        self._written = time.monotonic()


def table(results):
    """The results as a table: one row per request, the numbers right-aligned."""
    shown = Table(box=None, pad_edge=False, padding=(0, 1), show_edge=False)
    for key, heading in zip(COLUMNS, HEADINGS):
        shown.add_column(heading, justify="right" if key in NUMBERS else "left",
                         no_wrap=True)
    for result in results:
        row = result.row()
        shown.add_row(*[one_line(row[key]) for key in COLUMNS])
    return shown


def print_table(results, stream):
    """Writes the table to ``stream``: as wide as it needs to be, with nothing but the
    text where ``stream`` is not a terminal."""
    if stream.isatty():
        Console(file=stream).print(table(results))
        return
    console = Console(file=io.StringIO(), width=1 << 16, color_system=None,
                      force_terminal=False)
    with console.capture() as captured:
        console.print(table(results))
    stream.write("".join(line.rstrip() + "\n" for line in captured.get().splitlines()))
