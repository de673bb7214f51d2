"""VIRO: scaling, the kernel and reconstruction calls, residual statistics, control
limits and the model result document."""
import json

import numpy as np
import pytest

from helpers import entry, module_entries


class FixedNetwork:
    """Stands in for the kernel and the reconstruction: records what VIRO passes and
    answers with fixed weights and a fixed (normalised) reconstruction."""

    def __init__(self, recon, count=7, sigma=0.25):
        self.recon = None if recon is None else np.asarray(recon, dtype=float)
        self.weights = (np.array([[0.5], [-0.25]]), np.array([[1.0]]), np.array([[2.0]]),
                        np.array([[0.125, -1.5]]))  # v1, v2, w1, w2
        self.count = count
        self.sigma = np.float64(sigma)
        self.kernel_calls = []
        self.fit_calls = []

    def cur_viro(self, *args, **kwargs):
        self.kernel_calls.append((args, kwargs))
        mm, nn = args[0], args[1]
        return (self.count, np.zeros(3), np.zeros((mm, nn))) + self.weights + (self.sigma,)

    def VIRO_Fit(self, *args, **kwargs):
        self.fit_calls.append((args, kwargs))
        return args[0] if self.recon is None else self.recon


@pytest.fixture
def fixed(viro, monkeypatch):
    def install(recon, **kwargs):
        network = FixedNetwork(recon, **kwargs)
        monkeypatch.setattr(viro, "cur_viro", network.cur_viro)
        monkeypatch.setattr(viro, "VIRO_Fit", network)
        return network

    return install


SAMPLE = np.array([[0.0, 2.0], [5.0, 4.0], [10.0, 6.0]])
# Column 0 reconstructed exactly; column 1 as 3, 4, 5 in engineering units, so its
# residuals are -1, 0, +1.
RECON = np.array([[-1.0, -0.5], [0.0, 0.0], [1.0, 0.5]])

EXPECTED_DOCUMENT = (
    '{"Model_info": {"Train_X_min": [0.0, 2.0], "Train_X_max": [10.0, 6.0], '
    '"Train_X_std": [4.082, 1.633], "Train_X_mean": [5.0, 4.0], '
    '"Train_X_bais_max": [[0.0, 1.0]], "Train_X_bais_min": [[0.0, 0.0]], '
    '"Train_X_bais_mean": [[0.0, 0.667]], "QCUL_95_line": [0.0, 2.267], '
    '"QCUL_99_line": [0.0, 2.773], "r2": [1.0, 0.0], "count": 7, '
    '"maxdata": [10.0, 6.0], "mindata": [0.0, 2.0], "sigma": 0.25, '
    '"v1": [[0.5], [-0.25]], "v2": [[1.0]], "w1": [[2.0]], "w2": [[0.125, -1.5]]}, '
    '"Model_type": "VIRO"}')


def test_document_text_for_a_fixed_network(viro, fixed, capsys):
    network = fixed(RECON)
    text = viro.VIRO(SAMPLE, [1, 1, 1], 300000)
    assert text == EXPECTED_DOCUMENT
    # The kernel got the shape, the epoch bound as passed, int64 sizes and the samples
    # scaled into [-1, 1]; the reconstruction got mdata and the weights unchanged.
    (args, kwargs), = network.kernel_calls
    assert kwargs == {} and args[:3] == (3, 2, 300000)
    assert args[3].dtype == np.int64 and args[3].tolist() == [1, 1, 1]
    np.testing.assert_array_equal(args[4], [[-1, -1], [0, 0], [1, 1]])
    (fit_args, fit_kwargs), = network.fit_calls
    assert fit_kwargs == {} and fit_args[0] is args[4]
    assert all(a is b for a, b in zip(fit_args[1:], network.weights))
    assert capsys.readouterr().out.splitlines() == [
        "<class 'int'>", "<class 'int'>", "<class 'int'>", "<class 'numpy.ndarray'>",
        "<class 'numpy.int64'>"]


def model_info(viro, sample, recon):
    return json.loads(viro.VIRO(np.asarray(sample), [1, 1, 1], 1))["Model_info"]


@pytest.mark.parametrize("residuals, bands_95, bands_99", [
    ([1.0, -1.0], 2.96, 3.58),  # mean |r| 1, std 1: upper bands 2.96 / 3.58
    ([2.0, 2.0], 2.0, 2.0),     # mean |r| 2, std 0: every band 2
])
def test_control_limits(viro, fixed, residuals, bands_95, bands_99):
    sample = np.array([[0.0], [10.0]])
    # x_hat = 5 r + 5 for a column spanning 0..10
    recon = ((sample[:, 0] - np.array(residuals)) - 5) / 5
    fixed(recon.reshape(2, 1))
    info = model_info(viro, sample, None)
    assert info["QCUL_95_line"] == [bands_95]
    assert info["QCUL_99_line"] == [bands_99]
    assert info["Train_X_bais_mean"] == [[abs(residuals[0])]]


def test_a_perfect_reconstruction_has_zero_residual_statistics(viro, fixed):
    sample = np.array([[0.0, 1.0], [5.0, 3.0], [10.0, 2.0]])
    mdata = (2 * sample - (sample.max(0) + sample.min(0))) / (sample.max(0) - sample.min(0))
    fixed(mdata)
    info = model_info(viro, sample, None)
    for key in ("Train_X_bais_max", "Train_X_bais_min", "Train_X_bais_mean"):
        assert info[key] == [[0.0, 0.0]]
    assert info["QCUL_95_line"] == info["QCUL_99_line"] == [0.0, 0.0]
    assert info["r2"] == [1.0, 1.0]
    assert info["Train_X_std"][1] == pytest.approx(0.816, abs=1e-3)


# One sample each, and what the document says about it.
@pytest.mark.parametrize("sample, recon, layer, expected", [
    # the population standard deviation: of 1 and 3 it is 1
    ([[1.0], [3.0]], [[-1.0], [1.0]], [1, 1, 1], ['"Train_X_std": [1.0]']),
    # numpy's around, ties to even
    ([[0.0005, 0.0015, 0.0025, -0.0004], [1.0, 1.0, 1.0, 1.0]], np.zeros((2, 4)), [1, 1, 1],
     ['"Train_X_min": [0.0, 0.002, 0.002, -0.0]']),
    # one point keeps the one-row matrices as nested lists
    ([[1.0], [3.0]], [[-1.0], [1.0]], [1, 1, 1],
     ['"Train_X_max": [3.0]', '"Train_X_bais_max": [[0.0]]']),
    # integer samples give integer ranges and a float mean
    (np.array([[1], [4], [7]]), np.zeros((3, 1)), [1, 1, 1],
     ['"Train_X_min": [1]', '"Train_X_max": [7]', '"maxdata": [7]', '"mindata": [1]',
      '"Train_X_mean": [4.0]']),
    # a reconstruction at the column average: r2 is 1 - SSE / 0
    ([[0.0], [5.0], [10.0]], np.zeros((3, 1)), [1, 1, 1], ['"r2": [-Infinity]']),
    # the first column reconstructed exactly, the second constant: its r2 and limits NaN
    ([[1.0, 3.0], [2.0, 3.0], [4.0, 3.0]], None, [1, 1, 1],
     ['"r2": [1.0, NaN]', '"QCUL_95_line": [0.0, NaN]']),
    # fractional sizes are truncated for the kernel
    ([[0.0, 1.0], [1.0, 0.0]], np.zeros((2, 2)), [5.9, 2, 5], ['"Model_type": "VIRO"']),
])
# numpy's own warnings for the 0 / 0 and x / 0 above, which the module leaves to numpy
@pytest.mark.filterwarnings("ignore:divide by zero encountered:RuntimeWarning",
                            "ignore:invalid value encountered:RuntimeWarning")
def test_one_sample_documents(viro, fixed, sample, recon, layer, expected):
    network = fixed(recon)
    text = viro.VIRO(np.asarray(sample), layer, 1)
    for fragment in expected:
        assert fragment in text, (fragment, text)
    assert network.kernel_calls[0][0][3].tolist() == [int(size) for size in layer]


@pytest.mark.parametrize("sample, error, message, statement", [
    ([[1.0, 2.0]], AttributeError, "'list' object has no attribute 'shape'", "shape"),
    (np.zeros((2, 2, 2)), ValueError, "too many values to unpack (expected 2)", "shape"),
    (np.zeros(3), ValueError, "need more than 1 value to unpack", "shape"),
    (np.zeros((0, 3)), ValueError, "zero-size array", "column_max"),
])
def test_sample_matrix_errors(viro, fixed, sample, error, message, statement):
    fixed(np.zeros((1, 1)))
    with pytest.raises(error) as caught:
        viro.VIRO(sample, [1, 1, 1], 1)
    assert message in str(caught.value)
    assert module_entries(caught.value) == [entry("VIRO", statement)]


def test_empty_nodes_fail_after_four_diagnostic_lines(viro, fixed, capsys):
    fixed(np.zeros((2, 1)))
    with pytest.raises(IndexError) as caught:
        viro.VIRO(np.array([[0.0], [1.0]]), [], 1)
    assert module_entries(caught.value) == [entry("VIRO", "print_first_node")]
    assert len(capsys.readouterr().out.splitlines()) == 4


@pytest.mark.parametrize("result, error, message", [
    (tuple(range(7)), ValueError, "need more than 7 values to unpack"),
    (tuple(range(9)), ValueError, "too many values to unpack (expected 8)"),
    ([0], ValueError, "need more than 1 value to unpack"),
    (iter(range(3)), ValueError, "need more than 3 values to unpack"),
    (iter(range(10)), ValueError, "too many values to unpack (expected 8)"),
    (5, TypeError, "'int' object is not iterable"),
])
def test_kernel_results_of_the_wrong_length(viro, monkeypatch, result, error, message):
    monkeypatch.setattr(viro, "cur_viro", lambda *args: result)
    with pytest.raises(error) as caught:
        viro.VIRO(np.array([[0.0], [1.0]]), [1, 1, 1], 1)
    assert str(caught.value) == message
    assert module_entries(caught.value) == [entry("VIRO", "training")]


def test_kernel_errors_propagate_with_both_entries(viro):
    with pytest.raises(TypeError) as caught:
        viro.VIRO(np.array([[0.0], [1.0]]), [1, 1, 1], 2.0)
    assert module_entries(caught.value) == [entry("VIRO", "training"),
                                            entry("cur_viro", "error_curve")]


def test_trains_a_model_that_reconstructs_correlated_points(viro, capsys):
    rng = np.random.default_rng(4)
    latent = rng.uniform(-1, 1, size=(400, 1))
    sample = 20 + 5 * np.hstack([latent, 0.5 * latent + 0.2, -latent, 2 * latent ** 2])
    sample += 0.01 * rng.normal(size=sample.shape)
    np.random.seed(0)
    info = json.loads(viro.VIRO(sample, [6, 1, 6], 3000))["Model_info"]
    assert min(info["r2"]) > 0.9, info["r2"]
    assert len(info["v1"]) == 4 and len(info["v1"][0]) == 6
    assert info["QCUL_99_line"] >= info["QCUL_95_line"]
    assert all(q > 0 for q in info["QCUL_95_line"])
