"""Fault isolation by reconstruction: which single sensor, if any, explains a row whose
residuals are over their limits.

An auto-associative network spreads the error of one faulty input over several of its
outputs, so the points over their limits are not simply the faulty ones. Instead, for
each candidate point j the row is reconstructed with j's value replaced by the
network's estimate of it from the others: z_j is moved to the fixed point
z_j = x^_j(z), the other inputs held. The replacement explains the row when every other
point's residual |z_k - x^_k(z)| is then inside its 95 % limit. The candidate that
explains it is the suspect, and its fixed point the corrected value; of several, the
one whose replacement leaves the smallest share of the row's normalised squared
residual, sum_k (r_k / QCUL_95_k)^2 (the sensor validity index), is taken and the row
marked ambiguous. A row no single replacement explains is a process change (or more
than one fault), and so is a row whose other points, all but the suspect, lie outside
the training range: the model knows nothing there. A transmitter reading outside its
own range can still be the suspect.

All rows and candidates are worked at once: a flagged row becomes one row per
candidate, and each iteration is one forward pass of the network over all of them. The
fixed point is found by secant steps on g(z) = x^_j(z) - z (a plain step z <- x^_j(z)
where the secant is ill-conditioned), to a tolerance of TOLERANCE times the point's
95 % limit, in at most MAX_ITERATIONS passes.
"""
import dataclasses

import numpy as np

MAX_ITERATIONS = 40
TOLERANCE = 1e-4


@dataclasses.dataclass
class Isolation:
    suspect: np.ndarray     # point index per row, -1 where no single point explains it
    corrected: np.ndarray   # the suspect's fixed point (NaN without a suspect)
    process: np.ndarray     # a process change / outside the training envelope
    ambiguous: np.ndarray   # more than one candidate explained the row
    validity: np.ndarray    # rows x points: the index left after replacing each point


def replaced(model, X):
    """For rows X (m x p): Z (m x p x p), where Z[:, j] is X with point j moved to its
    fixed point, and the network's estimate E of each of those rows."""
    m, p = X.shape
    cand = np.tile(np.arange(p), m)                    # candidate of each stacked row
    Z = np.repeat(X, p, axis=0)                        # (m*p) x p
    rows = np.arange(m * p)
    scale = model.q95[cand]
    scale = np.where(scale > 0, scale, 1e-9)
    low = (model.mindata - 2 * (model.maxdata - model.mindata))[cand]
    high = (model.maxdata + 2 * (model.maxdata - model.mindata))[cand]

    E = model.reconstruct(Z)
    z = Z[rows, cand].copy()
    g = E[rows, cand] - z
    active = np.abs(g) > TOLERANCE * scale
    z_previous, g_previous = z.copy(), g.copy()
    first = True
    for _ in range(MAX_ITERATIONS):
        if not active.any():
            break
        slope_denominator = g - g_previous
        with np.errstate(divide="ignore", invalid="ignore"):
            secant = z - g * (z - z_previous) / slope_denominator
        plain = z + g
        usable = (~first) & np.isfinite(secant) & (np.abs(slope_denominator) > 1e-12 * scale)
        step_to = np.where(usable, secant, plain)
        step_to = np.clip(step_to, low, high)
        z_previous, g_previous = z.copy(), g.copy()
        z = np.where(active, step_to, z)
        index = np.flatnonzero(active)
        Z[index, cand[index]] = z[index]
        E[index] = model.reconstruct(Z[index])
        g[index] = E[index, cand[index]] - z[index]
        active = active & (np.abs(g) > TOLERANCE * scale)
        first = False
    return Z.reshape(m, p, p), E.reshape(m, p, p)


def isolate(model, X):
    """The Isolation of rows X (m x p, engineering units): a replacement explains a row
    when every other point's residual is within its QCUL_95."""
    X = np.asarray(X, dtype=float)
    m, p = X.shape
    if m == 0:
        empty = np.zeros(0)
        return Isolation(empty.astype(int), empty, empty.astype(bool), empty.astype(bool),
                         np.zeros((0, p)))
    q95 = np.where(model.q95 > 0, model.q95, 1e-9)
    before = (((X - model.reconstruct(X)) / q95) ** 2).sum(axis=1)
    Z, E = replaced(model, X)
    R = np.abs(Z - E) / q95                             # m x candidate x point
    others = ~np.eye(p, dtype=bool)                     # candidate x point: k != j
    explains = np.all((np.abs(Z - E) <= model.q95) | ~others, axis=2)  # m x candidate
    left = ((R ** 2) * others).sum(axis=2)
    validity = left / np.where(before > 0, before, 1e-300)[:, None]

    outside = (X < model.train_min) | (X > model.train_max)       # m x p
    # candidate j keeps the envelope when no point but j is outside the training range
    envelope = ~np.any(outside[:, None, :] & others[None, :, :], axis=2)
    allowed = explains & envelope
    count = allowed.sum(axis=1)
    ranked = np.where(allowed, validity, np.inf)
    best = np.argmin(ranked, axis=1)
    suspect = np.where(count > 0, best, -1)
    rows = np.arange(m)
    corrected = np.where(suspect >= 0, Z[rows, np.maximum(suspect, 0),
                                         np.maximum(suspect, 0)], np.nan)
    return Isolation(suspect=suspect, corrected=corrected, process=count == 0,
                     ambiguous=count > 1, validity=validity)
