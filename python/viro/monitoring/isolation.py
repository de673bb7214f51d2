"""Fault isolation by reconstruction: which single sensor, if any, explains a flagged
row, and which points no method can tell apart.

An auto-associative network spreads the error of one faulty input over several of its
outputs, so the points over their limits are not simply the faulty ones. Instead, for
each candidate point j the row is reconstructed with j's value replaced by its fixed
point z_j = x^_j(z), the other inputs held (:func:`viro.monitoring.network.fixed_points`).
Candidate j explains the row when, with j replaced,

- every other point's residual |z_k - x^_k(z)| is inside its 95 % limit (the model's
  out-of-fold ``residual_95``, or its ``QCUL_95_line`` for a model without validation);
  for a model with validation and a candidate whose fault estimate |x_j - z_j| is over
  LARGE times its 99 % fault limit, inside its 99 % limit ``residual_99``, or where
  larger the 99 % limit ``left_99`` of what replacing j leaves k on out-of-fold rows
  (the fixed point of a large fault leaves the others a little further off than a
  healthy row, and a 95 % check on each of five points refuses a right explanation on
  about one row in four by chance; a small fault, which a process change can look
  like, keeps the 95 % check);
- no point but j lies outside the training range (the model knows nothing there; a
  transmitter reading outside its own range can still be the suspect); for a model
  with validation, outside by more than the point's 95 % fault limit (new days a
  little cooler or at a lower load than any training row are within what the model
  is known to be off by);
- and, for a model with validation, the bottleneck's T^2 of the replaced row is inside
  its limit (a process change that moved the whole row is not made to look normal by
  replacing one point) and j's own fault estimate |x_j - z_j| is over its 95 % limit
  (a point that is not off is not blamed for the others).

Of several, the one whose replacement leaves the smallest sum_k (r_k / limit_k)^2 (the
sensor validity index) is taken and the row marked ambiguous. A row that no single
replacement explains is a process change (or more than one fault).

A point can have more than one fixed point: a network saturates away from its training
rows, and may take a value far off (a large fault) to the edge of the range, a fixed
point too, while the row's other points agree with another one only. So a candidate off
by more than its limit (its 95 % fault limit; ``QCUL_95_line`` for a model without
validation) that its first fixed point does not let explain the row is searched again
from each of SEARCH_FROM (the training range's ends and middle), and the fixed point
that leaves the others the smallest sum of (r_k / limit_k)^2 is kept.

All rows and candidates are worked at once: a flagged row becomes one row per
candidate, and each Newton step is one pass of the network over all of them.
"""
import dataclasses

import numpy as np

from viro.monitoring import network

# a candidate whose fault estimate is over this many times its 99 % fault limit has the
# residuals left judged against their 99 % limits
LARGE = 3.0
# where else, in the network's scaled units, a candidate's fixed point is searched from
# when the first one does not explain the row
SEARCH_FROM = (-1.0, 0.0, 1.0)
# fixed points this far apart (scaled units) are two; nearer, one found twice
SAME = 1e-3


@dataclasses.dataclass
class Isolation:
    suspect: np.ndarray     # point index per row, -1 where no single point explains it
    corrected: np.ndarray   # the suspect's fixed point (NaN without a suspect)
    fixed: np.ndarray       # rows x points: each candidate's fixed point
    process: np.ndarray     # a process change / outside the training envelope
    ambiguous: np.ndarray   # more than one candidate explained the row
    validity: np.ndarray    # rows x points: the index left after replacing each point


def replaced(model, X, start=None):
    """For rows X (m x p): Z (m x p x p), where Z[:, j] is X with point j moved to its
    fixed point (searched from start[:, j], engineering units, when given), the
    network's estimate E of each of those rows and their bottleneck values Y
    (m x p x b); all in engineering units but Y."""
    m, p = X.shape
    first = None if start is None else model.scale(start).reshape(-1)
    Z, E, Y = _moved(model, X, np.repeat(np.arange(m), p), np.tile(np.arange(p), m), first)
    return Z.reshape(m, p, p), E.reshape(m, p, p), Y.reshape(m, p, Y.shape[-1])


def _moved(model, X, rows, candidate, start):
    """Rows X[rows] with point candidate[i] of row i moved to its fixed point (searched
    from the scaled start[i], or the measured value when None): the moved rows and the
    network's estimate of them in engineering units, and their bottleneck values."""
    Z, o, y2 = network.fixed_points(model, model.scale(X[rows]), candidate, start)
    return model.unscale(Z), model.unscale(o), y2


def outside(model, X):
    """Rows X (m x p) x points: outside the training range; for a model with
    validation, by more than the point's 95 % fault limit."""
    margin = 0.0 if model.validation is None else model.validation.fault_95
    return (X < model.train_min - margin) | (X > model.train_max + margin)


def _scale(model):
    """The limits residuals are scaled by in the sensor validity index (a zero limit
    taken as a tiny one)."""
    return np.where(model.limit95 > 0, model.limit95, 1e-9)


def _left(model, Z, E, candidate):
    """sum over the points k but the candidate of (r_k / limit_k)^2 of moved rows Z
    (n x p) and their estimates E, r = Z - E: what the replacement leaves."""
    squares = ((Z - E) / _scale(model)) ** 2
    squares[np.arange(len(Z)), candidate] = 0.0
    return squares.sum(axis=1)


def _searched_again(model, X, Z, E, Y, again):
    """Z, E, Y of :func:`replaced` with the candidates ``again`` (m x p) searched from
    each of SEARCH_FROM too, of the fixed points found (SAME apart) the one leaving the
    smallest _left kept; the rows where another one was kept."""
    rows, candidate = np.nonzero(again)
    pair = np.arange(len(rows))
    z, e, y = Z[rows, candidate], E[rows, candidate], Y[rows, candidate]
    first = model.scale(z)[pair, candidate]
    best = _left(model, z, e, candidate)
    moved = np.zeros(len(rows), dtype=bool)
    for where in SEARCH_FROM:
        found = _moved(model, X, rows, candidate, np.full(len(rows), where))
        left = _left(model, found[0], found[1], candidate)
        other = np.abs(model.scale(found[0])[pair, candidate] - first) > SAME
        better = other & (left < best)
        best = np.where(better, left, best)
        moved |= better
        for kept, new in zip((z, e, y), found):
            kept[better] = new[better]
    Z[rows, candidate], E[rows, candidate], Y[rows, candidate] = z, e, y
    return np.unique(rows[moved])


def _allowed(model, X, Z, E, Y):
    """(allowed, left) per row and candidate: whether it explains the row, and the
    sum of the squared scaled residuals its replacement leaves the others."""
    m, p = X.shape
    inside = model.limit95
    left_residual = np.abs(Z - E)                        # m x candidate x point
    others = ~np.eye(p, dtype=bool)                      # candidate x point: k != j
    checked = model.validation
    fixed = Z[:, np.arange(p), np.arange(p)]
    limit = inside[None, None, :]
    if checked is not None:
        large = np.abs(X - fixed) > LARGE * checked.fault_99          # m x candidate
        wide = checked.residual_99[None, :]                           # candidate x point
        if checked.left_99 is not None:
            wide = np.maximum(wide, checked.left_99)
        limit = np.where(large[:, :, None], wide[None, :, :], limit)
    explains = np.all((left_residual <= limit) | ~others, axis=2)
    left = _left(model, Z.reshape(m * p, p), E.reshape(m * p, p),
                 np.tile(np.arange(p), m)).reshape(m, p)
    envelope = ~np.any(outside(model, X)[:, None, :] & others[None, :, :], axis=2)
    allowed = explains & envelope
    if checked is not None:
        t2 = network.hotelling(Y.reshape(m * p, -1), checked.bottleneck_mean,
                               checked.bottleneck_inverse).reshape(m, p)
        allowed &= (t2 <= checked.t2_limit) & (np.abs(X - fixed) > checked.fault_95)
    return allowed, left


def isolate(model, X, start=None):
    """The Isolation of rows X (m x p, engineering units); ``start`` (m x p), where
    known, the fixed points' first guesses."""
    X = np.asarray(X, dtype=float)
    m, p = X.shape
    if m == 0:
        empty = np.zeros(0)
        return Isolation(empty.astype(int), empty, np.zeros((0, p)), empty.astype(bool),
                         empty.astype(bool), np.zeros((0, p)))
    before = (((X - model.reconstruct(X)) / _scale(model)) ** 2).sum(axis=1)
    Z, E, Y = replaced(model, X, start)
    allowed, left = _allowed(model, X, Z, E, Y)
    # a candidate off by more than its limit whose first fixed point does not explain
    # the row may have another one that the row's other points agree with
    off = model.q95 if model.validation is None else model.validation.fault_95
    diagonal = np.arange(p)
    again = ~allowed & (np.abs(X - Z[:, diagonal, diagonal]) > off)
    touched = _searched_again(model, X, Z, E, Y, again) if again.any() else []
    if len(touched):
        allowed[touched], left[touched] = _allowed(model, X[touched], Z[touched],
                                                   E[touched], Y[touched])
    fixed = Z[:, diagonal, diagonal]
    validity = left / np.where(before > 0, before, 1e-300)[:, None]
    count = allowed.sum(axis=1)
    best = np.argmin(np.where(allowed, validity, np.inf), axis=1)
    suspect = np.where(count > 0, best, -1)
    corrected = np.where(suspect >= 0, fixed[np.arange(m), np.maximum(suspect, 0)], np.nan)
    return Isolation(suspect=suspect, corrected=corrected, fixed=fixed, process=count == 0,
                     ambiguous=count > 1, validity=validity)
