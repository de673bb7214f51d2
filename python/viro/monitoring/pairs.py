"""Two faulty transmitters at once: joint reconstruction of pairs of points, for flagged
rows that no single point explains.

For a pair (j, k) both points are moved to their joint fixed point, the other inputs
held: z_j = x^_j(z) and z_k = x^_k(z) together, by Newton steps on the 2 x 2 system
g(m_j, m_k) = (o_j - m_j, o_k - m_k) in the network's scaled units (its slopes through
both sigmoid layers by the chain rule, as for a single point in
:mod:`viro.monitoring.network`). All rows and pairs are worked at once.

A pair is a much weaker claim to check than a single point (two free values fit more
rows, a process change among them), so it explains a row only under a stronger guard:

- both fault estimates |x_j - z_j|, |x_k - z_k| over their 99 % fault limits (with
  the 95 % ones, pairs with an innocent member were named more often);
- with the pair replaced, every other point's residual inside its 95 % limit, no other
  point outside the training range (by more than its 95 % fault limit, as for a single
  point: :func:`viro.monitoring.isolation.outside`), the bottleneck T^2 inside its limit;
- the residuals left, as sum_l (r_l / residual_95_l)^2 over the other points, inside the
  pair's own limit: the PERCENTILE-th percentile of that sum on the out-of-fold rows,
  each block replaced by the fold model that did not train on it (:func:`member`);
- the Newton steps settled inside the widened training range;
- and one pair only explains the row, counting pairs that differ by members of one
  ambiguity group as one: two pairs that both fit are not told apart, and the row stays
  a process change.

Which pairs may be named at all is decided when the model is validated, from the
directions of the network's responses to a unit fault on each point (the rows of
(I - J) / residual_95, J the mean Jacobian, as for the ambiguity groups): a pair inside
one ambiguity group is a single fault of that group, and a pair whose plane holds a third
point's direction (|cos| to the plane over PLANE_COSINE) looks like a fault on that
point and like other pairs through it; neither is ever named. PLANE_COSINE is below the
groups' 0.9: on the demo plant three winding temperatures at 0.89 to each other's
planes had a single fault on one named as the pair of the other two. A model of fewer
than MIN_POINTS points has no pairs: two points would be left to check the pair by.

The validation member's ``pairs`` lists the pairs that may be named with their limits:
``[["A", "B", 1.73], ...]``; a model file without it (older, or too few points) names
no pairs.
"""
import numpy as np

from viro.monitoring import isolation, network

MIN_POINTS = 4
PERCENTILE = 99.0
PLANE_COSINE = 0.8
SETTLED = 1e-4           # |g| (scaled units) a joint fixed point must reach
BLOCK = 200_000          # rows x pairs joint-reconstructed at a time


def joint_fixed_points(model, M, first, second):
    """Scaled rows M (n x p) with points first[i] and second[i] of row i moved to their
    joint fixed point: (Z, o, y2, settled), the moved rows, the network's output and
    bottleneck at them and whether the steps settled inside the bounds.

    Each step needs only the two points' outputs and their slopes, and moves two
    inputs: the first layer's sums are kept up to date by those two columns of v1
    instead of being taken again; the whole network runs once more at the end."""
    v1, w1, v2, w2 = model.v1, model.w1, model.v2, model.w2
    Z = np.array(M, dtype=float)
    n = len(Z)
    sums = Z @ v1
    settled = np.zeros(n, dtype=bool)
    index = np.arange(n)
    for _ in range(network.MAX_ITERATIONS):
        j, k = first[index], second[index]
        y1 = network.sigmoid(sums[index])
        y3 = network.sigmoid((y1 @ w1) @ v2)
        g_j = (y3 * w2[:, j].T).sum(axis=1) - Z[index, j]
        g_k = (y3 * w2[:, k].T).sum(axis=1) - Z[index, k]
        done = (np.abs(g_j) <= SETTLED) & (np.abs(g_k) <= SETTLED)
        settled[index[done]] = True
        going = ~done
        index, j, k, g_j, g_k = index[going], j[going], k[going], g_j[going], g_k[going]
        if len(index) == 0:
            break
        s1, s3 = y1[going] * (1 - y1[going]), y3[going] * (1 - y3[going])
        into_j, into_k = (s1 * v1[j]) @ w1, (s1 * v1[k]) @ w1
        out_j, out_k = (s3 * w2[:, j].T) @ v2.T, (s3 * w2[:, k].T) @ v2.T
        # G[l][i] = d g_l / d m_i = d o_l / d m_i - [l == i]
        a = (into_j * out_j).sum(axis=1) - 1.0
        b = (into_k * out_j).sum(axis=1)
        c = (into_j * out_k).sum(axis=1)
        d = (into_k * out_k).sum(axis=1) - 1.0
        det = a * d - b * c
        det = np.where(np.abs(det) < network.SLOPE_FLOOR ** 2,
                       np.copysign(network.SLOPE_FLOOR ** 2, det), det)
        step_j = np.clip(-(d * g_j - b * g_k) / det, -network.MAX_STEP, network.MAX_STEP)
        step_k = np.clip(-(a * g_k - c * g_j) / det, -network.MAX_STEP, network.MAX_STEP)
        moved_j = np.clip(Z[index, j] + step_j, -network.BOUND, network.BOUND)
        moved_k = np.clip(Z[index, k] + step_k, -network.BOUND, network.BOUND)
        sums[index] += ((moved_j - Z[index, j])[:, None] * v1[j]
                        + (moved_k - Z[index, k])[:, None] * v1[k])
        Z[index, j], Z[index, k] = moved_j, moved_k
    _, y2, _, output = network.passes(model, Z)
    inside = np.all(np.abs(Z) < network.BOUND, axis=1)
    return Z, output, y2, settled & inside


def replaced(model, X, first, second):
    """Rows X (n x p, engineering units) with the pair (first[i], second[i]) of row i
    at its joint fixed point: (Z, E, y2, settled), Z and the network's estimate E in
    engineering units."""
    Z, o, y2, settled = joint_fixed_points(model, model.scale(X), first, second)
    return model.unscale(Z), model.unscale(o), y2, settled


def left_index(residual, limit95, first, second):
    """sum of (residual / limit95)^2 over every point but first[i] and second[i]."""
    scaled = (residual / limit95) ** 2
    rows = np.arange(len(scaled))
    scaled[rows, first] = 0.0
    scaled[rows, second] = 0.0
    return scaled.sum(axis=1)


def nameable(directions, groups):
    """The pairs (j, k), j < k, that can be told apart from a single fault and from
    other pairs, of points whose unit-fault directions are the rows of ``directions``
    (p x p) with ambiguity ``groups`` (lists of point indexes)."""
    p = len(directions)
    if p < MIN_POINTS:
        return []
    group_of = {j: {j} for j in range(p)}
    for members in groups:
        for j in members:
            group_of[j] = set(members)
    norms = np.linalg.norm(directions, axis=1)
    unit = directions / np.where(norms > 0, norms, 1.0)[:, None]
    found = []
    for j in range(p):
        for k in range(j + 1, p):
            if k in group_of[j] or norms[j] == 0 or norms[k] == 0:
                continue
            basis, _ = np.linalg.qr(unit[[j, k]].T)          # the plane of j and k
            near = np.linalg.norm(unit @ basis, axis=1)      # |cos| of each to the plane
            third = [l for l in range(p) if l not in group_of[j] | group_of[k]
                     and near[l] > PLANE_COSINE]
            if not third:
                found.append((j, k))
    return found


def member(fold_models, samples, picks, residual_95, directions, groups, names):
    """The validation member's ``pairs`` list for a model of points ``names``: the
    nameable pairs and each one's limit on the residuals left, from the out-of-fold
    rows (``samples[picks[f]]``, rows ``fold_models[f]`` did not train on)."""
    candidates = nameable(directions, groups)
    if not candidates:
        return []
    left = []
    for fold, pick in zip(fold_models, picks):
        held = samples[pick]
        j = np.repeat([a for a, _ in candidates], len(held))
        k = np.repeat([b for _, b in candidates], len(held))
        rows = np.tile(held, (len(candidates), 1))
        Z, E, _, _ = replaced(fold, rows, j, k)
        left.append(left_index(Z - E, residual_95, j, k).reshape(len(candidates), -1))
    left = np.concatenate(left, axis=1)
    limits = np.percentile(left, PERCENTILE, axis=1)
    return [[names[a], names[b], float(limit)]
            for (a, b), limit in zip(candidates, limits)]


class Pairs:
    """The read ``pairs`` list of a model's validation: per nameable pair its points
    (``first`` < ``second``, indexes), its limit, and its label (pairs whose members
    differ only within ambiguity groups share one)."""

    def __init__(self, listed, index, groups):
        group_label = np.arange(len(index))
        for members in groups:
            group_label[members] = min(members)
        self.first = np.array([index[a] for a, _, _ in listed], dtype=np.int64)
        self.second = np.array([index[b] for _, b, _ in listed], dtype=np.int64)
        swap = self.first > self.second
        self.first[swap], self.second[swap] = self.second[swap], self.first[swap]
        self.limit = np.array([float(limit) for _, _, limit in listed], dtype=float)
        keys = sorted(zip(group_label[self.first], group_label[self.second]))
        labels = {}
        for key in keys:
            labels.setdefault(key, len(labels))
        self.label = np.array([labels[pair] for pair in zip(group_label[self.first],
                                                             group_label[self.second])],
                              dtype=np.int64)

    def __len__(self):
        return len(self.first)

    def alike(self):
        """The pairs told apart from none but each other: lists of two or more pair
        indexes of one label."""
        return [np.flatnonzero(self.label == k).tolist() for k in np.unique(self.label)
                if (self.label == k).sum() > 1]


class PairsError(ValueError):
    """A validation member's ``pairs`` that cannot be read; the text says why."""


def read(listed, index, groups):
    """The Pairs of a validation member's ``pairs`` list (None: no pairs); PairsError
    saying what is wrong in it."""
    if listed is None:
        listed = []
    if not isinstance(listed, list) or not all(
            isinstance(entry, list) and len(entry) == 3 for entry in listed):
        raise PairsError("its validation's pairs is not a list of [point, point, limit]")
    for a, b, limit in listed:
        if not isinstance(a, str) or not isinstance(b, str) or a not in index \
                or b not in index or a == b:
            raise PairsError("its validation's pairs names %r and %r, not two of its points"
                             % (a, b))
        if isinstance(limit, bool) or not isinstance(limit, (int, float)) \
                or not np.isfinite(limit) or limit <= 0:
            raise PairsError("its validation's pairs holds a limit that is not a positive "
                             "finite number")
    return Pairs(listed, index, groups)


def isolate(model, X):
    """Per row of X (m x p, rows no single point explains): the index of the nameable
    pair of ``model`` (with validation) that explains it, -1 for none."""
    checked = model.validation
    known = checked.pairs
    m, p = X.shape
    if m == 0 or len(known) == 0:
        return np.full(m, -1, dtype=np.int64)
    count = len(known)
    rows = np.repeat(X, count, axis=0)
    j, k = np.tile(known.first, m), np.tile(known.second, m)
    Z, E, y2, settled = replaced(model, rows, j, k)
    inside = checked.residual_95
    residual = np.abs(Z - E)
    mine = np.zeros(residual.shape, dtype=bool)
    mine[np.arange(len(rows)), j] = mine[np.arange(len(rows)), k] = True
    others_inside = np.all((residual <= inside) | mine, axis=1)
    envelope = ~np.any(isolation.outside(model, rows) & ~mine, axis=1)
    t2 = network.hotelling(y2, checked.bottleneck_mean, checked.bottleneck_inverse)
    index = np.arange(len(rows))
    off = (np.abs(rows[index, j] - Z[index, j]) > checked.fault_99[j]) \
        & (np.abs(rows[index, k] - Z[index, k]) > checked.fault_99[k])
    left = left_index(Z - E, inside, j, k)
    allowed = (settled & others_inside & envelope & (t2 <= checked.t2_limit) & off
               & (left <= np.tile(known.limit, m))).reshape(m, count)
    labels = known.label.max() + 1
    by_label = np.zeros((m, labels), dtype=bool)
    for pair in range(count):
        by_label[:, known.label[pair]] |= allowed[:, pair]
    best = np.argmin(np.where(allowed, left.reshape(m, count), np.inf), axis=1)
    return np.where(by_label.sum(axis=1) == 1, best, -1)


def corrected(model, X, pair):
    """The pair's joint fixed point on each row of X (m x p): m x 2, engineering units,
    for pair indexes ``pair`` of the model's pairs."""
    known = model.validation.pairs
    j, k = known.first[pair], known.second[pair]
    Z, _, _, _ = replaced(model, X, j, k)
    rows = np.arange(len(X))
    return np.column_stack([Z[rows, j], Z[rows, k]])


def coded(model, X, raw):
    """The findings of flagged rows X (m x p) as codes for the vote, from ``raw``, their
    single suspects (-1 for none): a point's index, p + a pair's index for a row no
    single point explains and one pair does, -1 for none; with the vote's groups of
    codes (the ambiguity groups, then the pairs told apart from none but each other)
    and the number of codes."""
    p = X.shape[1]
    known = model.validation.pairs
    codes = np.array(raw, dtype=np.int64)
    unexplained = np.flatnonzero(codes < 0)
    step = max(1, BLOCK // max(len(known), 1))
    for first in range(0, len(unexplained), step):
        rows = unexplained[first:first + step]
        pair = isolate(model, X[rows])
        codes[rows] = np.where(pair >= 0, p + pair, -1)
    alike = [[p + pair for pair in members] for members in known.alike()]
    return codes, model.validation.groups + alike, p + len(known)


def decoded(model, X, named):
    """(suspect, partner, fixed) of flagged rows X from their voted codes ``named``:
    per row the point (a pair's first) or -1, a pair's second point or -1, and a
    pair's joint fixed point (m x 2, NaN but for pairs)."""
    p = X.shape[1]
    known = model.validation.pairs
    suspect = np.array(named, dtype=np.int64)
    partner = np.full(len(named), -1, dtype=np.int64)
    fixed = np.full((len(named), 2), np.nan)
    rows = np.flatnonzero(suspect >= p)
    if len(rows):
        pair = suspect[rows] - p
        suspect[rows], partner[rows] = known.first[pair], known.second[pair]
        fixed[rows] = corrected(model, X[rows], pair)
    return suspect, partner, fixed


def involved(groups, point):
    """The points a finding on ``point`` is about: its ambiguity group (of ``groups``)
    or itself alone."""
    for members in groups:
        if point in members:
            return list(members)
    return [point]


def pair_text(points, first, second):
    """How a pair is shown where one suspect's name goes: its names joined by "+"."""
    return "%s+%s" % (points[first], points[second])


def pair_group_text(points, groups, first, second):
    """How a pair's ambiguity groups are shown where one suspect's group goes: each
    member's group (its names joined by "|", or the member alone) joined by "+"; empty
    when neither member has a group."""
    of_first, of_second = involved(groups, first), involved(groups, second)
    if len(of_first) == 1 and len(of_second) == 1:
        return ""
    return "+".join("|".join(points[k] for k in members)
                    for members in (of_first, of_second))
