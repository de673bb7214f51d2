"""The training kernel as the module exposes it: values against the numpy rendering of
the loop, initialisation from numpy's global generator, results and numpy's errors."""
import threading
import time

import numpy as np
import pytest

from helpers import PerThreadNumpy, entry, module_entries
from kernel_reference import initial_weights, train_reference

RESULT_NAMES = ["count", "spe", "o", "v1", "v2", "w1", "w2", "sigma"]


def samples(mm, nn, seed=0):
    """Correlated sensor-like data scaled into [-1, 1]."""
    rng = np.random.default_rng(seed)
    base = rng.normal(size=(mm, 2))
    mix = rng.normal(size=(2, nn))
    data = np.tanh(base @ mix + 0.05 * rng.normal(size=(mm, nn)))
    return np.ascontiguousarray(data)


def native(viro, mm, nn, epochs, nodes, mdata, seed=7):
    np.random.seed(seed)
    return viro.cur_viro(mm, nn, epochs, np.array(nodes, dtype=np.int64), mdata)


def reference(mm, nn, epochs, nodes, mdata, seed=7):
    np.random.seed(seed)
    nodes = np.array(nodes, dtype=np.int64)
    return train_reference(mm, nn, epochs, nodes, mdata, *initial_weights(nn, nodes))


@pytest.mark.parametrize("mm, nn, nodes, epochs", [
    (40, 6, [5, 2, 5], 3),
    (25, 11, [9, 3, 7], 4),
    (60, 3, [1, 1, 1], 5),
    (13, 17, [16, 4, 12], 2),
])
def test_matches_the_numpy_rendering(viro, mm, nn, nodes, epochs):
    mdata = samples(mm, nn)
    got = native(viro, mm, nn, epochs, nodes, mdata)
    want = reference(mm, nn, epochs, nodes, mdata)
    assert got[0] == want[0]
    for name, a, b in zip(RESULT_NAMES[1:], got[1:], want[1:]):
        np.testing.assert_allclose(a, b, rtol=1e-12, atol=1e-15, err_msg=name)


def test_result_types_and_shapes(viro):
    mdata = samples(10, 4)
    result = native(viro, 10, 4, 2, [5, 2, 5], mdata)
    assert type(result) is tuple and len(result) == 8
    count, spe, o, v1, v2, w1, w2, sigma = result
    assert type(count) is int and count == 2
    assert type(sigma) is np.float64
    assert [a.shape for a in (spe, o, v1, v2, w1, w2)] == [(3,), (10, 4), (4, 5), (2, 5),
                                                        (5, 2), (5, 4)]
    assert all(a.dtype == np.float64 for a in (spe, o, v1, v2, w1, w2))
    assert spe[2] == 0.0 and spe[0] > 0 and spe[1] > 0
    assert sigma == pytest.approx(6 * spe[1], rel=1e-12)


def test_seeded_runs_are_identical_and_unseeded_runs_differ(viro):
    mdata = samples(30, 5)
    first = native(viro, 30, 5, 3, [4, 2, 4], mdata, seed=11)
    second = native(viro, 30, 5, 3, [4, 2, 4], mdata, seed=11)
    for a, b in zip(first[1:], second[1:]):
        assert np.array_equal(a, b)
    third = viro.cur_viro(30, 5, 3, np.array([4, 2, 4]), mdata)
    assert not np.array_equal(first[3], third[3])


def test_initial_weights_are_the_four_global_draws_in_order(viro):
    np.random.seed(3)
    count, spe, o, v1, v2, w1, w2, sigma = viro.cur_viro(4, 3, 0, [5, 2, 6], samples(4, 3))
    np.random.seed(3)
    expected = initial_weights(3, [5, 2, 6])
    for got, want in zip((v1, w1, v2, w2), expected):
        assert np.array_equal(got, want)
        assert got.min() >= -1 and got.max() < 1
    # The generator has advanced by exactly those four draws.
    np.random.seed(3)
    initial_weights(3, [5, 2, 6])
    after_reference = np.random.rand()
    np.random.seed(3)
    viro.cur_viro(4, 3, 0, [5, 2, 6], samples(4, 3))
    assert np.random.rand() == after_reference


def test_no_epoch(viro):
    mdata = samples(6, 3)
    count, spe, o, *_, sigma = native(viro, 6, 3, 0, [2, 1, 2], mdata)
    assert count == 0 and spe.tolist() == [0.0]
    assert not o.any()
    assert sigma == 3 * np.sum(mdata * mdata) / 6


@pytest.mark.parametrize("epochs", [1, 2])
def test_one_or_two_epochs_never_test_the_tolerance(viro, epochs):
    count, spe, *_ = native(viro, 8, 3, epochs, [2, 1, 2], samples(8, 3))
    assert count == epochs
    assert (spe[:epochs] > 0).all() and spe[epochs] == 0.0


def test_earliest_stop_is_after_the_third_epoch(viro):
    # No sensor points: every epoch's error is 0, so the first test (epoch 2 against
    # epoch 1) stops training.
    mdata = np.zeros((5, 0))
    count, spe, *_ = native(viro, 5, 0, 50, [2, 1, 2], mdata)
    assert count == 2
    assert spe.tolist() == [0.0] * 51


def test_stops_when_the_error_settles(viro):
    rng = np.random.default_rng(1)
    mdata = np.tanh(rng.normal(size=(20, 1)) @ rng.normal(size=(1, 2)))
    got = native(viro, 20, 2, 20000, [2, 1, 2], mdata, seed=1)
    want = reference(20, 2, 20000, [2, 1, 2], mdata, seed=1)
    assert got[0] == want[0] == 249
    for a, b in zip(got[1:], want[1:]):
        np.testing.assert_allclose(a, b, rtol=1e-12, atol=1e-15)
    k = got[0]
    assert abs(got[1][k] - got[1][k - 1]) < 1e-07
    assert (got[1][k + 1:] == 0).all()


def test_samples_are_never_written(viro):
    mdata = samples(20, 4)
    before = mdata.copy()
    native(viro, 20, 4, 3, [3, 2, 3], mdata)
    assert np.array_equal(mdata, before)


def test_extra_rows_are_ignored_by_training(viro):
    # Only the first mm rows train; sigma then compares the whole of mdata with o by
    # numpy broadcasting, which a single-row o allows.
    mdata = samples(5, 3)
    got = native(viro, 1, 3, 2, [2, 1, 2], mdata)
    want = reference(1, 3, 2, [2, 1, 2], mdata)
    for a, b in zip(got[1:], want[1:]):
        np.testing.assert_allclose(a, b, rtol=1e-12)


def test_no_samples_gives_nan_errors_for_every_epoch(viro):
    with pytest.warns(RuntimeWarning, match="invalid value"):
        count, spe, o, *_, sigma = native(viro, 0, 3, 4, [2, 1, 2], np.zeros((0, 3)))
    assert count == 4
    assert np.isnan(spe[:4]).all() and spe[4] == 0.0
    assert o.shape == (0, 3) and np.isnan(sigma)


def test_zero_width_layers_work(viro):
    mdata = samples(6, 3)
    got = native(viro, 6, 3, 3, [0, 0, 0], mdata)
    want = reference(6, 3, 3, [0, 0, 0], mdata)
    assert got[0] == want[0]
    for a, b in zip(got[1:], want[1:]):
        np.testing.assert_allclose(a, b, rtol=1e-12)


def test_nan_samples_run_all_epochs(viro):
    mdata = samples(6, 3)
    mdata[2, 1] = np.nan
    count, spe, *_ = native(viro, 6, 3, 5, [2, 1, 2], mdata)
    assert count == 5 and np.isnan(spe[:5]).all()


def test_exp_overflow_warns_like_numpy_and_training_goes_on(viro):
    mdata = np.full((3, 2), 1e300)
    with pytest.warns(RuntimeWarning, match="overflow encountered in exp"):
        count, *_ = native(viro, 3, 2, 2, [2, 1, 2], mdata)
    assert count == 2
    with np.errstate(over="raise"), pytest.raises(FloatingPointError):
        native(viro, 3, 2, 2, [2, 1, 2], mdata)


@pytest.mark.parametrize("args, error, message, statement", [
    ((3, 2, 1.0, [2, 1, 2], np.zeros((3, 2))), TypeError, "got '2.0'", "error_curve"),
    ((3, 2, "5", [2, 1, 2], np.zeros((3, 2))), TypeError, 'can only concatenate str',
     "error_curve"),
    ((3, 2, -2, [2, 1, 2], np.zeros((3, 2))), ValueError, "negative dimensions",
     "error_curve"),
    ((-1, 2, 1, [2, 1, 2], np.zeros((3, 2))), ValueError, "negative dimensions",
     "sample_errors"),
    ((3, -2, 1, [2, 1, 2], np.zeros((3, 2))), ValueError, "negative dimensions",
     "mapping_weights"),
    ((3, 2, 1, [2, -1, 2], np.zeros((3, 2))), ValueError, "negative dimensions",
     "bottleneck_weights"),
    ((3, 2, 1, [], np.zeros((3, 2))), IndexError, "", "mapping_weights"),
    ((3, 2, 1, [2, 1], np.zeros((3, 2))), IndexError, "", "demapping_weights"),
    ((3, 2, 1, [2, 1, 2], np.zeros((2, 2))), IndexError,
     "index 2 is out of bounds for axis 0 with size 2", "sample_row"),
    ((3, 2, 1, [2, 1, 2], np.zeros((0, 2))), IndexError,
     "index 0 is out of bounds for axis 0 with size 0", "sample_row"),
    ((3, 2, 1, [2, 1, 2], np.zeros((3, 4))), ValueError, "not aligned", "mapping"),
    ((3, 2, 1, [2, 1, 2], np.zeros(6)), IndexError, "too many indices", "sample_row"),
    ((3, 2, 1, [2, 1, 2], [[0.0, 0.0]] * 3), TypeError, "list indices", "sample_row"),
    ((3, 2, 1, [2.5, 1, 2], np.zeros((3, 2))), TypeError, "", "mapping_weights"),
])
def test_bad_arguments_raise_numpy_errors_at_their_step(viro, args, error, message,
                                                        statement):
    # `message` is a piece of numpy's (or the interpreter's) own text for the failing
    # operation.
    with pytest.raises(error) as caught:
        viro.cur_viro(*args)
    assert message in str(caught.value)
    assert module_entries(caught.value) == [entry("cur_viro", statement)]


def test_a_size_of_zero_epochs_below_zero(viro):
    count, spe, *_ = viro.cur_viro(3, 2, -1, [2, 1, 2], np.zeros((3, 2)))
    assert count == 0 and spe.shape == (0,)


def test_training_runs_without_the_interpreter_lock(viro):
    mdata = samples(2000, 20)
    done = threading.Event()
    results = []

    def train():
        results.append(native(viro, 2000, 20, 200, [15, 5, 15], mdata))
        done.set()

    worker = threading.Thread(target=train)
    ticks = 0
    worker.start()
    while not done.is_set():
        ticks += 1
        time.sleep(0)
    worker.join()
    # With the lock held for the whole training, this loop could only run at the
    # interpreter's switch points before and after the call: a handful of ticks, where a
    # free lock gives thousands.
    assert ticks > 200
    assert results[0][0] >= 2


def test_several_threads_train_at_once_with_correct_results(viro, monkeypatch):
    per_thread = PerThreadNumpy()
    monkeypatch.setattr(viro, "np", per_thread)
    mdata = [samples(300, 8, seed=s) for s in range(6)]

    def run(slot):
        per_thread.seed(100 + slot)
        return viro.cur_viro(300, 8, 6, np.array([6, 3, 6]), mdata[slot])

    expected = [run(slot) for slot in range(6)]
    results = [None] * 6

    def work(slot):
        results[slot] = run(slot)

    threads = [threading.Thread(target=work, args=(slot,)) for slot in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for got, want in zip(results, expected):
        assert got[0] == want[0]
        for a, b in zip(got[1:], want[1:]):
            assert np.array_equal(a, b)
