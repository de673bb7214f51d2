"""One watcher with 100 models of 20 points each on a 1-minute grid: the time of a cycle
in which one new row per model arrived, and the memory the watcher holds.

    python bench/watch.py [--models N] [--points P] [--cycles C]

A 20-point model is trained once (`viro request new` and `viro train` over a
synthetic history of correlated points, on viro's embedded cleaning service), then
written again under 100 names, each copy reading points of its own, so the store holds
2000 points. The store gets three hours of every point before the watcher starts; then,
C times, one new minute of every point is written (not timed) and one cycle of the
watcher is timed: reading the new final rows of every model, scoring them with the rows
before them that persistence and the vote over flagged rows need (`viro train` trains
fold models by default, so the model holds validation), and writing the state (one
transaction per model).
The memory is the watcher's Python allocations (tracemalloc, after the cycles) and the
process's resident size before and after making the watcher and running its cycles.
OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE are unset for this process, as in
kernel_speed.py.
"""
import argparse
import contextlib
import io
import json
import os
import resource
import statistics
import sys
import tempfile
import time
import tracemalloc

import numpy as np

from bench_setup import ROOT, prepare

prepare("watch")
sys.path.insert(0, os.path.join(ROOT, "python"))

from viro import cli  # noqa: E402
from viro.history import times  # noqa: E402
from viro.history.store import HistoryStore  # noqa: E402
from viro.monitoring.model import load_model  # noqa: E402
from viro.monitoring.watch import rows  # noqa: E402
from viro.monitoring.watch.cycle import Watcher  # noqa: E402

STEP = 60
TRAIN = ("2024-03-01 00:00:00", "2024-03-04 00:00:00")
WATCH_FROM = "2024-03-10 00:00:00"
BEFORE_HOURS = 3


def series(names, first, last, seed):
    """{name: (times, values)}: points following three shared slow signals, with
    noise, one value a minute from first to last."""
    rng = np.random.default_rng(seed)
    stamps = np.arange(first, last + 1, STEP, dtype=np.int64)
    hours = stamps / 3600.0
    factors = np.stack([np.sin(2 * np.pi * hours / 24.0), np.cos(2 * np.pi * hours / 7.0),
                        np.sin(2 * np.pi * hours / 3.3)])
    mix = np.random.default_rng(0).normal(size=(len(names), 3))
    values = 50.0 + 10.0 * mix @ factors + rng.normal(scale=0.3, size=(len(names),
                                                                         len(stamps)))
    return {name: (stamps, np.round(values[j], 3)) for j, name in enumerate(names)}


def write(store_path, history):
    with HistoryStore(store_path) as store, store.writer() as writer:
        for name, (stamps, values) in history.items():
            writer.add(name, stamps, values)


def viro(*args):
    with contextlib.redirect_stdout(io.StringIO()):
        status = cli.main([str(arg) for arg in args])
    if status != 0:
        raise SystemExit("viro %s failed (%d)" % (args[0], status))


def trained_model(folder, points):
    """A model file of ``points`` points P01..Pnn, trained over a synthetic history."""
    names = ["P%02d" % (j + 1) for j in range(points)]
    store = os.path.join(folder, "training.sqlite")
    write(store, series(names, times.parse(TRAIN[0]), times.parse(TRAIN[1]), seed=1))
    request = os.path.join(folder, "request.json")
    viro("request", "new", "--history", store, "--points", ",".join(names), "--from",
         TRAIN[0], "--to", TRAIN[1], "--period", STEP * 1000, "-o", request)
    path = os.path.join(folder, "base.model.json")
    viro("train", request, "--history", store, "-o", path)
    return path, names


def copies(base_path, names, count, folder):
    """``count`` model files of the base model, copy k reading points Mkkk_Pnn."""
    with open(base_path, encoding="utf-8") as f:
        contents = json.load(f)
    made = {}
    for k in range(count):
        prefix = "M%03d_" % k
        copy = json.loads(json.dumps(contents))
        copy["points"] = [prefix + name for name in names]
        copy["request"]["Train_Data"]["points"] = ",".join(copy["points"])
        checked = copy.get("validation")
        if checked is not None:  # its groups and pairs name the copy's points too
            checked["groups"] = [[prefix + name for name in group]
                                 for group in checked.get("groups", [])]
            if "pairs" in checked:
                checked["pairs"] = [[prefix + a, prefix + b] + rest
                                    for a, b, *rest in checked["pairs"]]
        path = os.path.join(folder, "m%03d.model.json" % k)
        with open(path, "w", encoding="utf-8") as f:
            json.dump(copy, f)
        made["m%03d" % k] = load_model(path)
    return made


def rss_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--models", type=int, default=100)
    parser.add_argument("--points", type=int, default=20)
    parser.add_argument("--cycles", type=int, default=10)
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="viro-bench-watch-")
    began = time.perf_counter()
    base, names = trained_model(folder, args.points)
    print("trained one %d-point model in %.1f s" % (args.points, time.perf_counter() - began))
    models = copies(base, names, args.models, folder)
    all_names = [name for model in models.values() for name in model.points]
    store = os.path.join(folder, "history.sqlite")
    start = times.parse(WATCH_FROM)
    write(store, series(all_names, start - BEFORE_HOURS * 3600, start, seed=2))
    print("store: %d models x %d points, %d hours of 1-minute values before the watch"
          % (len(models), args.points, BEFORE_HOURS))
    sample = next(iter(models.values()))
    print("the model %s validation: a cycle scores its new row with the %d rows before it"
          % ("holds" if sample.validation is not None else "has no",
             rows.context(sample, 3)))

    rss_before = rss_mb()
    null = open(os.devnull, "w")
    watcher = Watcher(store, models, start=start - 3600, out=null, err=null)
    first = time.perf_counter()
    watcher.cycle()   # the last hour before the watch, 60 rows per model
    first = time.perf_counter() - first

    def new_minute(minute):
        at = start + minute * STEP
        write(store, series(all_names, at, at, seed=100 + minute))
        began = time.perf_counter()
        watcher.cycle()
        took = time.perf_counter() - began
        last = watcher.connection.execute("SELECT MIN(last_scored), MAX(last_scored) "
                                          "FROM watch_model").fetchone()
        assert tuple(last) == (at, at), (tuple(last), at)  # one new row for every model
        return took

    timings = [new_minute(minute) for minute in range(1, args.cycles + 1)]
    rss_after = rss_mb()
    # the allocations of a few more cycles, traced (tracing slows them: not timed)
    tracemalloc.start()
    for minute in range(args.cycles + 1, args.cycles + 4):
        new_minute(minute)
    held, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    print("first cycle (60 rows per model): %.3f s" % first)
    print("cycle with one new row per model: median %.3f s, min %.3f s, max %.3f s "
          "over %d cycles (target: under 1 s)" % (statistics.median(timings), min(timings),
                                                   max(timings), len(timings)))
    print("memory: resident size %.0f MB before the watcher, %.0f MB after its cycles; "
          "3 more cycles allocate at most %.1f MB at once and keep %.2f MB"
          % (rss_before, rss_after, peak / 2**20, held / 2**20))
    watcher.close()


if __name__ == "__main__":
    main()
