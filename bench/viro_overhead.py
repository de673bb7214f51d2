"""How much of a VIRO call is spent outside the training kernel.

    python bench/viro_overhead.py [--rows 5000] [--points 20] [--epochs 200]

Trains once on correlated synthetic data with Nodes [15, 5, 15] and reports the whole
call, the time inside cur_viro, and the share of everything else (scaling,
reconstruction, statistics, the document). OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE are
unset for this process, as in kernel_speed.py.
"""
import argparse
import contextlib
import io
import time

from bench_setup import prepare

prepare("viro_overhead")

import numpy as np  # noqa: E402

import VIRO_Train  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=5000)
    parser.add_argument("--points", type=int, default=20)
    parser.add_argument("--epochs", type=int, default=200)
    options = parser.parse_args()

    rng = np.random.default_rng(0)
    latent = rng.normal(size=(options.rows, 3))
    sample = 50 + 10 * np.tanh(latent @ rng.normal(size=(3, options.points)))
    sample += 0.1 * rng.normal(size=sample.shape)

    kernel = VIRO_Train.cur_viro
    inside = []

    def timed_kernel(*args):
        start = time.perf_counter()
        result = kernel(*args)
        inside.append(time.perf_counter() - start)
        return result

    VIRO_Train.cur_viro = timed_kernel
    try:
        np.random.seed(0)
        start = time.perf_counter()
        with contextlib.redirect_stdout(io.StringIO()):
            VIRO_Train.VIRO(sample, [15, 5, 15], options.epochs)
        total = time.perf_counter() - start
    finally:
        VIRO_Train.cur_viro = kernel
    outside = total - inside[0]
    print(f"{options.rows}x{options.points}, {options.epochs} epochs: VIRO {total * 1e3:.1f} ms, "
          f"kernel {inside[0] * 1e3:.1f} ms, outside the kernel {outside * 1e3:.2f} ms "
          f"({100 * outside / total:.2f} %)")


if __name__ == "__main__":
    main()
