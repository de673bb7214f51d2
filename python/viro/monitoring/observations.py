"""New samples of a model's points for scoring: the values on the model's sampling grid
between two times, from the history store or from a CSV export.

The grid and the interpolation are the cleaning service's (``service.cleaning``), the
CSV reading is the import's (``service.csvimport``); nothing is cleaned away: stuck
values, values out of bounds and dead zones stay, since they are what scoring has to
catch. A row is scored when every model point has a value there and the request's
condition holds (the condition as the trainer sends it to the service).
"""
import contextlib
import dataclasses
import os
import tempfile

import numpy as np

from viro.cleaning.constraint import Constraint, ConstraintError
from viro.cleaning.grid import grid_rows, grid_values
from viro.cleaning.settings import GridSettings
from viro.errors import ViroError
from viro.history import csvimport, names as point_names, times as time_texts
from viro.history.store import HistoryStore, UnknownPoints


# The most grid rows one scoring reads: a year at a 16 s step, 3.8 years at a minute;
# each row of each point is held in several float arrays while it is scored.
MAX_ROWS = 2_000_000

class DataError(ViroError, ValueError):
    """The samples cannot be had; the text says why, in one line."""


@dataclasses.dataclass
class Observations:
    times: np.ndarray       # grid instants, whole seconds of the store's time base
    values: np.ndarray      # rows x model points, NaN where a value is missing
    complete: np.ndarray    # every model point has a value
    condition: np.ndarray   # the request's condition holds
    source: str

    @property
    def scored(self):
        return self.complete & self.condition


def condition_of(model):
    """The model's condition as a Constraint; DataError when it cannot be read."""
    try:
        return Constraint(model.condition)
    except ConstraintError as error:
        raise DataError("the model's condition %r cannot be read: %s"
                        % (model.request.get("conditon"), error)) from None


def names_read(model, condition=None):
    """Every point a model reads: its own, then its condition's."""
    condition = condition if condition is not None else condition_of(model)
    return list(dict.fromkeys(list(model.points) + list(condition.points)))


def read_store(model, store, start, end, source, settings=GridSettings(),
               max_rows=MAX_ROWS):
    """The Observations of ``model``'s points in an open HistoryStore from ``start`` to
    ``end`` (seconds, both included); a span of more than ``max_rows`` grid rows is a
    DataError before anything is read, and so is a span without a complete row."""
    if end < start:
        raise DataError("the time range ends (%s) before it starts (%s)"
                        % (time_texts.format(end), time_texts.format(start)))
    rows = grid_rows([(start, end)], model.sampling_period_seconds)
    if rows > max_rows:
        raise DataError("the span asks for %d rows of the model's %g s grid, more than "
                        "--max-rows %d; score a shorter span" % (
                            rows, model.sampling_period_seconds, max_rows))
    found = read_grid(model, store, start, end, source, settings)
    if not found.complete.any():
        raise DataError("%s has no values of all the model's points between %s and %s"
                        % (source, time_texts.format(start), time_texts.format(end)))
    return found


def read_grid(model, store, start, end, source, settings=GridSettings()):
    """The Observations of ``model``'s points from ``start`` to ``end``, complete rows
    or not."""
    if end < start:
        raise DataError("the time range ends (%s) before it starts (%s)"
                        % (time_texts.format(end), time_texts.format(start)))
    condition = condition_of(model)
    names = names_read(model, condition)
    try:
        ids = store.point_ids(names, distinct=model.points)
    except UnknownPoints as error:
        raise DataError("%s holds no values of the model's point%s %s" % (
            source, "s" if len(error.names) > 1 else "", ", ".join(
                point_names.shown(name) + (" (nearest stored: %s)" % ", ".join(
                    map(point_names.shown, error.nearest[name]))
                    if error.nearest.get(name) else "")
                for name in error.names))) from None
    step = model.sampling_period_seconds
    grids, columns = grid_values([(start, end)], step, names,
                                 lambda name, first, last: store.read(ids[name], first, last),
                                 settings.gap_limit(step))
    instants = grids[0]
    values = np.column_stack([columns[name] for name in model.points])
    complete = ~np.isnan(values).any(axis=1)
    holds = condition.evaluate({name: columns[name] for name in condition.points},
                               len(instants))
    return Observations(times=np.round(instants).astype(np.int64), values=values,
                        complete=complete, condition=np.asarray(holds, dtype=bool),
                        source=source)


@contextlib.contextmanager
def history_store(path):
    """The history store file ``path``, open for reading, and its name as a source."""
    if not os.path.isfile(path):
        raise DataError("no history store at %s" % path)
    with HistoryStore(path, readonly=True) as store:
        yield store, "the history %s" % path


@contextlib.contextmanager
def csv_store(path, **reading):
    """A CSV file in one of the import's layouts, read into a temporary store by the
    import itself (so both read alike: ``reading`` holds the import's keywords), open for
    reading, and its name as a source."""

    with tempfile.TemporaryDirectory(prefix="viro-score-") as folder:
        store_path = os.path.join(folder, "history.sqlite")
        try:
            csvimport.import_files(store_path, [path], **reading)
        except (csvimport.CsvError, OSError) as error:
            raise DataError("cannot read the CSV %s: %s" % (
                path, getattr(error, "strerror", None) or error)) from None
        with HistoryStore(store_path, readonly=True) as store:
            yield store, "the CSV %s" % path


def from_history(model, path, start, end, settings=GridSettings()):
    """The Observations from the history store file ``path``."""
    with history_store(path) as (store, source):
        return read_store(model, store, start, end, source, settings)


def stored_span(model, store):
    """(first, last): the span in which every point of the model has stored values
    (first > last when they do not overlap); None when one has none."""
    spans = {name: (first, last) for name, count, first, last in store.points() if count}
    if not all(name in spans for name in model.points):
        return None
    return (max(spans[name][0] for name in model.points),
            min(spans[name][1] for name in model.points))
