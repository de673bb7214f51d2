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
  LARGE times its 99 % fault limit, inside its 99 % limit ``residual_99`` (the fixed
  point of a large fault leaves the others a little further off than a healthy row,
  and a 95 % check on each of five points refuses a right explanation on about one
  row in four by chance; a small fault, which a process change can look like, keeps
  the 95 % check);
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

All rows and candidates are worked at once: a flagged row becomes one row per
candidate, and each Newton step is one pass of the network over all of them.
"""
import dataclasses

import numpy as np

from viro.monitoring import network

# a candidate whose fault estimate is over this many times its 99 % fault limit has the
# residuals left judged against their 99 % limits
LARGE = 3.0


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
    candidate = np.tile(np.arange(p), m)
    first = None if start is None else model.scale(start).reshape(-1)
    Z, o, y2 = network.fixed_points(model, np.repeat(model.scale(X), p, axis=0), candidate,
                                    first)
    return (model.unscale(Z).reshape(m, p, p), model.unscale(o).reshape(m, p, p),
            y2.reshape(m, p, -1))


def outside(model, X):
    """Rows X (m x p) x points: outside the training range; for a model with
    validation, by more than the point's 95 % fault limit."""
    margin = 0.0 if model.validation is None else model.validation.fault_95
    return (X < model.train_min - margin) | (X > model.train_max + margin)


def isolate(model, X, start=None):
    """The Isolation of rows X (m x p, engineering units); ``start`` (m x p), where
    known, the fixed points' first guesses."""
    X = np.asarray(X, dtype=float)
    m, p = X.shape
    if m == 0:
        empty = np.zeros(0)
        return Isolation(empty.astype(int), empty, np.zeros((0, p)), empty.astype(bool),
                         empty.astype(bool), np.zeros((0, p)))
    inside = model.limit95
    scale = np.where(inside > 0, inside, 1e-9)
    before = (((X - model.reconstruct(X)) / scale) ** 2).sum(axis=1)
    Z, E, Y = replaced(model, X, start)
    left_residual = np.abs(Z - E)                        # m x candidate x point
    others = ~np.eye(p, dtype=bool)                      # candidate x point: k != j
    checked = model.validation
    fixed = Z[:, np.arange(p), np.arange(p)]
    limit = inside[None, None, :]
    if checked is not None:
        large = np.abs(X - fixed) > LARGE * checked.fault_99          # m x candidate
        limit = np.where(large[:, :, None], checked.residual_99, limit)
    explains = np.all((left_residual <= limit) | ~others, axis=2)
    left = (((left_residual / scale) ** 2) * others).sum(axis=2)
    validity = left / np.where(before > 0, before, 1e-300)[:, None]

    envelope = ~np.any(outside(model, X)[:, None, :] & others[None, :, :], axis=2)
    allowed = explains & envelope
    if checked is not None:
        t2 = network.hotelling(Y.reshape(m * p, -1), checked.bottleneck_mean,
                               checked.bottleneck_inverse).reshape(m, p)
        allowed &= (t2 <= checked.t2_limit) & (np.abs(X - fixed) > checked.fault_95)
    count = allowed.sum(axis=1)
    best = np.argmin(np.where(allowed, validity, np.inf), axis=1)
    suspect = np.where(count > 0, best, -1)
    corrected = np.where(suspect >= 0, fixed[np.arange(m), np.maximum(suspect, 0)], np.nan)
    return Isolation(suspect=suspect, corrected=corrected, fixed=fixed, process=count == 0,
                     ambiguous=count > 1, validity=validity)
