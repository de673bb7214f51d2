"""Scoring rows of new samples with a model: estimates, residuals, the state of each
point with persistence, and the verdict of each row.

- Estimate and residual: the network's reconstruction of the row and the measured
  value minus it, in engineering units.
- State of a point: ``warn`` when |residual| is over its ``QCUL_95_line``, ``alarm``
  over its ``QCUL_99_line``, else ``ok``; a state holds only once it has been met on
  ``persistence`` consecutive scored rows (a row not scored breaks the run), so a single
  spike pages nobody.
- Verdict of a row: ``normal`` when every point is ``ok``; else the isolation
  (``isolation``) decides between ``sensor`` (one suspect point, with its corrected
  value) and ``process`` (a process change, or outside the training envelope). Rows not
  scored (a missing value, or the request's condition false) are ``not scored``.
"""
import dataclasses

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view

from viro.monitoring import isolation

NOT_SCORED, OK, WARN, ALARM = -1, 0, 1, 2
STATES = {NOT_SCORED: "-", OK: "ok", WARN: "warn", ALARM: "alarm"}
VERDICT_NOT_SCORED, NORMAL, SENSOR, PROCESS = -1, 0, 1, 2
VERDICTS = {VERDICT_NOT_SCORED: "not scored", NORMAL: "normal", SENSOR: "sensor",
            PROCESS: "process"}
# Flagged rows isolated at a time: isolation holds rows x points x points values.
ISOLATION_BLOCK = 20_000


@dataclasses.dataclass
class Scores:
    values: np.ndarray      # rows x points as given
    estimate: np.ndarray    # rows x points, NaN where not scored
    residual: np.ndarray
    state: np.ndarray       # rows x points: NOT_SCORED, OK, WARN or ALARM
    verdict: np.ndarray     # per row: VERDICT_NOT_SCORED, NORMAL, SENSOR or PROCESS
    suspect: np.ndarray     # per row: point index, -1 for none
    corrected: np.ndarray   # per row: the suspect's corrected value, NaN for none
    ambiguous: np.ndarray   # per row: more than one single point explained it
    scored: np.ndarray      # per row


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


def score(model, X, scored=None, persistence=3):
    """The Scores of rows ``X`` (rows x the model's points, in time order on its grid).
    ``scored`` marks the rows to score (default: those without a missing value)."""
    X = np.asarray(X, dtype=float)
    rows, width = X.shape
    if width != len(model.points):
        raise ValueError("score takes rows of the model's %d points, not %d"
                         % (len(model.points), width))
    present = ~np.isnan(X).any(axis=1)
    scored = present if scored is None else (np.asarray(scored, dtype=bool) & present)
    estimate = np.full_like(X, np.nan)
    estimate[scored] = model.reconstruct(X[scored])
    residual = X - estimate
    magnitude = np.abs(residual)
    level = np.zeros(X.shape, dtype=np.int8)
    level[magnitude > model.q95] = WARN
    level[magnitude > model.q99] = ALARM
    state = persistent(level, scored, persistence)

    verdict = np.where(scored, NORMAL, VERDICT_NOT_SCORED).astype(np.int8)
    suspect = np.full(rows, -1, dtype=np.int64)
    corrected = np.full(rows, np.nan)
    ambiguous = np.zeros(rows, dtype=bool)
    flagged = np.flatnonzero(scored & (state >= WARN).any(axis=1))
    for first in range(0, len(flagged), ISOLATION_BLOCK):
        rows = flagged[first:first + ISOLATION_BLOCK]
        found = isolation.isolate(model, X[rows])
        verdict[rows] = np.where(found.suspect >= 0, SENSOR, PROCESS)
        suspect[rows] = found.suspect
        corrected[rows] = found.corrected
        ambiguous[rows] = found.ambiguous
    return Scores(values=X, estimate=estimate, residual=residual, state=state,
                  verdict=verdict, suspect=suspect, corrected=corrected,
                  ambiguous=ambiguous, scored=scored)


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
    """(first, last) rows of the episodes in which ``point`` was the suspect; runs
    apart by at most ``bridge`` rows that name no other suspect are joined."""
    named = scores.suspect == point
    return episodes_of(named, bridge, breaks=(scores.suspect >= 0) & ~named)
