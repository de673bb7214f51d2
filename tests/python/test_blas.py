"""Scoring's hold on BLAS threads: one thread while any scoring runs, the process's own
limits back once the last has ended, whichever thread ends last."""
import threading

import pytest

from viro.monitoring import blas


def blas_threads():
    """The thread counts of numpy's BLAS libraries now (the controller's own)."""
    return [pool["num_threads"] for pool in blas._CONTROLLER.info()
            if pool["user_api"] == "blas"]


@pytest.fixture
def before():
    threads = blas_threads()
    assert threads, "numpy's BLAS is loaded"
    if threads == [1] * len(threads):
        pytest.skip("numpy's BLAS runs on one thread here already")
    return threads


def test_the_last_of_overlapping_scorings_restores_the_limits(before):
    first_in, second_in, first_out = threading.Event(), threading.Event(), threading.Event()
    seen = {}

    def first():
        with blas.one_thread():
            first_in.set()
            second_in.wait(10)
            seen["both"] = blas_threads()
        first_out.set()

    def second():
        first_in.wait(10)
        with blas.one_thread():
            second_in.set()
            first_out.wait(10)
            seen["second alone"] = blas_threads()

    threads = [threading.Thread(target=first), threading.Thread(target=second)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(10)
    ones = [1] * len(before)
    assert seen == {"both": ones, "second alone": ones}
    assert blas_threads() == before


def test_a_failing_scoring_restores_the_limits_too(before):
    try:
        with blas.one_thread():
            assert blas_threads() == [1] * len(before)
            raise KeyError("inside")
    except KeyError:
        pass
    assert blas_threads() == before
