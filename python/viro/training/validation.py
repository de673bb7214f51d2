"""A model's validation worked out from its fold models: how its points are
reconstructed on rows the model did not train on, and the alarm limits that come from
those rows (the member itself, and how scoring reads it: viro.monitoring.validation).

The fold models (:mod:`viro.training.folds`) each reconstruct the block of samples
they were not trained on. Over all blocks together (the out-of-fold rows):

- ``r2`` per point: 1 - sum (x - x^)^2 / sum (x - mean x)^2 of the out-of-fold
  reconstructions, the share of the point's variance the other points explain on days
  the model has not seen (the module's own r2 measures it on the training rows);
- residual limits ``residual_95``/``residual_99`` and fault-estimate limits
  ``fault_95``/``fault_99`` per point, by the module's own formula for its QCUL lines:
  mean |e| + 1.96 std e (95 %) and mean |e| + 2.58 std e (99 %), population std;
- the bottleneck check: the main model's bottleneck values over all training rows give
  the mean and covariance of ``bottleneck``; each fold model's T^2 of its held-out rows
  against its own training rows gives the out-of-fold distribution, and ``t2_limit``
  is the larger of its 99.9th percentile and the F-based limit
  a (n - 1)(n + 1) / (n (n - a)) F(a, n - a; 0.999) of a new row (a bottleneck width,
  n training rows);
- ``redundancy`` per point: the median over the training rows of 1 - d x^_j / d x_j,
  the share of a fault on j that shows in j's own residual. Near 0 the network passes
  the point almost straight through (a point no other point carries the information
  of); its fault estimates then divide by a small number and its faults show only
  when large, however high its r2;
- ``conditioning`` per point: residual_95 / fault_95, the local redundancy
  |1 - d x^_j / d x_j| of a row under which its fault estimate is ill-conditioned: a
  change of the residual within its normal 95 % band, divided by the local redundancy,
  moves the estimate by more than the fault limit. On such a row scoring counts the
  estimate only when the residual is over ``residual_95`` too (a point passed almost
  straight through has such rows where the slope is near or just over 1, and its
  fixed point lands far off on a residual well inside its band);
- ``left_99``: per candidate j (row) and point k (column), the 99 % limit, by the same
  formula, of k's residual left with j moved to its fixed point (the replacement
  isolation judges a candidate by) on out-of-fold rows, each by the fold model that
  did not train on it (CALIBRATION_ROWS of them, evenly spread, as for the pairs'
  limits); 0 for k = j. A
  fixed point is only as good as the model's estimate of j, so on a healthy row the
  others are left a little further off than their own residuals are;
- ``groups``: points whose faults look alike to the main model, so that no method can
  tell which of them is at fault. A unit fault on point j moves the residuals by
  column j of I - J (J the network's Jacobian in engineering units, averaged over the
  training rows), scaled by the residual limits; points whose directions have
  |cos| over GROUP_COSINE are joined (and so on, transitively).

The model file holds these as its ``validation`` member::

    {"folds": 5, "rows": 1931, "r2": [...],
     "residual_95": [...], "residual_99": [...], "fault_95": [...], "fault_99": [...],
     "bottleneck": {"mean": [...], "covariance": [[...]], "t2_limit": 21.3},
     "redundancy": [...], "conditioning": [...], "left_99": [[...]],
     "groups": [["A", "B"]]}

(``redundancy`` is absent from files written before it was added, ``conditioning``
and ``left_99`` from those written before them.)
"""
import numpy as np
from scipy.special import fdtri

from viro.monitoring import isolation, network, onset, pairs

Z95, Z99 = 1.96, 2.58  # the module's factors
T2_PERCENTILE = 99.9
T2_ALPHA = 0.001
GROUP_COSINE = 0.9
JACOBIAN_ROWS = 2000  # training rows the mean Jacobian is taken over, evenly spread
CALIBRATION_ROWS = 2000  # out-of-fold rows the pairs' and left_99 limits are taken over


class ValidationError(ValueError):
    """Fold models whose out-of-fold figures are not usable; the text says why."""


def limits(errors):
    """(95 %, 99 %) limits per column of ``errors`` by the module's formula."""
    errors = np.asarray(errors, dtype=float)
    mean_abs = np.abs(errors).mean(axis=0)
    spread = errors.std(axis=0)
    return np.abs(mean_abs + Z95 * spread), np.abs(mean_abs + Z99 * spread)


def r2(X, estimate):
    """1 - residual sum of squares / total sum of squares, per column."""
    total = ((X - X.mean(axis=0)) ** 2).sum(axis=0)
    left = ((X - estimate) ** 2).sum(axis=0)
    with np.errstate(divide="ignore", invalid="ignore"):
        return 1.0 - left / total


def bottleneck_statistics(model, X):
    """(mean, covariance) of the bottleneck values of rows X."""
    _, y2, _, _ = network.passes(model, model.scale(X))
    return y2.mean(axis=0), np.atleast_2d(np.cov(y2, rowvar=False))


def redundancy(model, X):
    """Per point, the median over rows X of 1 - d x^_j / d x_j."""
    y1, _, y3, _ = network.passes(model, model.scale(X))
    return np.median(1.0 - network.self_slopes(model, y1, y3), axis=0)


def f_limit(width, rows):
    if rows <= width + 1:
        return float("inf")
    factor = width * (rows - 1) * (rows + 1) / (rows * (rows - width))
    return float(factor * fdtri(width, rows - width, 1 - T2_ALPHA))  # the F quantile


def fault_directions(model, X, limit95):
    """Row i: how a unit fault on point i moves the residuals of a model on its
    training rows X, scaled by ``limit95``."""
    pick = np.unique(np.linspace(0, len(X) - 1, min(len(X), JACOBIAN_ROWS)).astype(int))
    scaled = network.jacobian(model, model.scale(X[pick])).mean(axis=0)   # i x l
    # engineering units: d x^_l / d x_i = J[i, l] * span_l / span_i
    J = scaled * model.span[None, :] / model.span[:, None]
    return (np.eye(J.shape[0]) - J) / limit95[None, :]


def groups(directions):
    """The ambiguity groups (lists of point indices, two or more each) of points whose
    unit-fault directions are the rows of ``directions``."""
    p = len(directions)
    norms = np.linalg.norm(directions, axis=1)
    unit = directions / np.where(norms > 0, norms, 1.0)[:, None]
    alike = np.abs(unit @ unit.T) > GROUP_COSINE
    label = np.arange(p)
    for _ in range(p):  # join transitively: each point takes the smallest label it meets
        label = np.array([label[alike[i]].min() for i in range(p)])
    found = [np.flatnonzero(label == k).tolist() for k in np.unique(label)]
    return [g for g in found if len(g) > 1]


def calibration_rows(blocks):
    """Per block (first, stop) of out-of-fold rows, the indexes of its rows that limits
    are taken over: CALIBRATION_ROWS in all, evenly spread, shared by size."""
    total = sum(stop - first for first, stop in blocks)
    picks = []
    for first, stop in blocks:
        share = max(1, int(round(CALIBRATION_ROWS * (stop - first) / total)))
        picks.append(np.unique(np.linspace(first, stop - 1,
                                           min(share, stop - first)).astype(int)))
    return picks


def left_limits(fold_models, samples, picks):
    """``left_99`` (candidate x point) from the out-of-fold rows ``samples[picks[f]]``
    of ``fold_models[f]``."""
    left = []
    for fold, pick in zip(fold_models, picks):
        Z, E, _ = isolation.replaced(fold, samples[pick])
        left.append((Z - E).reshape(len(pick), -1))
    _, limit = limits(np.concatenate(left))
    p = samples.shape[1]
    limit = limit.reshape(p, p)
    np.fill_diagonal(limit, 0.0)
    return limit


def of_folds(main, samples, fold_models, blocks):
    """The validation member for model ``main`` trained on ``samples``, with
    ``fold_models[k]`` trained on all rows but ``blocks[k]`` (first, stop)."""
    samples = np.asarray(samples, dtype=float)
    residuals, faults, t2 = [], [], []
    for fold, (first, stop) in zip(fold_models, blocks):
        held = samples[first:stop]
        rest = np.delete(samples, np.s_[first:stop], axis=0)
        f, _, estimate, y2 = network.fault_estimates(fold, held)
        residuals.append(held - estimate)
        faults.append(f)
        mean, covariance = bottleneck_statistics(fold, rest)
        t2.append(network.hotelling(y2, mean, np.linalg.pinv(covariance)))
    residual = np.concatenate(residuals)
    fault = np.concatenate(faults)
    distribution = np.concatenate(t2)
    residual_95, residual_99 = limits(residual)
    fault_95, fault_99 = limits(fault)
    mean, covariance = bottleneck_statistics(main, samples)
    t2_limit = max(float(np.percentile(distribution, T2_PERCENTILE)),
                   f_limit(len(mean), len(samples)))
    member = {
        "folds": len(fold_models),
        "rows": int(len(samples)),
        "r2": r2(samples, samples - residual).tolist(),
        "residual_95": residual_95.tolist(), "residual_99": residual_99.tolist(),
        "fault_95": fault_95.tolist(), "fault_99": fault_99.tolist(),
        "bottleneck": {"mean": mean.tolist(), "covariance": covariance.tolist(),
                       "t2_limit": t2_limit},
        "redundancy": redundancy(main, samples).tolist(),
        # the local redundancy under which a fault estimate is ill-conditioned: the
        # residual's 95 % band divided by it would reach past the 95 % fault limit
        "conditioning": (residual_95 / fault_95).tolist(),
    }
    for name in ("residual_95", "residual_99", "fault_95", "fault_99"):
        bad = [main.points[k] for k, v in enumerate(member[name]) if not np.isfinite(v)]
        if bad:
            raise ValidationError("the fold models give no finite %s limit for %s (a "
                                  "point constant in the rows a fold trained on?); train "
                                  "with --folds 0 or other periods" % (name, ", ".join(bad)))
    if not np.isfinite(t2_limit) or not np.all(np.isfinite(covariance)):
        raise ValidationError("the bottleneck values of the training rows give no finite "
                              "T2 limit; train with --folds 0 or other periods")
    picks = calibration_rows(blocks)
    left_99 = left_limits(fold_models, samples, picks)
    if not np.all(np.isfinite(left_99)):
        raise ValidationError("the fold models' fixed points give no finite limit of the "
                              "residuals a replacement leaves; train with --folds 0 or "
                              "other periods")
    member["left_99"] = left_99.tolist()
    directions = fault_directions(main, samples, residual_95)
    found = groups(directions)
    member["groups"] = [[main.points[k] for k in group] for group in found]
    member["pairs"] = pairs.member(fold_models, samples, picks, residual_95, directions,
                                   found, main.points)
    moved = onset.member(samples)
    if moved is not None:
        member["onset"] = moved
    return member
