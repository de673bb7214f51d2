"""How well trained models detect and isolate sensor faults, over several training seeds
and two plants, against today's scoring by the module's QCUL lines and a linear PCA
baseline, all on the same rows; and how fast scoring is.

    .venv/bin/python bench/detection.py [--seeds 5] [--windows 6] [--no-speed]

Each seed trains, on each plant, the model and its 5 fold models (the main training's
layer, epoch limit and seed). Four methods judge the same rows:

- ``network``: the model with its validation (out-of-fold limits on fault estimates,
  the bottleneck T^2 check, isolation with the process guard and the self-gate, the
  onset rule and the hold at a step, the vote over the last 12 flagged rows);
- ``network+pairs``: the same, also naming two faulty points at once where no single
  one explains a row (``viro score --pairs``);
- ``QCUL``: the same network without its validation member, as an older model file
  scores (residuals against the module's QCUL lines, isolation without the vote);
- ``PCA``: scikit-learn PCA on the standardised training samples, the components for
  95 % of the variance; SPE over its 95th / 99th training percentile is warn / alarm;
  isolation by the closed-form reconstruction of each candidate (the SPE left is
  SPE - (C x)_j^2 / C_jj, C the residual projector) under the 95th percentile, with
  the same training-envelope rule.

All states hold after 3 rows. The plants:

- ``demo``: the sample request on the demo history (six points of a motor-driven
  machine). Healthy held-out rows: a fortnight of the demo plant without faults, other
  noise and days. Process change: the monitoring stretch's documented overload.
  The documented faults of the monitoring stretch are checked on every seed: the share
  of each fault's scored rows on which its point (or its group) is the suspect, and
  whether an episode naming it (joined as the summary joins them) starts inside the
  fault's window, and how many hours after the window's start.
- ``pump``: a centrifugal pump made here (flow, suction and discharge pressure, motor
  current, bearing and winding temperature; speed, tank level and ambient move it;
  pump and system curves, efficiency, first-order thermal lags), four weeks of
  5-minute rows for training, model [6, 3, 6]. Healthy held-out rows: a week at a
  cooler ambient with three times as many hours at the lowest load the training
  barely covers. Process change: a discharge valve throttled (the system curve 60 %
  steeper) in 12-hour windows: flow and current fall, discharge pressure rises, the
  winding temperature follows.
- ``pump+speed``: the same pump and rows with the drive's speed (%) measured as a
  seventh point, model [7, 3, 7]: the witness without which a throttled valve at low
  load looks, row by row, like a bias on the discharge pressure.

Faults are injected into the healthy held-out rows, on each point in turn, in N
windows of 144 rows: a bias of 2, 4 and 8 sigma, a drift growing to 8 sigma, a stuck
value, extra noise of 4 sigma, and two at once (8 sigma biases on the point and the
next). Sigma is the point's own standard deviation over the training samples, the same
fault in engineering units for every method; a second table gives the fault figures
with sigma the point's residual standard deviation on the network's training rows (a
point the network passes nearly straight through has a tiny one).
Per kind: ``detected`` the share of the window's rows after its first 5 that are
flagged (any warn or alarm); of the flagged rows, ``right`` naming the faulty point or
a point of its ambiguity group (two at once: either point; a pair: both of its points
among them), ``wrong`` naming a point outside them; two at once also ``both named``,
the share of flagged rows naming the pair (each point, or a point of its group).
Healthy rows: ``flagged`` and ``in alarm`` (some point in alarm, or for
PCA the SPE over its 99 % limit). Process change: ``flagged`` and ``blamed`` (a
sensor named) over all its rows. Each figure: the median and the worst over the seeds.

Speed: a year of 5-minute rows of 20 points (105,120 rows) with a [15,5,15] model
and its validation, trained on synthetic correlated data, with faults on about 5 % of
the rows; best of three, with and without validation and with pairs, and as a ratio to one forward
pass over all rows measured in the same run.
"""
import argparse
import dataclasses
import json
import os
import sys
import tempfile
import time

from bench_setup import prepare

prepare("detection")

import numpy as np  # noqa: E402
from sklearn.decomposition import PCA  # noqa: E402

from correlated_plant import synthetic  # noqa: E402

from viro.history import demo, times  # noqa: E402
from viro.history.store import HistoryStore  # noqa: E402
from viro.monitoring import model, observations, scoring  # noqa: E402
from viro.service.server import EmbeddedService  # noqa: E402
from viro.training import folds, trainer  # noqa: E402

HELD_OUT = ("2021-04-20 00:00:00", "2021-05-04 00:00:00")
WINDOW = 144
SKIP = 5
PERSISTENCE = 3
KINDS = ("bias 2", "bias 4", "bias 8", "drift", "stuck", "noise", "two at once")
METHODS = ("network", "network+pairs", "QCUL", "PCA")
PUMP_POINTS = ("FLOW", "P_SUCTION", "P_DISCHARGE", "CURRENT", "T_BEARING", "T_WINDING")
PUMP_LAYER, PUMP_EPOCHS = [6, 3, 6], 20000
DAY = 288  # 5-minute rows


@dataclasses.dataclass
class Plant:
    name: str
    loaded: object            # the model with its validation
    samples: np.ndarray       # the training samples
    healthy: np.ndarray       # held-out healthy rows
    healthy_scored: np.ndarray
    process: np.ndarray       # rows with a real process change
    process_scored: np.ndarray
    changed: np.ndarray       # the rows of the process change
    documented: object = None  # the demo's monitoring stretch (Observations)


def validated(request, outcome, beside):
    path = os.path.join(tempfile.mkdtemp(prefix="viro-detection-"), "m.model.json")
    model.write(path, request, outcome, validation=beside.validation(request, outcome))
    return model.load_model(path)


def demo_plant(seed):
    with tempfile.TemporaryDirectory(prefix="viro-detection-") as folder:
        history = os.path.join(folder, "history.sqlite")
        with HistoryStore(history) as store:
            demo.write(store)
            with store.writer() as writer:
                for name, (stamps, values) in demo.healthy_history(*HELD_OUT, seed=7,
                                                                     ambient=11.0).items():
                    writer.add(name, stamps, values)
        with open(demo.SAMPLE_REQUEST) as f:
            request = json.load(f)
        beside = folds.Beside(folds.FOLDS, seed)
        with EmbeddedService(history) as service:
            outcome = trainer.train(request, service.address, seed=seed,
                                    before_training=beside)
        loaded = validated(request, outcome, beside)
        healthy = observations.from_history(loaded, history, *map(times.parse, HELD_OUT))
        stretch = observations.from_history(loaded, history,
                                            *map(times.parse, demo.MONITORING))
    _, first, last = demo.PROCESS_CHANGE
    changed = (stretch.times >= times.parse(first)) & (stretch.times <= times.parse(last))
    return Plant("demo", loaded, beside.samples, healthy.values, healthy.scored,
                 stretch.values, stretch.scored, changed, stretch)


def _lag(signal, rows):
    out = np.empty_like(signal)
    level, factor = signal[0], 1.0 / rows
    for k, value in enumerate(signal):
        level += factor * (value - level)
        out[k] = level
    return out


def pump_rows(days, rng, dips=0.3, ambient=15.0, throttled=None, speed_point=False):
    """5-minute rows of the pump: speed follows a daily pattern with a random drift and
    ``dips`` a day of 6-hour stretches at the lowest speed; ``throttled`` marks rows
    with the discharge valve throttled; ``speed_point``: the drive's speed (%) as a
    seventh column (its noise drawn after the others', so they stay the same)."""
    rows = days * DAY
    t = np.arange(rows)
    clock = (t % DAY) / DAY
    walk = np.cumsum(rng.normal(scale=0.01, size=rows))
    walk -= np.convolve(walk, np.ones(DAY) / DAY, mode="same")
    speed = 0.8 + 0.15 * np.sin(2 * np.pi * (clock - 0.3)) + 0.5 * walk
    low = np.zeros(rows, dtype=bool)
    for start in rng.choice(rows - DAY // 4, size=int(round(dips * days)), replace=False):
        low[start:start + DAY // 4] = True
    speed = np.clip(np.where(low, 0.6 + 0.03 * rng.random(rows), speed), 0.6, 1.0)
    level = 3.0 + 0.8 * np.sin(2 * np.pi * t / (DAY * 3.3)) + 0.3 * np.sin(2 * np.pi * t / 97)
    system = np.full(rows, 0.0025)
    if throttled is not None:
        system[throttled] *= 1.6
    flow = np.sqrt(np.clip(60.0 * speed ** 2 - 20.0, 0, None) / (0.0015 + system))
    head = 60.0 * speed ** 2 - 0.0015 * flow ** 2
    suction = 0.0981 * (level + 5.0) - 1e-5 * flow ** 2
    discharge = suction + 0.0981 * head
    efficiency = 0.78 - 0.3 * (flow / (100 * speed) - 1.0) ** 2
    power = 9.81 * (flow / 3600.0) * head / efficiency                      # kW
    current = 8.0 + power * 1000 / (np.sqrt(3) * 400 * 0.88)
    air = ambient + 3.0 * np.sin(2 * np.pi * (clock - 0.4))
    bearing = _lag(air + 18.0 * speed ** 2, 12)
    winding = _lag(air + 45.0 * ((current - 8.0) / 30.0) ** 2, 6)
    X = np.column_stack([flow, suction, discharge, current, bearing, winding])
    X = X + rng.normal(size=X.shape) * np.array([0.5, 0.004, 0.01, 0.15, 0.1, 0.15])
    if speed_point:
        X = np.column_stack([X, 100.0 * speed + rng.normal(scale=0.1, size=rows)])
    return X


def pump_plant(seed, speed_point=False):
    points = PUMP_POINTS + (("SPEED",) if speed_point else ())
    layer = [len(points), PUMP_LAYER[1], len(points)]
    samples = pump_rows(28, np.random.default_rng(101), speed_point=speed_point)
    request = {"Train_Data": {"points": ",".join(points), "interval": 300000},
               "conditon": "", "layer": layer}
    beside = folds.Beside(folds.FOLDS, seed)
    beside(samples, layer, PUMP_EPOCHS)
    outcome = trainer.build(samples, layer, PUMP_EPOCHS, seed=seed)
    loaded = validated(request, outcome, beside)
    healthy = pump_rows(7, np.random.default_rng(202), dips=1.0, ambient=13.5,
                        speed_point=speed_point)
    rows = 7 * DAY
    changed = np.zeros(rows, dtype=bool)
    for start in range(WINDOW, rows - WINDOW, 3 * WINDOW):
        changed[start:start + WINDOW] = True
    process = pump_rows(7, np.random.default_rng(303), throttled=changed,
                        speed_point=speed_point)
    everything = np.ones(rows, dtype=bool)
    return Plant("pump+speed" if speed_point else "pump", loaded, samples, healthy,
                 everything, process, everything, changed)


def speed_pump_plant(seed):
    """The pump with its drive's speed measured too: the witness that tells a
    throttled valve (speed unchanged, flow down) from a discharge-pressure bias."""
    return pump_plant(seed, speed_point=True)


class Pca:
    """The linear baseline: detection by SPE, isolation by reconstruction."""

    def __init__(self, samples):
        self.mean = samples.mean(axis=0)
        self.std = samples.std(axis=0)
        fitted = PCA(n_components=0.95, svd_solver="full").fit(self._standard(samples))
        self.components = fitted.n_components_
        loadings = fitted.components_.T
        self.residual = np.eye(samples.shape[1]) - loadings @ loadings.T
        spe = self.spe(samples)
        self.limit99, self.limit95 = np.percentile(spe, 99), np.percentile(spe, 95)
        self.train_min, self.train_max = samples.min(axis=0), samples.max(axis=0)

    def _standard(self, X):
        return (X - self.mean) / self.std

    def spe(self, X):
        return ((self._standard(X) @ self.residual) ** 2).sum(axis=1)

    def judge(self, X, scored):
        """(flagged, in alarm, suspect, a pair's second point: none) per row."""
        spe = self.spe(X)
        level = np.where(spe > self.limit99, 2, np.where(spe > self.limit95, 1, 0))
        state = scoring.persistent(level.astype(np.int8)[:, None], scored, PERSISTENCE)[:, 0]
        flagged, alarm = state >= 1, state >= 2
        suspect = np.full(len(X), -1)
        rows = np.flatnonzero(flagged)
        if len(rows):
            cx = self._standard(X[rows]) @ self.residual
            left = (cx ** 2).sum(axis=1)[:, None] - cx ** 2 / np.diag(self.residual)
            outside = (X[rows] < self.train_min) | (X[rows] > self.train_max)
            others = ~np.eye(X.shape[1], dtype=bool)
            envelope = ~np.any(outside[:, None, :] & others[None], axis=2)
            allowed = (left <= self.limit95) & envelope
            best = np.argmin(np.where(allowed, left, np.inf), axis=1)
            suspect[rows] = np.where(allowed.any(axis=1), best, -1)
        return flagged, alarm, suspect, np.full(len(X), -1)


def network_judge(loaded, with_pairs=False):
    def judge(X, scored):
        scores = scoring.score(loaded, X, scored, persistence=PERSISTENCE,
                               with_pairs=with_pairs)
        return (scores.verdict >= scoring.SENSOR), \
            (scores.state == scoring.ALARM).any(axis=1), scores.suspect, scores.partner
    return judge


def judges(plant):
    plain = model.Model({k: v for k, v in plant.loaded.contents.items() if k != "validation"})
    return {"network": network_judge(plant.loaded),
            "network+pairs": network_judge(plant.loaded, with_pairs=True),
            "QCUL": network_judge(plain), "PCA": Pca(plant.samples).judge}


def inject(X, j, kind, sigma, starts, rng):
    Y = X.copy()
    p = X.shape[1]
    for start in starts:
        span = slice(start, start + WINDOW)
        if kind.startswith("bias"):
            Y[span, j] += float(kind.split()[1]) * sigma[j]
        elif kind == "drift":
            Y[span, j] += np.linspace(0, 8 * sigma[j], WINDOW)
        elif kind == "stuck":
            Y[span, j] = Y[start, j]
        elif kind == "noise":
            Y[span, j] += rng.normal(scale=4 * sigma[j], size=WINDOW)
        elif kind == "two at once":
            Y[span, j] += 8 * sigma[j]
            Y[span, (j + 1) % p] += 8 * sigma[(j + 1) % p]
    return Y


def window_starts(scored, count):
    """``count`` window starts, two windows apart, whose rows are all scored."""
    candidates = [s for s in range(0, len(scored) - WINDOW, WINDOW * 2)
                  if scored[s:s + WINDOW].all()]
    pick = np.linspace(0, len(candidates) - 1, min(count, len(candidates))).astype(int)
    return [candidates[k] for k in pick]


def accepted(loaded, points):
    """Per point: the names (indexes) not counted wrong for a fault on it."""
    group_of = {j: {j} for j in range(points)}
    for members in loaded.validation.groups:
        for j in members:
            group_of[j] = set(members)
    return group_of


# the fault scales: per point, the sigma a fault of "8 sigma" is 8 of
SCALES = {
    "point": lambda plant: plant.samples.std(axis=0),
    "residual": lambda plant: (plant.samples
                               - plant.loaded.reconstruct(plant.samples)).std(axis=0),
}


def evaluate(plant, judge, windows):
    """The figures of one method on one plant (shares, 0..1): faults scaled by the
    first of SCALES; the fault figures by each other scale under its name."""
    X, scored = plant.healthy, plant.healthy_scored
    flagged, alarm, suspect, _ = judge(X, scored)
    figures = {"healthy flagged": flagged[scored].mean(),
               "healthy in alarm": alarm[scored].mean(),
               "healthy named": (suspect[scored] >= 0).mean()}
    first, *others = SCALES
    figures.update(faults(plant, judge, windows, SCALES[first](plant)))
    f, _, s, _ = judge(plant.process, plant.process_scored)
    changed = plant.changed & plant.process_scored
    figures["process flagged"] = f[changed].mean()
    figures["process blamed"] = (s[changed] >= 0).mean()
    if plant.documented is not None:
        figures.update(documented(plant, judge))
    for scale in others:
        figures[scale] = faults(plant, judge, windows, SCALES[scale](plant))
    return figures


def faults(plant, judge, windows, sigma):
    """The injected faults' figures with faults of ``sigma`` per point."""
    loaded, p = plant.loaded, len(plant.loaded.points)
    X, scored = plant.healthy, plant.healthy_scored
    figures = {}
    starts = window_starts(scored, windows)
    group_of = accepted(loaded, p)
    for kind in KINDS:
        detected = rows = right = wrong = named_rows = both = 0
        for j in range(p):
            truth = set(group_of[j])
            if kind == "two at once":
                truth |= group_of[(j + 1) % p]
            Y = inject(X, j, kind, sigma, starts, np.random.default_rng(1000 + j))
            f, _, s, q = judge(Y, scored)
            for start in starts:
                span = slice(start + SKIP, start + WINDOW)
                detected += int(f[span].sum())
                rows += WINDOW - SKIP
                window = slice(start, start + WINDOW)
                named, partner = s[window][f[window]], q[window][f[window]]
                named_rows += len(named)
                # a pair is right when both of its points are
                fits = np.isin(named, list(truth)) & ((partner < 0)
                                                      | np.isin(partner, list(truth)))
                right += int(fits.sum())
                wrong += int(((named >= 0) & ~fits).sum())
                if kind == "two at once":
                    one, other = list(group_of[j]), list(group_of[(j + 1) % p])
                    both += int(((np.isin(named, one) & np.isin(partner, other))
                                 | (np.isin(named, other) & np.isin(partner, one))).sum())
        figures[kind + " detected"] = detected / rows
        figures[kind + " right"] = right / named_rows if named_rows else 0.0
        figures[kind + " wrong"] = wrong / named_rows if named_rows else 0.0
        if kind == "two at once":
            figures[kind + " both named"] = both / named_rows if named_rows else 0.0
    return figures


def documented(plant, judge):
    """The share of each documented fault's rows naming its point, and another; whether
    an episode naming its point (or its group) starts inside its window, and how many
    hours after the window's start (NaN: none does)."""
    data, loaded = plant.documented, plant.loaded
    group_of = accepted(loaded, len(loaded.points))
    figures = {}
    _, _, s, q = judge(data.values, data.scored)
    for kind, name, first, last in demo.FAULTS:
        start, stop = times.parse(first), times.parse(last)
        window = (data.times >= start) & (data.times <= stop)
        during = window & data.scored
        j = loaded.points.index(name)
        fits = np.isin(s[during], list(group_of[j])) & (q[during] < 0)
        figures["documented %s right" % kind] = fits.mean()
        figures["documented %s wrong" % kind] = ((s[during] >= 0) & ~fits).mean()
        naming = np.isin(s, list(group_of[j])) | np.isin(q, list(group_of[j]))
        begun = [a for a, _ in scoring.episodes_of(naming, bridge=4 * PERSISTENCE,
                                                   breaks=(s >= 0) & ~naming) if window[a]]
        figures["documented %s found" % kind] = float(bool(begun))
        figures["documented %s hours" % kind] = \
            (data.times[begun[0]] - start) / 3600.0 if begun else float("nan")
    return figures


# figures where a larger value is worse (the rest: a smaller value is worse)
WORSE_UP = ("flagged", "alarm", "named", "wrong", "blamed")


def worst(name, values):
    up = any(word in name for word in WORSE_UP) and not name.endswith(" detected") \
        and not name.endswith(" both named") \
        and not name.startswith("process flagged")
    return max(values) if up else min(values)


def table(title, collected):
    names = [name for name, value in collected["network"][0].items()
             if not isinstance(value, dict)]
    lines = ["%s, %d seeds: median / worst, %% of rows" % (title, len(collected["network"])),
             "", "| figure | " + " | ".join(METHODS) + " |",
             "|---|" + "---|" * len(METHODS)]
    for name in names:
        cells = []
        for method in METHODS:
            if name.endswith(" hours"):  # hours after the window's start; NaN: not found
                values = [run[name] if np.isfinite(run[name]) else np.inf
                          for run in collected[method]]
                cells.append("%s / %s" % tuple("%.1f h" % v if np.isfinite(v) else "never"
                                               for v in (np.median(values), max(values))))
                continue
            values = [100 * run[name] for run in collected[method]]
            cells.append("%.1f / %.1f" % (np.median(values), worst(name, values)))
        lines.append("| %s | %s |" % (name, " | ".join(cells)))
    return "\n".join(lines)


def detection(seeds, windows):
    for build in (demo_plant, pump_plant, speed_pump_plant):
        collected = {method: [] for method in METHODS}
        described = None
        for seed in range(seeds):
            plant = build(seed)
            for method, judge in judges(plant).items():
                collected[method].append(evaluate(plant, judge, windows))
            checked = plant.loaded.validation
            groups = ["|".join(plant.loaded.points[k] for k in g) for g in checked.groups]
            print("%s seed %d: validation r2 %s; redundancy %s; groups %s" % (
                plant.name, seed, " ".join("%.3f" % v for v in checked.r2),
                " ".join("%.3f" % v for v in checked.redundancy),
                ", ".join(groups) or "none"), flush=True)
            described = plant
        print()
        print("%s: %d training rows, %d held-out healthy rows, %d process-change rows, "
              "%d windows of %d rows per fault and point; PCA with %d of %d components"
              % (described.name, len(described.samples), int(described.healthy_scored.sum()),
                 int((described.changed & described.process_scored).sum()),
                 len(window_starts(described.healthy_scored, windows)), WINDOW,
                 Pca(described.samples).components, len(described.loaded.points)))
        first, *others = SCALES
        print(table("%s plant, faults in sigma of the point's %s" % (described.name, first),
                    collected))
        for scale in others:
            print()
            print(table("%s plant, faults in sigma of the point's %s" % (
                described.name, scale), {method: [run[scale] for run in runs]
                                         for method, runs in collected.items()}))
        print(flush=True)


def speed():
    rng = np.random.default_rng(11)
    points, rows = 20, 365 * 288
    names = ["P%02d" % k for k in range(points)]
    mix = rng.uniform(0.5, 2.0, size=(3, points))
    train = synthetic(6000, mix, rng)
    beside = folds.Beside(folds.FOLDS, 0)
    beside(train, [15, 5, 15], 2000)
    outcome = trainer.build(train, [15, 5, 15], 2000, seed=0)
    request = {"Train_Data": {"points": ",".join(names), "interval": 300000},
               "conditon": "", "layer": [15, 5, 15]}
    loaded = validated(request, outcome, beside)
    plain = model.Model({k: v for k, v in loaded.contents.items() if k != "validation"})
    X = synthetic(rows, mix, np.random.default_rng(12))
    residual_sigma = (train - loaded.reconstruct(train)).std(axis=0)
    faulty = X.copy()
    for b in rng.choice(rows // 48, size=int(0.05 * rows / 48), replace=False):
        j = rng.integers(points)
        faulty[b * 48:(b + 1) * 48, j] += 8 * residual_sigma[j]
    timings = {"network": [], "pairs": [], "QCUL": [], "forward": []}
    for _ in range(3):
        for name, call in (("network", lambda: scoring.score(loaded, faulty)),
                           ("pairs", lambda: scoring.score(loaded, faulty, with_pairs=True)),
                           ("QCUL", lambda: scoring.score(plain, faulty)),
                           ("forward", lambda: loaded.reconstruct(faulty))):
            started = time.perf_counter()
            result = call()
            timings[name].append(time.perf_counter() - started)
            if name == "network":
                flagged = int((result.verdict >= scoring.SENSOR).sum())
    forward = min(timings["forward"])
    print("speed: %d rows x %d points, model [15,5,15] with 5 fold models; %d rows "
          "(%.1f %%) flagged and isolated" % (rows, points, flagged, 100.0 * flagged / rows))
    print("  scoring with validation (fault estimates, T2, isolation, vote): %.3f s "
          "(best of 3), %.1f forward passes" % (min(timings["network"]),
                                                min(timings["network"]) / forward))
    print("  the same with pairs (--pairs; %d nameable pairs): %.3f s, %.1f forward passes"
          % (len(loaded.validation.pairs), min(timings["pairs"]),
             min(timings["pairs"]) / forward))
    print("  scoring by the QCUL lines (an older model file): %.3f s, %.1f forward passes"
          % (min(timings["QCUL"]), min(timings["QCUL"]) / forward))
    print("  one forward pass over all rows: %.3f s" % forward)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seeds", type=int, default=5)
    parser.add_argument("--windows", type=int, default=6)
    parser.add_argument("--no-speed", action="store_true")
    args = parser.parse_args()
    trainer.load()
    detection(args.seeds, args.windows)
    if not args.no_speed:
        speed()
    return 0


if __name__ == "__main__":
    sys.exit(main())
