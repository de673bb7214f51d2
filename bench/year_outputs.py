"""What a user waits for on a year of data: `viro score` (its CSV and its peak memory)
and `viro report` on a year of 5-minute rows of 20 points (105,120 rows).

    .venv/bin/python bench/year_outputs.py [--keep DIR] [--runs 2]

Builds a history store with a year of 5-minute values of 20 correlated points (faults on
about 5 % of the rows) and a [15,5,15] model file trained by the module on synthetic
data of the same plant with its 5 fold models' validation, as `viro train` writes it,
then runs, as a user would, `viro score MODEL --from --to -o
scores.csv` and `viro report MODEL --from --to -o DIR` in fresh processes. Prints each
command's wall time (best of --runs) and the peak resident memory of `viro score`, the
score CSV's size, and the report's page size; then the report once more with the same
model without its validation (an older model file, scored by its QCUL lines).
"""
import argparse
import os
import resource
import subprocess
import sys
import tempfile
import time

from bench_setup import prepare

prepare("year_outputs")

import numpy as np  # noqa: E402

from correlated_plant import synthetic  # noqa: E402

from viro.history import times  # noqa: E402
from viro.history.store import HistoryStore  # noqa: E402
from viro.monitoring import model  # noqa: E402
from viro.training import folds, trainer  # noqa: E402

POINTS = 20
ROWS = 365 * 288
STEP = 300
START = "2023-01-01 00:00:00"
END = times.format(times.parse(START) + (ROWS - 1) * STEP)


def build(folder):
    """(history path, path of the model file `viro train` writes (with fold models'
    validation), path of the same model without validation (an older model file))."""
    rng = np.random.default_rng(11)
    names = ["P%02d" % k for k in range(POINTS)]
    mix = rng.uniform(0.5, 2.0, size=(3, POINTS))
    train = synthetic(6000, mix, rng)
    request = {"Train_Data": {"points": ",".join(names), "interval": str(STEP * 1000)},
               "conditon": "1==1", "layer": [15, 5, 15]}
    beside = folds.Beside(folds.FOLDS, 0)
    beside(train, [15, 5, 15], 2000)
    outcome = trainer.build(train, [15, 5, 15], 2000, seed=0)
    model_path = os.path.join(folder, "year.model.json")
    model.write(model_path, request, outcome, validation=beside.validation(request, outcome))
    older_path = os.path.join(folder, "year-older.model.json")
    model.write(older_path, request, outcome)
    loaded = model.load_model(model_path)
    X = synthetic(ROWS, mix, np.random.default_rng(12))
    sigma = (train - loaded.reconstruct(train)).std(axis=0)
    for block in rng.choice(ROWS // 48, size=int(0.05 * ROWS / 48), replace=False):
        j = rng.integers(POINTS)
        X[block * 48:(block + 1) * 48, j] += 8 * sigma[j]
    history = os.path.join(folder, "year.sqlite")
    stamps = times.parse(START) + np.arange(ROWS, dtype=np.int64) * STEP
    with HistoryStore(history) as store, store.writer() as writer:
        for j, name in enumerate(names):
            writer.add(name, stamps, np.round(X[:, j], 4))
    return history, model_path, older_path


def run(*args):
    """Wall time of one `viro` command in a fresh process."""
    started = time.perf_counter()
    done = subprocess.run([sys.executable, "-m", "viro", *args], capture_output=True,
                          text=True)
    seconds = time.perf_counter() - started
    if done.returncode != 0:
        sys.exit("viro %s failed: %s" % (args[0], done.stderr))
    return seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--keep", metavar="DIR", help="build in DIR and keep it")
    parser.add_argument("--runs", type=int, default=2)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as temporary:
        folder = args.keep or temporary
        os.makedirs(folder, exist_ok=True)
        started = time.perf_counter()
        history, model_path, older_path = build(folder)
        print("store and model: %d rows x %d points, built in %.1f s"
              % (ROWS, POINTS, time.perf_counter() - started))
        span = ("--history", history, "--from", START, "--to", END)
        out = os.path.join(folder, "scores.csv")
        score = min(run("score", model_path, *span, "-o", out) for _ in range(args.runs))
        peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024.0
        report_dir = os.path.join(folder, "report")
        report = min(run("report", model_path, *span, "-o", report_dir)
                     for _ in range(args.runs))
        page = os.path.getsize(os.path.join(report_dir, "index.html"))
        older = min(run("report", older_path, *span, "-o", report_dir + "-older")
                    for _ in range(args.runs))
        print("viro score: %.2f s, peak memory %.0f MB, score CSV %.1f MB"
              % (score, peak, os.path.getsize(out) / 1e6))
        print("viro report: %.2f s, page %.1f MB" % (report, page / 1e6))
        print("viro report of the model without validation (an older model file): %.2f s"
              % older)


if __name__ == "__main__":
    main()
