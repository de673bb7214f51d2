"""The network's fault estimates: for a row and a point j, the fixed point z_j of the
network's estimate of j with the other points held (z_j = x^_j(z)), and the fault
estimate f_j = x_j - z_j; the bottleneck layer's values and their Hotelling T^2.

Everything is worked in the network's scaled units (-1 .. +1 over the training range),
where the network's estimate of a point depends on the row through

    y1 = sig(m v1), y2 = y1 w1 (the bottleneck), y3 = sig(y2 v2), o = y3 w2.

The fixed point is found by Newton steps on g(m_j) = o_j(m) - m_j, whose slope
d o_j / d m_j - 1 comes from the chain rule through both sigmoid layers. One step from
the measured row gives f_j = r_j / (1 - d o_j / d m_j) (r the residual), exact for a
network that is linear near the row; :func:`fault_estimates` takes it for every point
of every row at the cost of about two forward passes, and iterates to the fixed point
only where that estimate is near or over a limit. Steps are kept within MAX_STEP and
the fixed point within the training range widened by two spans on each side (-5 .. 5
scaled), where an estimate that runs away (a point the others barely explain) stops.
"""
import numpy as np

MAX_ITERATIONS = 30
TOLERANCE = 1e-6     # of |g|, in scaled units
MAX_STEP = 1.0       # scaled units: half the training range
BOUND = 5.0          # the training range widened by two spans each side
SLOPE_FLOOR = 0.02   # |1 - d o_j / d m_j| used at least, a point passed straight through


def sigmoid(z):
    """1 / (1 + exp(-z)), in the array itself (exp(-z) beyond the largest float is
    infinite, and 1 / inf the 0 it should be)."""
    with np.errstate(over="ignore"):
        np.negative(z, out=z)
        np.exp(z, out=z)
    z += 1.0
    return np.reciprocal(z, out=z)


def passes(model, M):
    """(y1, y2, y3, o) of scaled rows M: both sigmoid layers, the bottleneck and the
    output."""
    y1 = sigmoid(M @ model.v1)
    y2 = y1 @ model.w1
    y3 = sigmoid(y2 @ model.v2)
    return y1, y2, y3, y3 @ model.w2


def self_slopes(model, y1, y3):
    """d o_j / d m_j for every row and point (rows x points)."""
    p, b = model.v1.shape[0], model.w1.shape[1]
    into = np.einsum("jk,kc->kjc", model.v1, model.w1).reshape(-1, p * b)
    out_of = np.einsum("cq,qj->qcj", model.v2, model.w2).reshape(-1, b * p)
    first = ((y1 * (1 - y1)) @ into).reshape(-1, p, b)
    second = ((y3 * (1 - y3)) @ out_of).reshape(-1, b, p)
    return np.einsum("njc,ncj->nj", first, second)


def jacobian(model, M):
    """d o_l / d m_i of scaled rows M (rows x i x l)."""
    y1, _, y3, _ = passes(model, M)
    first = np.einsum("ik,nk,kc->nic", model.v1, y1 * (1 - y1), model.w1)
    second = np.einsum("cq,nq,ql->ncl", model.v2, y3 * (1 - y3), model.w2)
    return first @ second


def _newton_step(g, slope):
    denominator = 1.0 - slope
    denominator = np.where(np.abs(denominator) < SLOPE_FLOOR,
                           np.copysign(SLOPE_FLOOR, denominator), denominator)
    return np.clip(g / denominator, -MAX_STEP, MAX_STEP)


def fixed_points(model, M, candidate, start=None):
    """Scaled rows M (n x p) with point candidate[i] of row i moved to its fixed point
    (searched from ``start[i]`` when given): (Z, o, y2), the moved rows and the
    network's output and bottleneck at them."""
    Z = np.array(M, dtype=float)
    n = len(Z)
    if start is not None:
        Z[np.arange(n), candidate] = start
    output = np.empty_like(Z)
    bottleneck = np.empty((n, model.w1.shape[1]))
    index = np.arange(n)
    for _ in range(MAX_ITERATIONS):
        chosen = candidate[index]
        y1, y2, y3, o = passes(model, Z[index])
        output[index], bottleneck[index] = o, y2
        g = o[np.arange(len(index)), chosen] - Z[index, chosen]
        going = np.abs(g) > TOLERANCE
        index, chosen, g = index[going], chosen[going], g[going]
        if len(index) == 0:
            break
        into = (y1[going] * (1 - y1[going]) * model.v1[chosen]) @ model.w1        # n x b
        out_of = (y3[going] * (1 - y3[going]) * model.w2[:, chosen].T) @ model.v2.T
        slope = (into * out_of).sum(axis=1)
        Z[index, chosen] = np.clip(Z[index, chosen] + _newton_step(g, slope), -BOUND, BOUND)
    if len(index):  # moved after their last pass: the network at where they stopped
        _, y2, _, o = passes(model, Z[index])
        output[index], bottleneck[index] = o, y2
    return Z, output, bottleneck


def fault_estimates(model, X, refine_over=None, with_redundancy=False):
    """(f, z, estimate, y2) of rows X (n x p, engineering units): the fault estimate
    and fixed point of every point, the network's estimate of the rows and their
    bottleneck values. ``refine_over`` (per point, engineering units): iterate to the
    fixed point only where the one-step |f| is over it (None: everywhere).
    ``with_redundancy``: also each row's local redundancy 1 - d o_j / d m_j at the
    measured row (rows x points), the share of a change of the fault that shows in
    the residual: a fault estimate moves by the change of its residual divided by it."""
    M = model.scale(X)
    y1, y2, y3, o = passes(model, M)
    slope = self_slopes(model, y1, y3)
    z = np.clip(M + _newton_step(o - M, slope), -BOUND, BOUND)
    half_span = model.span / 2.0
    f = (M - z) * half_span
    if refine_over is None:
        rows, points = np.nonzero(np.ones(M.shape, dtype=bool))
    else:
        rows, points = np.nonzero(np.abs(f) > refine_over)
    if len(rows):
        Z, _, _ = fixed_points(model, M[rows], points)
        z[rows, points] = Z[np.arange(len(rows)), points]
        f[rows, points] = (M[rows, points] - z[rows, points]) * half_span[points]
    if with_redundancy:
        return f, model.unscale(z), model.unscale(o), y2, 1.0 - slope
    return f, model.unscale(z), model.unscale(o), y2


def hotelling(y2, mean, inverse):
    """Hotelling's T^2 of bottleneck values y2 (n x b) against a mean and the inverse
    of a covariance."""
    d = y2 - mean
    return np.einsum("nb,bc,nc->n", d, inverse, d)
