"""How much of a VIRO call is spent outside the training kernel.

    python bench/viro_overhead.py [--rows 5000] [--points 20] [--epochs 200] [--repeat 5]

Trains on correlated synthetic data with Nodes [15, 5, 15] and splits each call into
the time inside cur_viro, the host's reconstruction (VIRO_Fit.VIRO_Fit), the document's
json.dumps, and the module's own work (scaling, fit measure, statistics, the
document's lists). Reports every call and the median shares. OPENBLAS_CORETYPE and
OPENBLAS_L2_SIZE are unset for this process, as in kernel_speed.py.
"""
import argparse
import contextlib
import io
import json
import statistics
import time
import types

from bench_setup import prepare

prepare("viro_overhead")

import numpy as np  # noqa: E402

import VIRO_Fit  # noqa: E402
import VIRO_Train  # noqa: E402


class Timed:
    """Wraps one callable and keeps the time of its last call."""

    def __init__(self, function):
        self.function = function
        self.seconds = 0.0

    def __call__(self, *args, **kwargs):
        start = time.perf_counter()
        try:
            return self.function(*args, **kwargs)
        finally:
            self.seconds = time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=5000)
    parser.add_argument("--points", type=int, default=20)
    parser.add_argument("--epochs", type=int, default=200)
    parser.add_argument("--repeat", type=int, default=5)
    options = parser.parse_args()

    rng = np.random.default_rng(0)
    latent = rng.normal(size=(options.rows, 3))
    sample = 50 + 10 * np.tanh(latent @ rng.normal(size=(3, options.points)))
    sample += 0.1 * rng.normal(size=sample.shape)

    kernel = Timed(VIRO_Train.cur_viro)
    fit = Timed(VIRO_Fit.VIRO_Fit)
    dumps = Timed(json.dumps)
    saved = {name: getattr(VIRO_Train, name) for name in ("cur_viro", "VIRO_Fit", "json")}
    VIRO_Train.cur_viro = kernel
    VIRO_Train.VIRO_Fit = types.SimpleNamespace(VIRO_Fit=fit)
    VIRO_Train.json = types.SimpleNamespace(dumps=dumps, loads=json.loads)
    shares = {"outside": [], "host": [], "json": [], "own": []}
    try:
        for _ in range(options.repeat):
            np.random.seed(0)
            start = time.perf_counter()
            with contextlib.redirect_stdout(io.StringIO()):
                VIRO_Train.VIRO(sample, [15, 5, 15], options.epochs)
            total = time.perf_counter() - start
            own = total - kernel.seconds - fit.seconds - dumps.seconds
            parts = {"outside": total - kernel.seconds, "host": fit.seconds,
                     "json": dumps.seconds, "own": own}
            for name, seconds in parts.items():
                shares[name].append(100 * seconds / total)
            print(f"VIRO {total * 1e3:.1f} ms: kernel {kernel.seconds * 1e3:.1f} ms, outside "
                  f"{parts['outside'] * 1e3:.2f} ms = host reconstruction "
                  f"{fit.seconds * 1e3:.2f} + json.dumps {dumps.seconds * 1e3:.2f} + "
                  f"module {own * 1e3:.2f} ms")
    finally:
        for name, value in saved.items():
            setattr(VIRO_Train, name, value)
    median = {name: statistics.median(values) for name, values in shares.items()}
    print(f"{options.rows}x{options.points}, {options.epochs} epochs, median of "
          f"{options.repeat}: outside the kernel {median['outside']:.2f} % "
          f"(host reconstruction {median['host']:.2f} %, json.dumps {median['json']:.2f} %, "
          f"the module's own work {median['own']:.2f} %)")


if __name__ == "__main__":
    main()
