"""The network's matrix products on one BLAS thread.

Scoring multiplies long, narrow matrices (rows x a few tens of points by a few tens of
nodes), where a product is a few milliseconds of work. OpenBLAS shares such a product
among all its threads, and on a busy machine waiting for them costs far more than the
product: one pass of the network over 16,384 rows took 38 ms with OpenBLAS's threads at
load 15 and 1.7 ms on one thread. ``one_thread()`` holds OpenBLAS (and any other BLAS
numpy uses) to one thread while its block runs, for every thread of the process at
once: the first block to enter sets the limit, the last to leave restores what was
there before."""
import contextlib
import threading

import numpy  # noqa: F401  (loads numpy's BLAS, which the controller looks for)
from threadpoolctl import ThreadpoolController

_CONTROLLER = ThreadpoolController()
_LOCK = threading.Lock()
_inside = 0
_limit = None


@contextlib.contextmanager
def one_thread():
    global _inside, _limit
    with _LOCK:
        if _inside == 0:
            _limit = _CONTROLLER.limit(limits=1, user_api="blas")
        _inside += 1
    try:
        yield
    finally:
        with _LOCK:
            _inside -= 1
            if _inside == 0:
                _limit.restore_original_limits()
                _limit = None
