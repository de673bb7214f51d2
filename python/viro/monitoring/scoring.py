"""Scoring rows of new samples with a model: estimates, residuals, fault estimates, the
state of each point with persistence, and the verdict of each row.

- Estimate and residual: the network's reconstruction of the row and the measured
  value minus it, in engineering units.
- Fault estimate of a point (models with validation): f_j = x_j - z_j, z_j the
  network's fixed-point estimate of j with the other points held
  (:mod:`viro.monitoring.network`): the fault on j that would explain the row.
- State of a point: ``warn`` over its 95 % limit, ``alarm`` over its 99 % limit, else
  ``ok``. A model with validation judges |f_j| against the out-of-fold fault limits;
  a model without (an older file) judges |residual| against ``QCUL_95_line`` and
  ``QCUL_99_line``. Where the validation has its ``conditioning``, a fault estimate
  that is ill-conditioned on its row (the row's local redundancy |1 - d x^_j / d x_j|
  under the point's ``conditioning``, residual_95 / fault_95: the residual's normal
  band, divided by it, would reach past the fault limit) counts only when the residual
  it comes from is over its ``residual_95`` too. A state holds only once it has been
  met on ``persistence`` consecutive scored rows (a row not scored breaks the run), so
  a single spike pages nobody; with validation, on twice as many where its run began
  as the other points stepped together (:func:`viro.monitoring.onset.settling`: a
  static model lags the plant's own lags through a change of operating point).
- The bottleneck check (models with validation): the row's Hotelling T^2 of the
  bottleneck layer over its out-of-fold limit, held the same way, flags the row too,
  so that a process change that stays on the model's surface is still seen.
- Verdict of a flagged row: the isolation (``isolation``) names the single point that
  explains it, if any. With validation, a suspect whose fault estimate rose over its
  limit at the very rows where the other points stepped together is none (the onset
  rule, ``onset``: a process change). The suspect of a row is then the vote over the
  last VOTE flagged rows (a flagged row more than VOTE rows after the one before
  starts a new count): the most frequent ambiguity group among their single suspects,
  "none" counting as a vote too, and of that group its most frequent member; a tie
  goes to the row's own. ``sensor`` when the vote names a point (with its corrected
  value, its fault estimate and its ambiguity group), else ``process`` (a process
  change, or outside the training envelope). Rows not scored (a missing or
  non-finite value, the request's condition false, or no finite estimate) are
  ``not scored``.
"""
import dataclasses

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view

from viro.monitoring import isolation, network, onset, pairs

NOT_SCORED, OK, WARN, ALARM = -1, 0, 1, 2
STATES = {NOT_SCORED: "-", OK: "ok", WARN: "warn", ALARM: "alarm"}
VERDICT_NOT_SCORED, NORMAL, SENSOR, PROCESS = -1, 0, 1, 2
VERDICTS = {VERDICT_NOT_SCORED: "not scored", NORMAL: "normal", SENSOR: "sensor",
            PROCESS: "process"}
# Flagged rows isolated at a time: isolation holds rows x points x points values.
ISOLATION_BLOCK = 20_000
# Rows given their fault estimates at a time: the estimates hold rows x points x
# bottleneck values (a year of 5-minute rows of 20 points at once doubled the peak memory
# of `viro score`)
ESTIMATE_BLOCK = 16_384
VOTE = 12
# the one-step fault estimate is taken to the fixed point where it is over this share
# of the point's 95 % fault limit
REFINE = 0.8


@dataclasses.dataclass
class Scores:
    values: np.ndarray      # rows x points as given
    estimate: np.ndarray    # rows x points, NaN where not scored
    residual: np.ndarray
    state: np.ndarray       # rows x points: NOT_SCORED, OK, WARN or ALARM
    verdict: np.ndarray     # per row: VERDICT_NOT_SCORED, NORMAL, SENSOR or PROCESS
    suspect: np.ndarray     # per row: point index, -1 for none
    corrected: np.ndarray   # per row: the suspect's corrected value, NaN for none
    ambiguous: np.ndarray   # per row: several points explained it, or its suspect has a group
    scored: np.ndarray      # per row
    fault: np.ndarray       # per row: the suspect's value minus its corrected value
    group: np.ndarray       # per row: index into the model's groups of the suspect's, -1
    faults: np.ndarray = None  # rows x points: fault estimates (models with validation)
    t2: np.ndarray = None      # per row: the bottleneck's T^2 (models with validation)
    partner: np.ndarray = None  # per row: a pair's second point (the suspect its first), -1
    pair_corrected: np.ndarray = None  # rows x 2: a pair's corrected values, NaN
    # rows x points: the fault estimate counts toward the point's state (False where it
    # is ill-conditioned and its residual inside its band); None: every estimate counts
    trusted: np.ndarray = None

    def named(self, point):
        """Rows on which ``point`` is named, alone or in a pair."""
        return (self.suspect == point) | (self.partner == point)

    def corrected_of(self, point):
        """Per row ``point``'s corrected value where it is named, NaN elsewhere."""
        in_pair = self.partner >= 0
        return np.select([(self.suspect == point) & ~in_pair,
                          (self.suspect == point) & in_pair, self.partner == point],
                         [self.corrected, self.pair_corrected[:, 0],
                          self.pair_corrected[:, 1]], np.nan)


def persistent(level, scored, persistence):
    """The level each row holds: the smallest raw level over the last ``persistence``
    rows when all of them are scored, OK otherwise (NOT_SCORED on rows not scored)."""
    rows = len(level)
    k = max(int(persistence), 1)
    if rows == 0 or k == 1:
        return np.where(scored[:, None], level, NOT_SCORED)
    marked = np.where(scored[:, None], level, NOT_SCORED)
    padded = np.concatenate([np.full((k - 1, level.shape[1]), NOT_SCORED, dtype=level.dtype),
                             marked])
    lowest = sliding_window_view(padded, k, axis=0).min(axis=-1)
    held = np.where(lowest == NOT_SCORED, OK, lowest)
    return np.where(scored[:, None], held, NOT_SCORED).astype(np.int8)


def voted(raw, rows, groups, points, window=VOTE):
    """The suspect of each flagged row (``rows``: their indexes, in order; ``raw``: their
    single suspects, -1 for none) by the vote over the last ``window`` flagged rows."""
    n = len(raw)
    if n == 0:
        return raw
    label = np.arange(points + 1)           # a label per point, pooled in groups; none
    for group in groups:
        label[group] = group[0]
    votes = np.where(raw >= 0, label[np.maximum(raw, 0)], points)
    start = np.flatnonzero(np.r_[True, np.diff(rows) > window])
    first = np.maximum(np.arange(n) - window + 1,
                       start[np.searchsorted(start, np.arange(n), side="right") - 1])

    def counts(values, width):
        total = np.zeros((n + 1, width), dtype=np.int32)
        total[1:][np.arange(n), values] = 1
        np.cumsum(total, axis=0, out=total)
        return total[1:] - total[first]

    by_label = counts(votes, points + 1).astype(float)
    by_label[np.arange(n), votes] += 0.5     # a tie goes to the row's own
    winner = by_label.argmax(axis=1)
    by_point = counts(np.maximum(raw, 0), points).astype(float) * (raw >= 0)[:, None]
    by_point[np.arange(n), np.maximum(raw, 0)] += 0.5 * (raw >= 0)
    members = label[None, :points] == winner[:, None]
    named = np.where(members, by_point, -1.0).argmax(axis=1)
    return np.where(winner == points, -1, named)


def score(model, X, scored=None, persistence=3, with_pairs=False, context=0):
    """The Scores of rows ``X`` (rows x the model's points, in time order on its grid).
    ``scored`` marks the rows to score (default: those without a missing value).
    ``context``: the first rows only give the onset rule of the others what it reads
    (a watcher's rows before the vote's reach); they are not scored themselves, and
    their fault estimates are worked out only for the points the rule asks about."""
    X = np.asarray(X, dtype=float)
    rows, width = X.shape
    if width != len(model.points):
        raise ValueError("score takes rows of the model's %d points, not %d"
                         % (len(model.points), width))
    present = np.isfinite(X).all(axis=1)
    scored = present if scored is None else (np.asarray(scored, dtype=bool) & present)
    checked = model.validation
    lead = 0 if checked is None or checked.onset is None else min(max(int(context), 0), rows)
    reading = scored.copy()   # the rows the onset rule reads, as one pass scores them
    scored[:lead] = False
    estimate = np.full_like(X, np.nan)
    faults = t2 = fixed = None
    level = np.zeros(X.shape, dtype=np.int8)
    if checked is None:
        estimate[scored] = model.reconstruct(X[scored])
        judged, low, high = np.abs(X - estimate), model.q95, model.q99
    else:
        faults, fixed = np.full_like(X, np.nan), np.full_like(X, np.nan)
        local = np.full_like(X, np.nan)
        t2 = np.full(rows, np.nan)
        for rows_of in np.array_split(np.flatnonzero(scored),
                                      -(-int(scored.sum()) // ESTIMATE_BLOCK) or 1):
            faults[rows_of], fixed[rows_of], estimate[rows_of], y2, local[rows_of] = \
                network.fault_estimates(model, X[rows_of],
                                        refine_over=REFINE * checked.fault_95,
                                        with_redundancy=True)
            t2[rows_of] = network.hotelling(y2, checked.bottleneck_mean,
                                            checked.bottleneck_inverse)
        judged, low, high = np.abs(faults), checked.fault_95, checked.fault_99
    scored &= np.isfinite(estimate).all(axis=1)
    residual = X - estimate
    over = judged > low
    trusted = None
    if checked is not None and checked.conditioning is not None:
        with np.errstate(invalid="ignore"):
            trusted = (np.abs(local) >= checked.conditioning) \
                | (np.abs(residual) > checked.residual_95)
        over &= trusted
    level[over] = WARN
    level[over & (judged > high)] = ALARM
    state = persistent(level, scored, persistence)
    seen = None
    if checked is not None and checked.onset is not None:
        seen = onset.Readings(X, _read(model, X, reading, scored, lead))
        waiting = onset.settling(checked.onset, seen, level >= WARN, persistence)
        state[waiting & (state > OK)] = OK
    flags = (state >= WARN).any(axis=1)
    if checked is not None:
        beyond = np.where(t2 > checked.t2_limit, WARN, OK).astype(np.int8)[:, None]
        flags |= persistent(beyond, scored, persistence)[:, 0] >= WARN

    verdict = np.where(scored, NORMAL, VERDICT_NOT_SCORED).astype(np.int8)
    suspect = np.full(rows, -1, dtype=np.int64)
    corrected = np.full(rows, np.nan)
    ambiguous = np.zeros(rows, dtype=bool)
    group = np.full(rows, -1, dtype=np.int64)
    flagged = np.flatnonzero(scored & flags)
    raw = np.full(len(flagged), -1, dtype=np.int64)
    replaced = np.full((len(flagged), width), np.nan)
    for first in range(0, len(flagged), ISOLATION_BLOCK):
        block = slice(first, first + ISOLATION_BLOCK)
        rows_of = flagged[block]
        found = isolation.isolate(model, X[rows_of],
                                  None if fixed is None else fixed[rows_of])
        raw[block] = found.suspect
        replaced[block] = found.fixed
        ambiguous[flagged[block]] = found.ambiguous
    named = raw
    partner = np.full(len(flagged), -1, dtype=np.int64)
    pair_fixed = np.full((len(flagged), 2), np.nan)
    if checked is not None:
        moved = onset.vetoed(checked.onset, seen,
                             _faults_of(model, X, faults, reading, lead), checked.fault_95,
                             flagged, raw)
        raw = np.where(moved, -1, raw)
        codes, alike, count = raw, checked.groups, width
        if with_pairs:
            codes, alike, count = pairs.coded(model, X[flagged], raw)
            codes = np.where(moved, -1, codes)
        named, partner, pair_fixed = pairs.decoded(
            model, X[flagged], voted(codes, flagged, alike, count))
        of_group = np.full(width, -1, dtype=np.int64)
        for index, members in enumerate(checked.groups):
            of_group[members] = index
        group[flagged] = np.where(named >= 0, of_group[np.maximum(named, 0)], -1)
        ambiguous |= group >= 0
    verdict[flagged] = np.where(named >= 0, SENSOR, PROCESS)
    suspect[flagged] = named
    corrected[flagged] = np.where((named >= 0) & (partner < 0),
                                  replaced[np.arange(len(flagged)), np.maximum(named, 0)],
                                  np.nan)
    fault = np.full(rows, np.nan)
    sensor = suspect >= 0
    fault[sensor] = X[sensor, suspect[sensor]] - corrected[sensor]
    partners = np.full(rows, -1, dtype=np.int64)
    partners[flagged] = partner
    pair_corrected = np.full((rows, 2), np.nan)
    pair_corrected[flagged] = pair_fixed
    return Scores(values=X, estimate=estimate, residual=residual, state=state,
                  verdict=verdict, suspect=suspect, corrected=corrected,
                  ambiguous=ambiguous, scored=scored, fault=fault, group=group,
                  faults=faults, t2=t2, partner=partners, pair_corrected=pair_corrected,
                  trusted=trusted)


def _read(model, X, reading, scored, lead):
    """The rows the onset rule reads as scored: those scored, and of the ``lead`` rows
    before them those one pass would score."""
    found = scored.copy()
    ahead = np.flatnonzero(reading[:lead])
    if len(ahead):
        found[ahead] = np.isfinite(model.reconstruct(X[ahead])).all(axis=1)
    return found


def _faults_of(model, X, faults, reading, lead):
    """fault_of(j): point j's fault estimates on every row, those of the ``lead`` rows
    worked out when asked (to the fixed point where one pass takes them there)."""
    ahead = np.flatnonzero(reading[:lead])
    limit = model.validation.fault_95

    def fault_of(j):
        column = faults[:, j].copy()
        if len(ahead):
            only = np.full(len(limit), np.inf)
            only[j] = REFINE * limit[j]
            column[ahead] = network.fault_estimates(model, X[ahead], refine_over=only)[0][:, j]
        return column
    return fault_of


def runs(mask):
    """(first, last) row of every run of true values in a boolean array."""
    mask = np.asarray(mask, dtype=bool)
    if not mask.any():
        return []
    edges = np.diff(np.r_[0, mask.astype(np.int8), 0])
    return [(int(a), int(b)) for a, b in zip(np.flatnonzero(edges == 1),
                                              np.flatnonzero(edges == -1) - 1)]


def episodes_of(mask, bridge=0, breaks=None):
    """(first, last) rows of the runs of ``mask``, runs apart by at most ``bridge`` rows
    joined unless a row between them is in ``breaks``."""
    found = runs(mask)
    if bridge <= 0 or len(found) < 2:
        return found
    breaks = np.zeros(len(mask), dtype=bool) if breaks is None else breaks
    joined = [list(found[0])]
    for first, last in found[1:]:
        if first - joined[-1][1] - 1 <= bridge and not breaks[joined[-1][1] + 1:first].any():
            joined[-1][1] = last
        else:
            joined.append([first, last])
    return [(int(a), int(b)) for a, b in joined]


def episodes(scores, point, bridge=0):
    """(first, last) rows of the episodes in which ``point`` was the suspect (alone or
    in a pair); runs apart by at most ``bridge`` rows that name no other suspect are
    joined."""
    named = scores.named(point)
    return episodes_of(named, bridge, breaks=(scores.suspect >= 0) & ~named)
