"""VIRO computes its column statistics natively for plain float64 samples. Whatever it
gives must be exactly what numpy gives: every value bit for bit, every type, layout,
warning and error. Each case runs VIRO twice, once as it is and once with the module's
`np` holding a wrapped `std` (which makes VIRO use numpy for all of it), and compares
everything observable: the arrays handed to the kernel and the reconstruction, every
array rounded for the document, the document, warnings and errors."""
import math
import os
import sys
import traceback
import types
import warnings

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

EXAMPLES = int(os.environ.get("VIRO_FUZZ_EXAMPLES", "120"))


def snapshot(value):
    if isinstance(value, np.ndarray):
        return (type(value).__name__, value.dtype.str, value.shape,
                value.flags.c_contiguous, value.flags.f_contiguous, value.tobytes())
    return (type(value).__name__, repr(value))


class Observer:
    """The module's collaborators for one VIRO call: a fixed kernel result, a fixed
    reconstruction, and an `np` that records what VIRO rounds for the document."""

    def __init__(self, recon, with_numpy):
        self.recon = recon
        self.seen = []
        self.np = types.ModuleType("numpy_as_seen")
        self.np.__dict__.update(np.__dict__)
        self.np.around = self.around
        if with_numpy:
            self.np.std = lambda *args, **kwargs: np.std(*args, **kwargs)

    def around(self, values, *args, **kwargs):
        self.seen.append(("around", snapshot(values)))
        return np.around(values, *args, **kwargs)

    def cur_viro(self, mm, nn, num_epochs, nodes, mdata):
        self.seen.append(("kernel", mm, nn, snapshot(mdata)))
        v1 = np.linspace(-1, 1, nn * 2).reshape(nn, 2)
        return (5, np.zeros(3), np.zeros((mm, nn)), v1, np.ones((1, 2)), np.ones((2, 1)),
                np.ones((2, nn)), np.float64(0.5))

    def VIRO_Fit(self, mdata, v1, v2, w1, w2):
        self.seen.append(("fit", snapshot(mdata)))
        return self.recon(mdata) if callable(self.recon) else self.recon


def observe(viro, sample, recon, with_numpy, monkeypatch, fp_mode=None):
    observer = Observer(recon, with_numpy)
    with monkeypatch.context() as patch:
        patch.setattr(viro, "np", observer.np)
        patch.setattr(viro, "cur_viro", observer.cur_viro)
        patch.setattr(viro, "VIRO_Fit", observer)
        with warnings.catch_warnings(record=True) as caught, np.errstate(**(fp_mode or {})):
            warnings.simplefilter("always")
            try:
                result = ("document", viro.VIRO(sample, [2, 1, 2], 3))
            except Exception as error:  # compared between the two runs
                lines = [(f.name, f.lineno) for f in traceback.extract_tb(error.__traceback__)
                         if f.filename.startswith("VIRO_Train.")]
                result = ("error", type(error), str(error), lines)
    shown = [(w.category, str(w.message)) for w in caught]
    return result, observer.seen, shown


def assert_same_as_numpy(viro, monkeypatch, capsys, sample, recon=None, fp_mode=None):
    recon = (lambda mdata: np.asarray(mdata) * 0.75 + 0.125) if recon is None else recon
    native = observe(viro, sample, recon, False, monkeypatch, fp_mode)
    reference = observe(viro, sample, recon, True, monkeypatch, fp_mode)
    capsys.readouterr()
    assert native[0] == reference[0]
    assert native[1] == reference[1]
    assert native[2] == reference[2]
    return native


def numpy_statistics_called(viro, monkeypatch, capsys, sample, recon, with_numpy=False):
    """The numpy reductions a VIRO call makes (np.mean, np.std, ...), seen through the
    profiler."""
    observer = Observer(recon, with_numpy)
    called = set()

    def profile(frame, event, arg):
        if event == "call" and "numpy" in frame.f_code.co_filename:
            called.add(frame.f_code.co_name)

    with monkeypatch.context() as patch:
        patch.setattr(viro, "np", observer.np)
        patch.setattr(viro, "cur_viro", observer.cur_viro)
        patch.setattr(viro, "VIRO_Fit", observer)
        sys.setprofile(profile)
        try:
            viro.VIRO(sample, [2, 1, 2], 3)
        finally:
            sys.setprofile(None)
    capsys.readouterr()
    return called & {"_mean", "_var", "_std", "_sum", "average", "tile", "amax", "amin", "max",
                     "min", "mean", "std"}


def wide_sample(rows, cols, seed, order="C"):
    """Values over many magnitudes, so that summing in another order changes the
    result."""
    rng = np.random.default_rng(seed)
    values = rng.normal(size=(rows, cols)) * 10.0 ** rng.integers(-6, 7, size=(rows, cols))
    return np.asarray(values + 50.0, order=order)


def test_plain_samples_take_the_native_path(viro, monkeypatch, capsys):
    # Guards the other tests here: without it they could compare numpy with itself.
    sample = wide_sample(40, 3, 0)
    recon = lambda mdata: np.asarray(mdata) * 0.5
    assert numpy_statistics_called(viro, monkeypatch, capsys, sample, recon) == set()
    assert numpy_statistics_called(viro, monkeypatch, capsys, sample, recon, with_numpy=True)
    # A constant column: the scaling (0/0) and everything after it fall back to numpy.
    sample[:, 1] = 7.0
    assert numpy_statistics_called(viro, monkeypatch, capsys, sample, recon)


@pytest.mark.parametrize("order", ["C", "F"])
@pytest.mark.parametrize("rows, cols", [
    (5000, 20),  # the usual size
    (9000, 2),   # columns beyond one pairwise block of 8192
    (300, 1),    # a single column: contiguous in either order
    (129, 5),    # just past the 128 elements summed without splitting
    (7, 3),      # shorter than the eight running sums
    (2, 4),
])
def test_wide_samples(viro, monkeypatch, capsys, order, rows, cols):
    assert_same_as_numpy(viro, monkeypatch, capsys, wide_sample(rows, cols, rows * cols, order))


def with_values(sample, *cells):
    sample = sample.copy(order="K")
    for row, col, value in cells:
        sample[row, col] = value
    return sample


BASE = wide_sample(60, 3, 7)

SPECIAL_SAMPLES = {
    "nan": with_values(BASE, (5, 1, math.nan)),
    "inf": with_values(BASE, (5, 0, math.inf)),
    "minus inf": with_values(BASE, (59, 2, -math.inf)),
    "negative zero": with_values(BASE, (3, 1, -0.0)),
    "zeros of both signs": with_values(BASE, (3, 1, -0.0), (4, 1, 0.0)),
    "constant column": with_values(BASE, *[(i, 0, 3.0) for i in range(60)]),
    "single row": BASE[:1].copy(),
    "doubling overflows": with_values(BASE, (2, 2, 1.5e308)),
    "range overflows": with_values(BASE, (2, 2, 1.5e308), (3, 2, -1.5e308)),
    "sum overflows": with_values(BASE, *[(i, 1, 1.7e308) for i in range(30)]),
    "subnormal": with_values(BASE, *[(i, 0, 5e-324 * i) for i in range(60)]),
    "tiny range": with_values(BASE, *[(i, 0, 1e-300 * (i % 3)) for i in range(60)]),
    "integers": np.arange(60 * 3).reshape(60, 3) % 17,
    "float32": BASE.astype(np.float32),
    "big endian": BASE.astype(">f8"),
    "matrix": np.matrix(BASE),
    "strided": wide_sample(120, 6, 3)[::2, ::2],
    "unaligned": np.frombuffer(b"\0" + BASE.tobytes(), dtype=np.float64, offset=1,
                               count=BASE.size).reshape(BASE.shape),
    "empty": np.zeros((0, 3)),
    "no columns": np.zeros((4, 0)),
}


@pytest.mark.parametrize("name", list(SPECIAL_SAMPLES))
def test_special_samples(viro, monkeypatch, capsys, name):
    assert_same_as_numpy(viro, monkeypatch, capsys, SPECIAL_SAMPLES[name])


def constant_first_column(mdata):
    recon = np.array(mdata, dtype=float)
    recon[:, 0] = 0.25
    return recon


SPECIAL_RECONSTRUCTIONS = {
    "the averages": constant_first_column,  # r2 = 1 - S/0 = -inf, a division by zero
    "exact": lambda mdata: np.array(mdata),
    "nan": lambda mdata: with_values(np.asarray(mdata) * 0.5, (1, 1, math.nan)),
    "negative zero": lambda mdata: with_values(np.asarray(mdata) * 0.5, (1, 1, -0.0)),
    "huge": lambda mdata: np.asarray(mdata) * 1e300,
    "fortran order": lambda mdata: np.asfortranarray(np.asarray(mdata) * 0.5),
    "float32": lambda mdata: (np.asarray(mdata) * 0.5).astype(np.float32),
    "list": lambda mdata: (np.asarray(mdata) * 0.5).tolist(),
    "one row": lambda mdata: np.asarray(mdata)[:1] * 0.5,
    "matrix": lambda mdata: np.matrix(mdata) * 0.5,
}


@pytest.mark.parametrize("order", ["C", "F"])
@pytest.mark.parametrize("name", list(SPECIAL_RECONSTRUCTIONS))
def test_special_reconstructions(viro, monkeypatch, capsys, name, order):
    assert_same_as_numpy(viro, monkeypatch, capsys, np.asarray(BASE, order=order),
                         SPECIAL_RECONSTRUCTIONS[name])


def test_host_writing_into_its_arrays(viro, monkeypatch, capsys):
    # A reconstruction that puts NaN and -0.0 into the sample matrix and NaN into mdata:
    # the statistics after it must see them as numpy does (a NaN past the first row is
    # where a maximum taken by comparisons would differ from numpy's).
    results = []
    for with_numpy in (False, True):
        sample = BASE.copy()

        def recon(mdata, sample=sample):
            sample[5, 0] = math.nan
            sample[1, 1] = -0.0
            mdata[7, 2] = math.nan
            return np.asarray(mdata) * 0.5

        results.append(observe(viro, sample, recon, with_numpy, monkeypatch))
    capsys.readouterr()
    assert results[0] == results[1]


@pytest.mark.parametrize("mode", [{"all": "raise"}, {"all": "ignore"}, {"under": "raise"}])
@pytest.mark.parametrize("name", ["constant column", "sum overflows", "subnormal", "nan"])
def test_floating_point_modes(viro, monkeypatch, capsys, name, mode):
    result = assert_same_as_numpy(viro, monkeypatch, capsys, SPECIAL_SAMPLES[name],
                                  fp_mode=mode)
    if mode == {"all": "raise"} and name != "nan":
        assert result[0][0] == "error" and result[0][1] is FloatingPointError


def test_warnings_as_errors(viro, monkeypatch, capsys):
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        native = observe(viro, SPECIAL_SAMPLES["constant column"], np.zeros((60, 3)), False,
                         monkeypatch)
        reference = observe(viro, SPECIAL_SAMPLES["constant column"], np.zeros((60, 3)), True,
                            monkeypatch)
    capsys.readouterr()
    assert native == reference


SPECIALS = [math.nan, math.inf, -math.inf, -0.0, 0.0, 1e308, -1e308, 5e-324, 1e-310, 1.0]


@st.composite
def cases(draw):
    rows = draw(st.integers(1, 300))
    cols = draw(st.integers(1, 5))
    seed = draw(st.integers(0, 2**32 - 1))
    rng = np.random.default_rng(seed)
    kind = draw(st.sampled_from(["wide", "narrow", "steps"]))
    if kind == "wide":
        sample = wide_sample(rows, cols, seed)
    elif kind == "narrow":
        sample = 1000.0 + rng.normal(size=(rows, cols)) * 1e-9
    else:
        sample = np.round(rng.normal(size=(rows, cols)) * 3) / 4
    for _ in range(draw(st.integers(0, 2))):
        sample[draw(st.integers(0, rows - 1)), draw(st.integers(0, cols - 1))] = \
            draw(st.sampled_from(SPECIALS))
    sample = np.asarray(sample, order=draw(st.sampled_from("CF")))
    recon_scale = draw(st.sampled_from([0.0, 0.5, 1.0, -1.0, 1e-200]))
    noise = rng.normal(size=(rows, cols)) * draw(st.sampled_from([0.0, 1e-3, 1.0]))

    def recon(mdata):
        return np.asarray(mdata) * recon_scale + noise

    return sample, recon


@settings(max_examples=EXAMPLES, deadline=None, derandomize=True,
          suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
@given(cases())
def test_any_sample_gives_numpy_values(viro, monkeypatch, capsys, case):
    sample, recon = case
    assert_same_as_numpy(viro, monkeypatch, capsys, sample, recon)
