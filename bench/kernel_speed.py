"""Speed of the native training kernel against the same training loop in plain numpy
and compiled by numba (jit(nopython=True)), measured in one run.

    python bench/kernel_speed.py [--quick]

Prints ms per epoch of cur_viro on each of the kernel's code paths this machine has for
the size (AVX-512's small-network loop where every layer is at most 8 wide, AVX-512,
AVX2; each in a process of its own with VIRO_KERNEL_PATH set, since the kernel reads it
once), of numba and of numpy, the native kernel's speed-up over both, its
GFLOP/s and their share of the multiply+add peak of the path's vector width, measured in
the same run by bench/kernel_bench --peak (built here with CMake into build/kernel-bench);
then what the kernel's progress record costs: cur_viro on a thread of its own (no
record), on the main thread (a record and a look for signals every 100 ms) and through
viro's companion extension with a progress record, interleaved, best of several.
OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE slow a current numpy down; when either is set,
this script runs itself again with both unset (and says so), for its own process only.
"""
import argparse
import json
import os
import subprocess
import sys
import time

from bench_setup import ROOT, prepare

prepare("kernel_speed", test_helpers=True)

import numba  # noqa: E402
import numpy as np  # noqa: E402

import VIRO_Train  # noqa: E402
from kernel_reference import initial_weights, train_reference  # noqa: E402

SIZES = [(1000, 6, (5, 2, 5)), (5000, 20, (15, 5, 15)), (2000, 50, (40, 10, 40)),
         (20000, 100, (80, 20, 80))]
# Speed-ups over numba to reach on a processor with AVX-512.
TARGETS = {(1000, 6): 30.0, (5000, 20): 20.0, (2000, 50): 12.0, (20000, 100): 10.0}
PATHS = ("avx512-small", "avx512", "avx2")
SMALL_NETWORK_WIDTH = 8  # the widest layer the small-network loop takes
BENCH_BUILD = os.path.join(ROOT, "build", "kernel-bench")


def flops_per_sample(nn, nodes):
    """Floating-point operations of one sample, counted as: 2 per weight for the four
    forward products, 2 per weight for the three backward products (w2, v2, w1), 5 per
    weight for the four updates (step, add, momentum product, its half, add); the
    element-wise work of the activations and error terms is left out."""
    n0, n1, n2 = nodes
    v1, w1, v2, w2 = nn * n0, n0 * n1, n1 * n2, n2 * nn
    weights = v1 + w1 + v2 + w2
    return 2 * weights + 2 * (w1 + v2 + w2) + 5 * weights


def epochs_run(count, num_epochs):
    return count if count == num_epochs else count + 1


def best_of(repeats, run):
    """Shortest wall time per epoch over `repeats` runs of run() -> epochs run."""
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        epochs = run()
        best = min(best, (time.perf_counter() - start) / epochs)
    return best


def problem(mm, nn, nodes):
    rng = np.random.default_rng(0)
    mdata = np.ascontiguousarray(rng.uniform(-1, 1, size=(mm, nn)))
    np.random.seed(1)
    nodes = np.array(nodes, dtype=np.int64)
    return mdata, nodes, initial_weights(nn, nodes)


def native_epochs(mm, quick):
    """Epochs a native timing runs: some tens of ms at least."""
    epochs = max(2, 40000 // mm) if quick else max(5, 200000 // mm)
    return min(epochs, 200)


def time_native(mm, nn, nodes, quick):
    """Best seconds per epoch of cur_viro in this process."""
    mdata, nodes, _ = problem(mm, nn, nodes)
    epochs = native_epochs(mm, quick)

    def run():
        return epochs_run(VIRO_Train.cur_viro(mm, nn, epochs, nodes, mdata)[0], epochs)

    return best_of(3 if quick else 7, run)


def time_native_on(path, mm, nn, nodes, quick):
    """time_native in a process whose kernel is capped to `path`."""
    env = dict(os.environ, VIRO_KERNEL_PATH=path)
    command = [sys.executable, os.path.abspath(__file__), "--native", f"{mm},{nn},{nodes[0]},"
               f"{nodes[1]},{nodes[2]}"] + (["--quick"] if quick else [])
    out = subprocess.run(command, env=env, check=True, capture_output=True, text=True).stdout
    return float(out.split()[-1])


def python_loops(mm, nn, nodes, quick):
    """Timers of the numba-compiled and of the plain numpy loop: each returns the best
    seconds per epoch of `repeats` runs."""
    mdata, nodes, weights = problem(mm, nn, nodes)
    compiled = numba.jit(nopython=True)(train_reference)
    compiled(10, nn, 1, nodes, mdata[:10].copy(), *weights)  # compile outside the timing

    def timer(function, epochs):
        def run():
            return epochs_run(function(mm, nn, epochs, nodes, mdata, *weights)[0], epochs)
        return lambda repeats: best_of(repeats, run)

    numba_epochs = 1 if mm * nn >= 10 ** 6 else (2 if quick else 3)
    return timer(compiled, numba_epochs), timer(train_reference, 1)


def vector_width(path):
    """The vector width whose peak a path's GFLOP/s are a share of."""
    return "avx512" if path.startswith("avx512") else path


def kernel_paths(nn, nodes):
    """The paths of PATHS this machine's kernel has for the size (as kernel_bench reports
    the vector widths)."""
    fits_small = max(nn, *nodes) <= SMALL_NETWORK_WIDTH
    return [path for path in PATHS if PEAKS.get(vector_width(path), 0.0) > 0.0
            and (fits_small or path != "avx512-small")]


def build_kernel_bench():
    tools = os.path.dirname(sys.executable)  # cmake and ninja come with the environment
    cmake = os.path.join(tools, "cmake")
    subprocess.run([cmake, "-S", ROOT, "-B", BENCH_BUILD, "-G", "Ninja",
                    f"-DCMAKE_MAKE_PROGRAM={os.path.join(tools, 'ninja')}",
                    "-DCMAKE_BUILD_TYPE=Release", "-DVIRO_BUILD_MODULE=OFF",
                    "-DVIRO_BUILD_BENCH=ON"], check=True, capture_output=True)
    subprocess.run([cmake, "--build", BENCH_BUILD, "--target", "kernel_bench"], check=True,
                   capture_output=True)


def measure_peaks():
    """Multiply+add GFLOP/s of one core per vector width, from kernel_bench --peak; the
    highest seen so far in this run (the peak is the machine's, a lower figure is load)."""
    out = subprocess.run([os.path.join(BENCH_BUILD, "bench", "kernel_bench"), "--peak"],
                         check=True, capture_output=True, text=True).stdout
    for path, gflops in json.loads(out).items():
        PEAKS[path] = max(PEAKS.get(path, 0.0), gflops)


PEAKS = {}


def progress_cost(quick):
    """Best ms per epoch of cur_viro without a progress record, with the main thread's
    signal watch, and with viro._training's record, for the smallest size (the shortest
    epochs, where a per-epoch cost shows most)."""
    import threading

    from viro import _training

    mm, nn, nodes = SIZES[0]
    rng = np.random.default_rng(0)
    mdata = np.ascontiguousarray(rng.uniform(-1, 1, size=(mm, nn)))
    nodes = np.array(nodes, dtype=np.int64)
    epochs = 300 if quick else 1000
    watched = _training.callables_over(dict(vars(VIRO_Train)))["cur_viro"]

    def plain():
        VIRO_Train.cur_viro(mm, nn, epochs, nodes, mdata)

    def unwatched():  # a thread that is not the main one and has no record: none at all
        worker = threading.Thread(target=plain)
        worker.start()
        worker.join()

    def recorded():
        with _training.Progress():
            watched(mm, nn, epochs, nodes, mdata)

    variants = {"no record": unwatched, "main thread, signals": plain,
                "progress record": recorded}
    best = {name: float("inf") for name in variants}
    for _ in range(5 if quick else 25):
        for name, run in variants.items():
            start = time.perf_counter()
            run()
            best[name] = min(best[name], (time.perf_counter() - start) / epochs)
    base = best["no record"]
    print(f"progress record, {mm}x{nn} {list(SIZES[0][2])}, {epochs} epochs:")
    for name, seconds in best.items():
        print(f"  {name:>22} {seconds * 1e3:8.4f} ms/epoch  {100 * (seconds / base - 1):+6.2f} %")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer repetitions")
    parser.add_argument("--native", metavar="MM,NN,N0,N1,N2",
                        help="only time cur_viro at this size in this process (for the "
                             "run's children)")
    options = parser.parse_args()
    if options.native:
        mm, nn, *nodes = (int(v) for v in options.native.split(","))
        print(time_native(mm, nn, nodes, options.quick))
        return
    build_kernel_bench()
    measure_peaks()
    print(f"numpy {np.__version__}, numba {numba.__version__}")
    rows = []
    for mm, nn, nodes in SIZES:
        # Two rounds of every path and numba, in turns, best of each: a disturbance of
        # the shared machine hits one round, not the ratio.
        natives = {path: float("inf") for path in kernel_paths(nn, nodes)}
        numba_timer, numpy_timer = python_loops(mm, nn, nodes, options.quick)
        t_numba = float("inf")
        numba_repeats = 1 if options.quick else (5 if mm * nn <= 10 ** 5 else 2)
        for _ in range(1 if options.quick else 2):
            for path in natives:
                natives[path] = min(natives[path],
                                    time_native_on(path, mm, nn, nodes, options.quick))
            t_numba = min(t_numba, numba_timer(numba_repeats))
        t_numpy = numpy_timer(1)
        rows.append((mm, nn, nodes, natives, t_numba, t_numpy))
        measure_peaks()
    print("multiply+add peak of one core (best of the run's measurements, one before and "
          "one after each size): " +
          ", ".join(f"{path} {PEAKS[path]:.1f} GFLOP/s" for path in ("avx512", "avx2")
                    if PEAKS.get(path, 0.0) > 0.0))
    header = (f"{'size':>22} {'path':>12} {'native ms':>10} {'numba ms':>10} {'numpy ms':>10} "
              f"{'x numba':>8} {'x numpy':>8} {'GFLOP/s':>8} {'of peak':>8} {'target':>7}")
    print(header)
    met = True
    for mm, nn, nodes, natives, t_numba, t_numpy in rows:
        target = TARGETS[(mm, nn)]
        label = f"{mm}x{nn} {list(nodes)}"
        # The target is for the faster path, the one train() takes for the size.
        met &= t_numba / min(natives.values()) >= target
        for path, t_native in natives.items():
            gflops = flops_per_sample(nn, nodes) * mm / t_native / 1e9
            print(f"{label:>22} {path:>12} {t_native * 1e3:10.3f} {t_numba * 1e3:10.3f} "
                  f"{t_numpy * 1e3:10.1f} {t_numba / t_native:8.1f} {t_numpy / t_native:8.0f} "
                  f"{gflops:8.2f} {100 * gflops / PEAKS[vector_width(path)]:7.0f}% {target:6.0f}x")
    print("target met" if met else "target NOT met")
    progress_cost(options.quick)


if __name__ == "__main__":
    main()
