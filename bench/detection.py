"""How well a trained model detects and isolates sensor faults, against a linear PCA
baseline fitted on the same training samples, and how fast scoring is.

    .venv/bin/python bench/detection.py [--seed S] [--windows N] [--ambient T] [--no-speed]

Detection: the sample request is trained on the demo history's training periods (seed
S). Held-out healthy data is a fortnight of the demo plant without faults (other
noise, other days; the season of the longest training period unless --ambient says
otherwise). On it:

- false alarms: per point, the share of scored rows on which the method names that
  point as the faulty sensor (after the default persistence of 3 rows), and the share
  of rows flagged at all (any state over a limit: the network's per-point QCUL_95, the
  baseline's squared prediction error over its 99th training percentile);
- injected faults, each point in turn: a bias of 2, 4 and 8 residual standard
  deviations (the network's, on its training samples; the same fault in engineering
  units for both methods), a drift growing to 8 of them, a stuck value, extra noise of
  4 of them. Each fault is put into N windows of 12 hours (144 rows). Per kind:
  detection rate (windows with a row the fault flagged, that is one not flagged in
  the same data without the fault), mean delay in rows to the first such row,
  isolation accuracy (share of the window's flagged rows naming the faulty point) and
  wrong isolations (share of them naming another point).

The baseline: scikit-learn PCA on the standardised training samples, the components
for 95 % of the variance; SPE limit the 99th percentile of the training rows' SPE;
isolation by the same replacement rule (reconstructing candidate j, which for PCA has
the closed form of the reconstruction-based contribution: the SPE left is
SPE - (C x)_j^2 / C_jj with C the residual projector), a candidate explaining a row
when the SPE left is under the 95th percentile limit; the same training-envelope rule.

Speed: scoring a year of 5-minute rows of 20 points (105,120 rows) with a [15,5,15]
model trained on synthetic correlated data, with faults on about 5 % of the rows so
that those need isolation; best of three, and as a ratio to one forward pass over all
rows measured in the same run.
"""
import argparse
import contextlib
import io
import json
import os
import sys
import tempfile
import time

from bench_setup import prepare

prepare("detection")

import numpy as np  # noqa: E402

from viro.history import demo  # noqa: E402
from viro.monitoring import isolation, model, observations, scoring  # noqa: E402
from viro.training import trainer  # noqa: E402
from viro.history import times  # noqa: E402
from viro.service.server import EmbeddedService  # noqa: E402
from viro.history.store import HistoryStore  # noqa: E402

HELD_OUT = ("2021-04-20 00:00:00", "2021-05-04 00:00:00")
WINDOW = 144
KINDS = ("bias 2", "bias 4", "bias 8", "drift", "stuck", "noise")


def train_demo(folder, seed, ambient=11.0):
    history = os.path.join(folder, "history.sqlite")
    with HistoryStore(history) as store:
        demo.write(store)
        with store.writer() as writer:
            for name, (stamps, values) in demo.healthy_history(*HELD_OUT, seed=7,
                                                                     ambient=ambient).items():
                writer.add(name, stamps, values)
    with open(os.path.join(os.path.dirname(demo.__file__), "sample_request.json")) as f:
        request = json.load(f)
    with EmbeddedService(history) as service:
        outcome = trainer.train(request, service.address, seed=seed)
        samples = np.column_stack(service.last_cleaned.series)
    path = os.path.join(folder, "demo.model.json")
    model.write(path, request, outcome)
    return history, model.load_model(path), samples


class Pca:
    """The linear baseline: detection by SPE, isolation by reconstruction."""

    def __init__(self, samples, persistence):
        from sklearn.decomposition import PCA

        self.mean = samples.mean(axis=0)
        self.std = samples.std(axis=0)
        fitted = PCA(n_components=0.95, svd_solver="full").fit(self._standard(samples))
        self.components = fitted.n_components_
        loadings = fitted.components_.T
        self.residual = np.eye(samples.shape[1]) - loadings @ loadings.T
        spe = self.spe(samples)
        self.limit99, self.limit95 = np.percentile(spe, 99), np.percentile(spe, 95)
        self.train_min, self.train_max = samples.min(axis=0), samples.max(axis=0)
        self.persistence = persistence

    def _standard(self, X):
        return (X - self.mean) / self.std

    def spe(self, X):
        r = self._standard(X) @ self.residual
        return (r ** 2).sum(axis=1)

    def judge(self, X, scored):
        """(flagged, suspect) per row."""
        level = (self.spe(X) > self.limit99).astype(np.int8)[:, None]
        flagged = scoring.persistent(level, scored, self.persistence)[:, 0] >= 1
        suspect = np.full(len(X), -1)
        rows = np.flatnonzero(flagged)
        if len(rows):
            x = self._standard(X[rows])
            cx = x @ self.residual
            diagonal = np.diag(self.residual)
            left = (cx ** 2).sum(axis=1)[:, None] - cx ** 2 / diagonal   # SPE after j
            outside = (X[rows] < self.train_min) | (X[rows] > self.train_max)
            others = ~np.eye(X.shape[1], dtype=bool)
            envelope = ~np.any(outside[:, None, :] & others[None], axis=2)
            allowed = (left <= self.limit95) & envelope
            best = np.argmin(np.where(allowed, left, np.inf), axis=1)
            suspect[rows] = np.where(allowed.any(axis=1), best, -1)
        return flagged, suspect


def network_judge(loaded, persistence):
    def judge(X, scored):
        scores = scoring.score(loaded, X, scored, persistence=persistence)
        return (scores.verdict == scoring.SENSOR) | (scores.verdict == scoring.PROCESS), \
            scores.suspect
    return judge


def inject(X, scored, j, kind, sigma, starts, rng):
    Y = X.copy()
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
    return Y


def window_starts(scored, count):
    """``count`` non-overlapping window starts whose rows are all scored."""
    candidates = [s for s in range(0, len(scored) - WINDOW, WINDOW * 2)
                  if scored[s:s + WINDOW].all()]
    pick = np.linspace(0, len(candidates) - 1, min(count, len(candidates))).astype(int)
    return [candidates[k] for k in pick]


def evaluate(judge, X, scored, points, sigma, starts, seed):
    flagged, suspect = judge(X, scored)
    healthy = {"flagged": float(flagged[scored].mean()),
               "named": [float((suspect[scored] == j).mean()) for j in range(len(points))]}
    faults = {}
    for kind in KINDS:
        detected = delays = right = wrong = flagged_rows = 0
        windows = 0
        for j in range(len(points)):
            rng = np.random.default_rng(seed * 1000 + j)
            Y = inject(X, scored, j, kind, sigma, starts, rng)
            f, s = judge(Y, scored)
            caused = f & ~flagged  # flags the fault raised, not those of the healthy rows
            for start in starts:
                span = slice(start, start + WINDOW)
                windows += 1
                hits = np.flatnonzero(caused[span])
                if len(hits):
                    detected += 1
                    delays += hits[0]
                named = s[span][f[span]]
                flagged_rows += len(named)
                right += int((named == j).sum())
                wrong += int(((named >= 0) & (named != j)).sum())
        faults[kind] = {"detection": detected / windows,
                        "delay": delays / detected if detected else float("nan"),
                        "isolation": right / flagged_rows if flagged_rows else 0.0,
                        "wrong": wrong / flagged_rows if flagged_rows else 0.0}
    return healthy, faults


def detection(seed, windows, ambient):
    with tempfile.TemporaryDirectory(prefix="viro-detection-") as folder:
        history, loaded, samples = train_demo(folder, seed, ambient)
        with HistoryStore(history, readonly=True) as store:
            data = observations.read_store(loaded, store, *map(times.parse, HELD_OUT),
                                           "held-out")
    X, scored = data.values, data.scored
    sigma = (samples - loaded.reconstruct(samples)).std(axis=0)
    starts = window_starts(scored, windows)
    pca = Pca(samples, persistence=3)
    results = {"network": evaluate(network_judge(loaded, 3), X, scored, loaded.points,
                                   sigma, starts, seed),
               "PCA": evaluate(pca.judge, X, scored, loaded.points, sigma, starts, seed)}
    print("detection: sample request on the demo history, seed %d, %d training rows; "
          "held-out healthy %s .. %s (ambient %g degC), %d scored rows; %d windows of %d rows per fault "
          "and point; PCA with %d of %d components"
          % (seed, len(samples), HELD_OUT[0], HELD_OUT[1], ambient, int(scored.sum()),
             len(starts),
             WINDOW, pca.components, len(loaded.points)))
    print()
    print("false alarms on healthy data (share of scored rows, persistence 3)")
    print("  %-22s %10s %10s" % ("", "network", "PCA"))
    print("  %-22s %9.2f%% %9.2f%%" % ("rows flagged", 100 * results["network"][0]["flagged"],
                                       100 * results["PCA"][0]["flagged"]))
    for j, name in enumerate(loaded.points):
        print("  %-22s %9.2f%% %9.2f%%" % ("named " + name,
                                           100 * results["network"][0]["named"][j],
                                           100 * results["PCA"][0]["named"][j]))
    print()
    print("injected faults (all points in turn)")
    print("  %-8s | %-33s | %-33s" % ("", "network", "PCA"))
    print("  %-8s | %7s %7s %8s %8s | %7s %7s %8s %8s" % (
        "fault", "detect", "delay", "isolate", "wrong", "detect", "delay", "isolate",
        "wrong"))
    for kind in KINDS:
        cells = []
        for method in ("network", "PCA"):
            r = results[method][1][kind]
            cells.append("%6.0f%% %7.1f %7.0f%% %7.0f%%" % (
                100 * r["detection"], r["delay"], 100 * r["isolation"], 100 * r["wrong"]))
        print("  %-8s | %s | %s" % (kind, cells[0], cells[1]))
    return results


def synthetic(rows, mix, rng):
    """Correlated plant-like data: three slow factors mixed (``mix``: 3 x points) into
    each point, partly through a square, plus noise."""
    t = np.arange(rows)
    factors = np.column_stack([
        0.6 + 0.3 * np.sin(2 * np.pi * t / 288) + 0.05 * np.cumsum(rng.normal(size=rows)) /
        np.sqrt(rows),
        np.sin(2 * np.pi * t / (288 * 7) + 1.0),
        0.5 + 0.4 * np.sin(2 * np.pi * t / 1000.0 + 2.0)])
    X = factors @ mix + 0.3 * (factors[:, :1] ** 2) * mix[0]
    return X + rng.normal(scale=0.01, size=X.shape) * X.std(axis=0)


def speed():
    module = trainer.load()
    rng = np.random.default_rng(11)
    points, rows = 20, 365 * 288
    mix = rng.uniform(0.5, 2.0, size=(3, points))
    train = synthetic(6000, mix, rng)
    np.random.seed(0)
    with contextlib.redirect_stdout(io.StringIO()):  # the module's diagnostic lines
        text = module.VIRO(train, [15, 5, 15], 2000)
    contents = {"points": ["P%02d" % k for k in range(points)], "request": {"conditon": ""},
                "seed": 0, "sampling_period_seconds": 300.0, "document": text,
                "training_curve": {"epochs": [], "spe": []}}
    loaded = model.Model(contents)
    X = synthetic(rows, mix, np.random.default_rng(12))
    residual_sigma = (train - loaded.reconstruct(train)).std(axis=0)
    faulty = X.copy()
    blocks = rng.choice(rows // 48, size=int(0.05 * rows / 48), replace=False)
    for b in blocks:
        j = rng.integers(points)
        faulty[b * 48:(b + 1) * 48, j] += 8 * residual_sigma[j]
    timings, forward = [], []
    for _ in range(3):
        started = time.perf_counter()
        scores = scoring.score(loaded, faulty)
        timings.append(time.perf_counter() - started)
        started = time.perf_counter()
        loaded.reconstruct(faulty)
        forward.append(time.perf_counter() - started)
    isolated = int((scores.verdict >= scoring.SENSOR).sum())
    print()
    print("speed: %d rows x %d points, model [15,5,15]; %d rows (%.1f %%) needed isolation"
          % (rows, points, isolated, 100.0 * isolated / rows))
    print("  scoring (estimates, states, persistence, isolation): %.3f s (best of 3)"
          % min(timings))
    print("  one forward pass over all rows: %.3f s; scoring takes %.1f of them"
          % (min(forward), min(timings) / min(forward)))
    print("  isolation: at most %d passes over rows x candidates" % isolation.MAX_ITERATIONS)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--windows", type=int, default=8)
    parser.add_argument("--ambient", type=float, default=11.0,
                        help="seasonal ambient mean of the held-out fortnight, degC "
                             "(default: %(default)g, the April training period's)")
    parser.add_argument("--no-speed", action="store_true")
    args = parser.parse_args()
    detection(args.seed, args.windows, args.ambient)
    if not args.no_speed:
        speed()
    return 0


if __name__ == "__main__":
    sys.exit(main())
