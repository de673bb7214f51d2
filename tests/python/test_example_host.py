"""The example host modules shipped beside the module: smote, VIRO_Fit and config."""
import importlib.util

import numpy as np
import pytest

import config as host_config
import smote as host_smote
import VIRO_Fit as host_fit


def plant(rows=200, seed=0):
    rng = np.random.default_rng(seed)
    load = rng.uniform(0, 100, size=rows)
    return np.column_stack([load, 2 * load + 5, 300 - load, rng.normal(size=rows)])


def test_synthetic_samples_lie_between_in_range_samples_and_neighbours():
    data = plant()
    np.random.seed(0)
    augmented, added = host_smote.smote(data, [0], [40], [30.0], [10.0])
    assert added == 40 and augmented.shape == (240, 4)
    np.testing.assert_array_equal(augmented[:200], data)
    new = augmented[200:]
    # Every new sample lies within the selected range of its point...
    assert ((new[:, 0] >= 10) & (new[:, 0] <= 30)).all()
    # ...and every column moved along the same line: the exact linear relations hold.
    np.testing.assert_allclose(new[:, 1], 2 * new[:, 0] + 5)
    np.testing.assert_allclose(new[:, 2], 300 - new[:, 0])
    in_range = data[(data[:, 0] >= 10) & (data[:, 0] <= 30)]
    assert new[:, 3].min() >= in_range[:, 3].min() and new[:, 3].max() <= in_range[:, 3].max()


def test_neighbours_are_near_ones():
    # Two far-apart clusters of seven samples inside the range: each sample's five
    # nearest neighbours are in its own cluster, so no new sample falls between them.
    rng = np.random.default_rng(1)
    low = np.column_stack([rng.uniform(1.0, 1.2, 7), rng.uniform(0.0, 0.1, 7)])
    data = np.vstack([low, low + [8.0, 10.0]])
    np.random.seed(3)
    augmented, added = host_smote.smote(data, [0], [50], [10.0], [0.0])
    new = augmented[14:]
    assert added == 50
    assert ((new[:, 0] <= 1.2) | (new[:, 0] >= 9.0)).all()


def test_deterministic_under_numpys_seed():
    data = plant()
    np.random.seed(5)
    first = host_smote.smote(data, [0, 2], [10, 5], [50.0, 260.0], [20.0, 240.0])[0]
    np.random.seed(5)
    second = host_smote.smote(data, [0, 2], [10, 5], [50.0, 260.0], [20.0, 240.0])[0]
    np.testing.assert_array_equal(first, second)
    assert first.shape == (215, 4)


@pytest.mark.parametrize("index, number, high, low, added", [
    ([0], [5], [-1.0], [-5.0], 0),     # nothing in range
    ([0], [5], [1e9], [99.999], 0),    # at most one sample in range
    ([0], [0], [100.0], [0.0], 0),
    ([], [], [], [], 0),
])
def test_nothing_to_synthesise(index, number, high, low, added):
    data = plant()
    augmented, count = host_smote.smote(data, index, number, high, low)
    assert count == added
    np.testing.assert_array_equal(augmented, data)


def test_negative_counts_are_refused():
    with pytest.raises(ValueError, match="negative"):
        host_smote.smote(plant(), [0], [-1], [100.0], [0.0])


def test_reconstruction_is_the_plain_network_output():
    rng = np.random.default_rng(0)
    mdata = rng.uniform(-1, 1, size=(7, 3))
    v1, w1, v2, w2 = (rng.normal(size=s) for s in [(3, 4), (4, 2), (2, 4), (4, 3)])
    recon = host_fit.VIRO_Fit(mdata, v1, v2, w1, w2)
    sig = lambda z: 1 / (1 + np.exp(-z))
    expected = np.array([sig(sig(row @ v1) @ w1 @ v2) @ w2 for row in mdata])
    assert type(recon) is np.ndarray and recon.shape == (7, 3)
    np.testing.assert_allclose(recon, expected, rtol=1e-13)


def fresh_config(monkeypatch, environment):
    """The example config as a host importing it with ``environment`` gets it (a copy
    of its own: the module's config is left as it is)."""
    for name in ("VIRO_CLEAN_IP", "VIRO_CLEAN_TIMEOUT"):
        monkeypatch.delenv(name, raising=False)
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    spec = importlib.util.spec_from_file_location("config_as_imported", host_config.__file__)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize("text, expected", [
    (None, None),  # unset: the module's own default waits
    ("", None),
    ("30", 30.0),
    ("0.5", 0.5),
    ("10,300", (10.0, 300.0)),
    (" 10 , 300 ", (10.0, 300.0)),
])
def test_clean_timeout_from_the_environment(monkeypatch, text, expected):
    config = fresh_config(monkeypatch, {} if text is None else {"VIRO_CLEAN_TIMEOUT": text})
    assert getattr(config, "_CLEAN_TIMEOUT", None) == expected
    assert config._CLEAN_IP == "127.0.0.1:8080"


@pytest.mark.parametrize("text", ["soon", "30s", "10,", ",300", "1,2,3", "0", "-5", "10,0",
                                  "nan", "inf"])
def test_a_clean_timeout_that_is_no_wait_is_refused_at_import(monkeypatch, text):
    with pytest.raises(ValueError) as caught:
        fresh_config(monkeypatch, {"VIRO_CLEAN_TIMEOUT": text})
    assert str(caught.value).startswith("VIRO_CLEAN_TIMEOUT=%r: give seconds above 0" % text)


def test_the_service_address_from_the_environment(monkeypatch):
    assert fresh_config(monkeypatch, {"VIRO_CLEAN_IP": "10.1.2.3:9000"})._CLEAN_IP == \
        "10.1.2.3:9000"
