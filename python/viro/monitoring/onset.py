"""The onset rule: a sensor fault starts without the process moving, a process change
moves the other points at the very rows where the suspect's fault estimate rises.

One row cannot tell a throttled valve from a bias on the discharge pressure: with the
pressure replaced by its fixed point, the row is a lower speed, every residual left
inside its limit. Time can: a transmitter that starts to read wrong does not move the
flow or the current, a valve that closes does, at the rows where the pressure's fault
estimate jumps. So for a flagged row whose single suspect is j:

- the onset t0 is the first row of j's run of fault estimates over its 95 % limit that
  holds the row (rows under the limit for at most BRIDGE rows do not end a run);
- each other point k is compared over the ROWS rows before t0 and the n = min(ROWS,
  row - t0 + 1) rows from t0 on: t_k = (mean after - mean before) / sqrt(v (1 / ROWS +
  1 / n)), v the pooled variance of both windows, at least ``floor_k`` squared (half the
  point's row-to-row noise on the training rows), so that a step is judged against how
  much the point wanders around the onset itself;
- the others moved together when the sum over k != j of t_k^2 is over ``limit[j][n-1]``,
  its 99th percentile over every position of the training rows, and j's own fault
  estimate stepped there too (by over STEP times its 95 % limit). Then the row is a
  process change, not j's fault: its single suspect becomes none (the vote over the
  last flagged rows then counts it as such);
- unless, later in the fault's run and up to the row, the others stepped together
  again, by at least as much as at the onset (both windows of ROWS rows inside the
  run), while j's fault estimate stayed where it was (its step under its 95 % limit):
  a process change's trace on j moves with the operating point (a throttled valve's
  pressure rise grows with the flow squared), a transmitter's bias does not. So a
  fault that began at the very rows of a load step is named once the load moves again.

A row whose onset cannot be placed is judged as without the rule: when the run reaches
back to within BRIDGE rows of the first row scored (it may have begun before), when any
row of the two windows is not scored, or when the onset lies more than REACH rows back
(an episode that long is judged row by row again). Everything a row's rule reads lies
at most REACH + BRIDGE + ROWS + 1 rows before it, so a watcher that scores again that
many rows before its new ones gives them the verdicts of one pass.

The same test holds a state back at a step: a static model lags a plant's own lags
(a temperature following a change of speed over an hour), so where the other points
stepped together at the first row of a point's run over its limit, the point's state
holds only after STEP_HOLD times the usual ``persistence`` rows (the test judged on the
rows up to the one where the state would first hold). A fault that starts at a step is
held a few rows later, a transient that settles within them pages nobody.

The limits are learned at training from the training samples themselves (values in
time order; the rule reads the measured values, not the model, so every training row
is as good as an out-of-fold one) and kept in the model's ``validation`` member as
``onset``; a model file without it scores as before.
"""
import numpy as np

ROWS = 4
BRIDGE = 12
REACH = 288
PERCENTILE = 99.0
STEP = 3.0
FLOOR = 0.5
# a state whose run begins at a step of the others holds after this many times the rows
STEP_HOLD = 2


def context():
    """Rows before a row that its onset rule can read."""
    return REACH + BRIDGE + ROWS + 1


def _moves(X, t0, n, floor):
    """t (len(t0) x points) of the windows of ROWS rows before t0 and n rows from t0
    (n per onset, 1 .. ROWS)."""
    before = X[t0[:, None] + np.arange(-ROWS, 0)[None]]            # m x ROWS x p
    span = np.arange(ROWS)[None]
    inside = span < n[:, None]                                       # m x ROWS
    after = X[np.minimum(t0[:, None] + span, len(X) - 1)]
    weight = inside[:, :, None]
    count = n[:, None].astype(float)
    after_mean = (after * weight).sum(axis=1) / count
    before_mean = before.mean(axis=1)
    squares = ((before - before_mean[:, None]) ** 2).sum(axis=1) \
        + (((after - after_mean[:, None]) ** 2) * weight).sum(axis=1)
    variance = squares / (ROWS + count - 2)
    variance = np.maximum(variance, floor ** 2)
    return (after_mean - before_mean) / np.sqrt(variance * (1.0 / ROWS + 1.0 / count))


def _step(X, t0, n):
    """The mean of X over the n rows from t0 less its mean over the ROWS rows before."""
    before = X[t0[:, None] + np.arange(-ROWS, 0)[None]].mean(axis=1)
    span = np.arange(ROWS)[None]
    inside = (span < n[:, None])[:, :, None]
    after = (X[np.minimum(t0[:, None] + span, len(X) - 1)] * inside).sum(axis=1) / n[:, None]
    return after - before


def member(samples):
    """The ``onset`` member of a model's validation, from its training samples (rows in
    time order): ``rows``, per point ``floor`` and per point the limits for n = 1 ..
    rows rows after the onset. None when the samples are too few."""
    X = np.asarray(samples, dtype=float)
    rows, p = X.shape
    if rows < 4 * ROWS or p < 2:
        return None
    floor = FLOOR * np.diff(X, axis=0).std(axis=0) / np.sqrt(2.0)
    limit = np.zeros((p, ROWS))
    others = ~np.eye(p, dtype=bool)
    for n in range(1, ROWS + 1):
        t0 = np.arange(ROWS, rows - n + 1)
        squares = _moves(X, t0, np.full(len(t0), n), floor) ** 2
        for j in range(p):
            limit[j, n - 1] = np.percentile(squares[:, others[j]].sum(axis=1), PERCENTILE)
    return {"rows": ROWS, "floor": floor.tolist(), "limit": limit.tolist()}


class OnsetError(ValueError):
    """An ``onset`` member that is not the rule's limits for the model's points."""


class Onset:
    """The ``onset`` member, read."""

    def __init__(self, member, points):
        try:
            self.rows = int(member["rows"])
            self.floor = np.asarray(member["floor"], dtype=float)
            self.limit = np.asarray(member["limit"], dtype=float)
        except (KeyError, TypeError, ValueError):
            self.rows, self.floor, self.limit = None, np.zeros(0), np.zeros(0)
        if self.rows != ROWS or self.floor.shape != (points,) \
                or self.limit.shape != (points, ROWS) \
                or not np.all(np.isfinite(self.limit)) or not np.all(np.isfinite(self.floor)) \
                or np.any(self.floor < 0):
            raise OnsetError("its validation's onset is not the onset rule's %d rows and "
                             "finite limits for each of its %d points" % (ROWS, points))


def read(member, points):
    return None if member is None else Onset(member, points)


def onsets(over, rows):
    """Per flagged row (``rows``, indexes in time order) of a suspect whose fault
    estimates are over its limit on the rows ``over``: the first row of the run of
    ``over`` holding it, -1 where no run ends within BRIDGE rows of the row or the run
    may have begun before the first row."""
    marks = np.flatnonzero(over)
    if len(marks) == 0:
        return np.full(len(rows), -1, dtype=np.int64)
    starts = marks[np.r_[True, np.diff(marks) > BRIDGE + 1]]
    last = np.searchsorted(marks, rows, side="right") - 1
    last_mark = marks[np.maximum(last, 0)]
    first = starts[np.maximum(np.searchsorted(starts, last_mark, side="right") - 1, 0)]
    known = (last >= 0) & (rows - last_mark <= BRIDGE) & (first > BRIDGE)
    return np.where(known, first, -1)


class Readings:
    """The rows the rule reads, prepared once per scoring for its every use: the values
    (0 where not finite), which rows are scored, and the count of rows not scored
    before each row (a window holds one when the counts at its two ends differ)."""

    def __init__(self, X, scored):
        self.values = np.where(np.isfinite(X), X, 0.0)
        self.scored = np.asarray(scored, dtype=bool)
        self.unscored = np.r_[0, np.cumsum(~self.scored)]


def _together(seen, floor, j, t0, n):
    """Per onset t0 (n rows from it) of the Readings ``seen``: the sum over the points
    but j of t_k^2, how far they moved together; -inf where t0 is under ROWS or a row of
    either window is not scored."""
    judged = t0 >= ROWS
    top, bottom = np.where(judged, t0 + n, 0), np.where(judged, t0 - ROWS, 0)
    judged &= seen.unscored[top] == seen.unscored[bottom]
    keep = np.flatnonzero(judged)
    result = np.full(len(t0), -np.inf)
    if len(keep):
        moves = _moves(seen.values, t0[keep], n[keep], floor) ** 2
        moves[:, j] = 0.0
        result[keep] = moves.sum(axis=1)
    return result


def _moved(rule, seen, j, t0, n):
    """Per onset t0 (n rows from it): whether the points but j moved together there
    beyond their usual change (False where it cannot be judged, see _together)."""
    return _together(seen, rule.floor, j, t0, n) > rule.limit[j, n - 1]


def settling(rule, seen, over, persistence):
    """Rows x points: where a point's state is not held yet because its run over the
    limit (``over``, rows x points) began as the other points stepped together: the
    rows from the one a state of ``persistence`` rows would first hold on, until
    STEP_HOLD times as many rows of the run. ``seen``: the Readings of the rows."""
    rows, points = over.shape
    waiting = np.zeros(over.shape, dtype=bool)
    k = max(int(persistence), 1)
    if rule is None or rows == 0:
        return waiting
    extra = (STEP_HOLD - 1) * k
    for j in range(points):
        edges = np.diff(np.r_[0, over[:, j].astype(np.int8), 0])
        t0 = np.flatnonzero(edges == 1)
        t0 = t0[t0 + k <= rows]
        stepped = t0[_moved(rule, seen, j, t0, np.full(len(t0), min(k, ROWS)))]
        for first in stepped + k - 1:
            waiting[first:first + extra, j] = True
    return waiting


def vetoed(rule, seen, fault_of, fault_95, rows, suspect):
    """Per flagged row (``rows``) with single ``suspect`` (-1 for none): true where the
    other points moved together at the onset of the suspect's fault, beyond their usual
    change. ``seen``: the Readings of the rows; ``fault_of(j)`` gives point j's fault
    estimates on every row (NaN where not scored)."""
    result = np.zeros(len(rows), dtype=bool)
    if rule is None or len(rows) == 0:
        return result
    for j in np.unique(suspect[suspect >= 0]):
        at = np.flatnonzero(suspect == j)
        size = np.abs(fault_of(j))
        with np.errstate(invalid="ignore"):
            over = (size > fault_95[j]) & seen.scored
        t0 = onsets(over, rows[at])
        keep = np.flatnonzero((t0 >= ROWS) & (rows[at] - t0 <= REACH))
        if len(keep) == 0:
            continue
        t0 = t0[keep]
        n = np.minimum(rows[at][keep] - t0 + 1, ROWS)
        own = np.where(np.isfinite(size), size, 0.0)[:, None]
        moved = _moved(rule, seen, j, t0, n) & (_step(own, t0, n)[:, 0] > STEP * fault_95[j])
        # the release is looked for only where the onset vetoes
        on = np.flatnonzero(moved)
        moved[on] = ~_released(rule, seen, own, fault_95[j], j, t0[on], rows[at][keep][on])
        result[at[keep]] = moved
    return result


def _released(rule, seen, own, limit, j, t0, rows):
    """Per row (``rows``) of a suspect j whose fault began at ``t0``: whether the other
    points stepped together again at a later row t1, by at least as much as at the
    onset, while j's fault estimate (``own``, its size on every row) stayed where it
    was, its step under ``limit``: a process change's trace on j moves with the
    operating point, a sensor's fault does not. Both windows of ROWS rows lie inside
    the fault's run and at or before the row."""
    result = np.zeros(len(rows), dtype=bool)
    last = rows - ROWS + 1
    for start in np.unique(t0):
        mine = np.flatnonzero((t0 == start) & (last >= start + ROWS))
        if len(mine) == 0:
            continue
        t1 = np.arange(start + ROWS, last[mine].max() + 1)
        full = np.full(len(t1), ROWS)
        onset_size = _together(seen, rule.floor, j, np.array([start]), np.array([ROWS]))[0]
        again = (_together(seen, rule.floor, j, t1, full)
                 > max(rule.limit[j, ROWS - 1], onset_size)) \
            & (np.abs(_step(own, t1, full)[:, 0]) < limit)
        if again.any():
            result[mine] = last[mine] >= t1[np.argmax(again)]
    return result
