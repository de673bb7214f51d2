"""The watcher's one use of scoring: the rows of a model's grid that became final in
the store since the last scored row, scored exactly as one `viro score` from the
watch's first row would score them.

A grid row is final once every point the model reads has a stored value at or after
it (its interpolated value cannot change any more), or once a point has been silent for
longer than the gap limit while the others went on (its rows stay missing, and a dead
sensor does not hold the model back). Scoring a row needs the rows before it: a state
holds only after ``persistence`` consecutive rows, and with a model's validation the
suspect is the vote over the last VOTE flagged rows, each at most VOTE rows after the
one before, and the onset rule (:mod:`viro.monitoring.onset`) of each of those rows
reads the rows back to the onset of its suspect's fault. So each read starts
``context(...)`` rows before the first new row (never before the watch's first row,
where `viro score` starts too), scores them all, and keeps the new rows only: what
pieces give is what one pass gives.
"""
import dataclasses
import math

import numpy as np

from viro.cleaning.settings import GridSettings
from viro.monitoring import observations, onset, pairs, scoring

# Most rows read at once: a watcher catching up reads and keeps its state in blocks.
BLOCK_ROWS = 10_000


def voting(model, persistence):
    """Rows before the first new row that are scored again to give it its verdict: the
    rows persistence holds a state over (with the onset rule, STEP_HOLD times as many,
    and the row before them, where the run may begin at a step) and, with a vote, the
    VOTE - 1 flagged rows before it (the furthest VOTE rows apart), each with its own
    persistence."""
    held = max(int(persistence), 1) - 1
    if model.validation is None:
        return held
    if model.validation.onset is not None:
        held = onset.STEP_HOLD * max(int(persistence), 1) - 1
    return (scoring.VOTE - 1) * scoring.VOTE + held


def context(model, persistence):
    """Rows before the first new row that scoring reads to give it its verdict: those
    of ``voting`` and, with the onset rule, the rows before them its rule reads (only
    read, their fault estimates worked out for the points it asks about)."""
    reach = 0 if model.validation is None or model.validation.onset is None \
        else onset.context()
    return voting(model, persistence) + reach


@dataclasses.dataclass
class NewRows:
    """New rows scored: per row its time, whether it was scored, its verdict, suspect
    (point index or -1), its corrected value and fault, its ambiguity group (index into
    ``groups``, the model's groups of point indexes, or -1), and the model's values,
    estimates, residuals and states."""
    points: list
    groups: list
    times: np.ndarray
    scored: np.ndarray
    verdict: np.ndarray
    suspect: np.ndarray
    corrected: np.ndarray
    faults: np.ndarray
    group: np.ndarray
    values: np.ndarray
    estimate: np.ndarray
    residual: np.ndarray
    state: np.ndarray
    point_faults: np.ndarray = None  # rows x points: fault estimates (models with validation)
    partner: np.ndarray = None  # per row: a pair's second point (the suspect its first), -1

    def finding(self, row):
        """What ``row`` opens or holds an episode for: (kind, point, group) with kind
        "sensor" (the suspect, and its ambiguity group or the suspect alone; for two
        points at once "A+B" and the points of both members' groups) or
        "process" (point None, group empty), or None for a row that is normal or not
        scored."""
        if self.verdict[row] == scoring.SENSOR and self.partner is not None \
                and self.partner[row] >= 0:
            first, second = int(self.suspect[row]), int(self.partner[row])
            members = sorted(set(pairs.involved(self.groups, first))
                             | set(pairs.involved(self.groups, second)))
            return ("sensor", pairs.pair_text(self.points, first, second),
                    [self.points[j] for j in members])
        if self.verdict[row] == scoring.SENSOR:
            name = self.points[int(self.suspect[row])]
            if self.group[row] < 0:
                return "sensor", name, [name]
            return "sensor", name, [self.points[j] for j in self.groups[int(self.group[row])]]
        if self.verdict[row] == scoring.PROCESS:
            return "process", None, []
        return None

    def latest(self):
        """The last row's points: [{"name", "state", "value", "estimate",
        "residual", "fault"}], numbers None where missing, the fault estimate None for
        a model without validation."""
        return [{"name": name, "state": scoring.STATES[int(self.state[-1, j])],
                 "value": _number(self.values[-1, j]),
                 "estimate": _number(self.estimate[-1, j]),
                 "residual": _number(self.residual[-1, j]),
                 "fault": (None if self.point_faults is None
                           else _number(self.point_faults[-1, j]))}
                for j, name in enumerate(self.points)]

    def fault(self, row):
        """The suspect's fault estimate on ``row``: its value less its corrected value
        (None without a suspect)."""
        return _number(self.faults[row])

    def corrected_value(self, row):
        return _number(self.corrected[row])


def _number(value):
    return None if np.isnan(value) else float(value)


def final_time(model, last_times, settings=GridSettings()):
    """The last time up to which the model's rows are final, from the last stored time
    of each point it reads; None while a point has none."""
    names = observations.names_read(model)
    if any(name not in last_times for name in names):
        return None
    lasts = [last_times[name] for name in names]
    gap = settings.gap_limit(model.sampling_period_seconds)
    newest = max(lasts)
    live = [last for last in lasts if newest - last <= gap]
    return min(live)


def grid_after(anchor, step, time):
    """The first instant of the grid anchored at ``anchor`` strictly after ``time``."""
    return anchor + (math.floor((time - anchor) / step + 1e-9) + 1) * step


def last_row_by(anchor, step, time):
    """The last instant of the grid at or before ``time`` (None before ``anchor``)."""
    if time < anchor:
        return None
    return anchor + math.floor((time - anchor) / step + 1e-9) * step


def score_new(model, store, anchor, last_scored, until, persistence):
    """NewRows of the rows after ``last_scored`` (None: from ``anchor``) up to the last
    final row at or before ``until``, at most BLOCK_ROWS of them; None when there are
    none."""
    step = model.sampling_period_seconds
    first = anchor if last_scored is None else grid_after(anchor, step, last_scored)
    last = last_row_by(anchor, step, until)
    if last is None or last < first:
        return None
    last = min(last, first + (BLOCK_ROWS - 1) * step)
    read_from = max(anchor, first - context(model, persistence) * step)
    data = observations.read_grid(model, store, read_from, last, "the history store")
    new = data.times >= round(first)
    ahead = max(int(np.count_nonzero(~new)) - voting(model, persistence), 0)
    scores = scoring.score(model, data.values, data.scored, persistence=persistence,
                           context=ahead)
    groups = [] if model.validation is None else [list(g) for g in model.validation.groups]
    return NewRows(points=list(model.points), groups=groups, times=data.times[new],
                   scored=scores.scored[new], verdict=scores.verdict[new],
                   suspect=scores.suspect[new], corrected=scores.corrected[new],
                   faults=scores.fault[new], group=scores.group[new],
                   values=scores.values[new],
                   estimate=scores.estimate[new], residual=scores.residual[new],
                   state=scores.state[new],
                   point_faults=None if scores.faults is None else scores.faults[new],
                   partner=scores.partner[new])
