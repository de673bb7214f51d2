"""The JSON text of an answer with cleaned series: the object's members and their order,
floats only, every value read back as the very same float, decimals of up to 15
significant digits in at most 15 digits, and no text for a value that is not finite."""
import json
import re

import numpy as np
import pytest

from viro.service import answer
from viro.service.clean import Cleaned


def written(*series, before=None, after=None):
    rows = len(series[0]) if series else 0
    return answer.body(Cleaned(before=rows if before is None else before,
                               after=rows if after is None else after, series=list(series)))


def numbers_of(text):
    """The number texts of the one series of an answer."""
    inner = re.fullmatch(rb'\{"ClearData":\[\[(.*)\]\],"BeforeCleanSamNum":\d+,'
                         rb'"AfterCleanSamNum":\d+\}', text)
    assert inner, text[:200]
    return inner.group(1).split(b",")


def same_float(a, b):
    return np.array(a, dtype=np.float64).view(np.int64) == np.array(b, dtype=np.float64).view(
        np.int64)


def test_the_document_holds_the_series_and_counts_in_order():
    text = written(np.array([1.0, 2.5]), np.array([-3.0, 0.125]), before=7, after=2)
    document = json.loads(text)
    assert list(document) == ["ClearData", "BeforeCleanSamNum", "AfterCleanSamNum"]
    assert document == {"ClearData": [[1.0, 2.5], [-3.0, 0.125]], "BeforeCleanSamNum": 7,
                        "AfterCleanSamNum": 2}
    assert all(isinstance(v, float) for series in document["ClearData"] for v in series)
    assert isinstance(document["BeforeCleanSamNum"], int)


@pytest.mark.parametrize("value", [
    0.0, -0.0, 1.0, -5.0, 123.456, 0.1, 0.0001, -0.00012345, 1e-5, 1.5e-7, -2.5e-123, 1e15,
    123456789012345.0, 1e16, 2e20, 1e100, 99.99999999999999, 0.30000000000000004, 1e-300,
    1e300, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, -1.7976931348623157e308,
    2.0 ** 53, 2.0 ** 53 + 2, 1 / 3,
])
def test_each_value_reads_back_as_the_same_float(value):
    text, = numbers_of(written(np.array([value])))
    assert b"." in text or b"e" in text, text  # a float to every reader
    assert same_float(json.loads(text), value), (value, text)


def test_many_values_read_back_exactly():
    rng = np.random.default_rng(1)
    spread = rng.normal(size=20000) * 10.0 ** rng.integers(-300, 300, size=20000)
    bits = rng.integers(0, 2 ** 63 - 2 ** 52, size=20000).view(np.float64)  # any finite
    for values in (spread, bits):
        back = np.array(json.loads(written(values))["ClearData"][0])
        assert same_float(back, values).all()


def test_decimals_of_up_to_15_digits_come_back_in_at_most_15_digits():
    rng = np.random.default_rng(2)
    digits = rng.integers(1, 16, size=5000)
    texts = ["%.*e" % (int(d) - 1, v) for d, v in zip(digits, rng.uniform(-1e6, 1e6, 5000)
                                                  * 10.0 ** rng.integers(-20, 20, 5000))]
    values = np.array([float(t) for t in texts])
    for text, value in zip(numbers_of(written(values)), values):
        mantissa = re.match(rb"-?([0-9.]+)", text).group(1).replace(b".", b"")
        assert len(mantissa.strip(b"0")) <= 15, text
        assert float(text) == value


def test_any_layout_and_dtype_is_written():
    grid = np.arange(12, dtype=np.float64).reshape(3, 4)
    for values in (grid[:, 1], grid[::-1, 2], np.array([1.5, 2.0], dtype=np.float32),
                   np.array([3, 4], dtype=np.int64), [0.5, 7.0]):
        back = json.loads(written(values))["ClearData"][0]
        assert back == [float(v) for v in np.asarray(values, dtype=np.float64)]
        assert all(isinstance(v, float) for v in back)


def test_empty_series_and_values_that_are_not_finite():
    assert json.loads(written())["ClearData"] == []
    assert json.loads(written(np.array([])))["ClearData"] == [[]]
    for bad in (np.nan, np.inf, -np.inf):
        with pytest.raises(ValueError, match="only finite values"):
            written(np.array([1.0, 2.0]), np.array([1.0, bad]))
