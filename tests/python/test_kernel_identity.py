"""The training result does not depend on the machine: the same bytes with the C library's
exp forced to its other forms (GLIBC_TUNABLES) and on every code path of the kernel
(VIRO_KERNEL_PATH), each in a process of its own, since both are read once at start."""
import os
import subprocess
import sys

import pytest

# Trains the network (1000 samples x 6 points, Nodes [5, 2, 5], 50 epochs) and
# prints a digest of every result, then a digest of the C library's exp (Python's math.exp
# calls it) over the sigmoid's range, to show whether the tunable reached the library.
TRAINING = r"""
import hashlib, math, struct
import numpy as np
import VIRO_Train

rng = np.random.default_rng(0)
base = rng.normal(size=(1000, 2))
mdata = np.ascontiguousarray(np.tanh(base @ rng.normal(size=(2, 6))))
np.random.seed(1)
count, *arrays = VIRO_Train.cur_viro(1000, 6, 50, np.array([5, 2, 5], dtype=np.int64), mdata)
digest = hashlib.sha256(str(count).encode())
for a in arrays:
    digest.update(np.ascontiguousarray(a, dtype=np.float64).tobytes())
print(digest.hexdigest())
libm = hashlib.sha256()
for i in range(200000):
    libm.update(struct.pack("<d", math.exp(-20.0 + 40.0 * i / 200000)))
print(libm.hexdigest())
"""

GLIBC_NO_FMA = "glibc.cpu.hwcaps=-AVX2,-FMA"


def run(**environment):
    env = {k: v for k, v in os.environ.items() if k not in ("GLIBC_TUNABLES", "VIRO_KERNEL_PATH")}
    env.update(environment)
    env["PYTHONPATH"] = os.pathsep.join(sys.path)  # the module's host modules, as here
    out = subprocess.run([sys.executable, "-c", TRAINING], env=env, capture_output=True,
                         text=True, timeout=300, check=True).stdout.split()
    return out[0], out[1]


@pytest.fixture(scope="module")
def plain():
    return run()


def has_fma():
    with open("/proc/cpuinfo") as cpuinfo:
        return " fma " in cpuinfo.read()


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="GLIBC_TUNABLES is glibc's")
def test_the_c_librarys_other_exp_changes_no_result_byte(plain):
    result, libm = run(GLIBC_TUNABLES=GLIBC_NO_FMA)
    assert result == plain[0]
    if has_fma():
        # The tunable took effect: the library's own exp gives other bits now.
        assert libm != plain[1]


@pytest.mark.parametrize("path", ["portable", "avx2", "avx512", "avx512-small"])
def test_every_code_path_gives_the_same_bytes(plain, path):
    result, _ = run(VIRO_KERNEL_PATH=path)
    assert result == plain[0]

