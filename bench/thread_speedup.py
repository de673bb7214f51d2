"""Training on several threads at once against the same trainings one after another.

    python bench/thread_speedup.py [--threads 8] [--epochs 20]

Each thread trains its own model (2000x20, Nodes [15, 5, 15]) through cur_viro. The
kernel runs without the interpreter lock, so the threaded run should take far less than
the sum of the single runs. OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE are unset for this
process, as in kernel_speed.py.
"""
import argparse
import os
import threading
import time

from bench_setup import prepare

prepare("thread_speedup")

import numpy as np  # noqa: E402

import VIRO_Train  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--epochs", type=int, default=20)
    options = parser.parse_args()
    rng = np.random.default_rng(0)
    data = [rng.uniform(-1, 1, size=(2000, 20)) for _ in range(options.threads)]
    nodes = np.array([15, 5, 15])

    def train(slot):
        VIRO_Train.cur_viro(2000, 20, options.epochs, nodes, data[slot])

    train(0)
    start = time.perf_counter()
    for slot in range(options.threads):
        train(slot)
    sequential = time.perf_counter() - start

    threads = [threading.Thread(target=train, args=(slot,)) for slot in range(options.threads)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    threaded = time.perf_counter() - start
    print(f"{options.threads} trainings: one after another {sequential:.3f} s, "
          f"on {options.threads} threads {threaded:.3f} s, speed-up {sequential / threaded:.1f}x "
          f"({os.cpu_count()} CPUs)")


if __name__ == "__main__":
    main()
