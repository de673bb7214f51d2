"""Property-based tests: requests and service answers of every wrong shape end in a
document that parses as JSON, with CleanOrNot telling success from failure, and never
in a crash or a hang.

CI runs a bounded number of cases; `VIRO_FUZZ_EXAMPLES=5000 python -m pytest
tests/python/test_fuzz_clearmain.py` runs a longer campaign.
"""
import builtins
import json

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

from helpers import FUZZ, SANITIZED, FakeCleaningService, sample_request

# Under AddressSanitizer an allocation that cannot be served aborts the process instead
# of failing, so sizes beyond memory are left to the ordinary runs.
HUGE_INTERVALS = [] if SANITIZED else [10**13, 10**20, 2**63]
HUGE_SIZES = [] if SANITIZED else [10**12, 2**63]


@pytest.fixture(scope="module")
def fuzz_service(viro):
    fake = FakeCleaningService()
    old = viro.config._CLEAN_IP
    viro.config._CLEAN_IP = fake.address
    saved_print = builtins.print
    builtins.print = lambda *a, **k: None  # VIRO's diagnostic lines, five per run
    yield fake
    builtins.print = saved_print
    viro.config._CLEAN_IP = old
    fake.stop()


# Any text, lone surrogates included.
texts = st.text(alphabet=st.characters(min_codepoint=0, max_codepoint=0x10FFFF,
                                       blacklist_categories=()), max_size=30)
scalars = st.one_of(st.none(), st.booleans(), st.integers(-10**30, 10**30),
                    st.floats(allow_nan=True, allow_infinity=True), texts)
values = st.recursive(scalars, lambda inner: st.one_of(
    st.lists(inner, max_size=4), st.dictionaries(texts, inner, max_size=4)), max_leaves=12)
# Epoch limits that stay small, or fail at once (types, signs, sizes beyond memory).
intervals = st.one_of(st.integers(-5, 30), st.sampled_from([10000, 100000, 300000]).map(lambda v: v // 10000),
                      st.sampled_from(HUGE_INTERVALS + [2.5, "300000", None, True, [3]]))
layers = st.one_of(
    st.lists(st.integers(-3, 8), min_size=0, max_size=5),
    st.lists(st.sampled_from(HUGE_SIZES + [0, -1, 2.7, "5", None]), min_size=3, max_size=3),
    values)


def mutated_request(draw):
    request = sample_request()
    request["Train_Data"]["interval"] = draw(intervals)
    request["layer"] = draw(layers)
    for _ in range(draw(st.integers(0, 3))):
        where = draw(st.sampled_from(["top", "Train_Data"]))
        target = request if where == "top" or not isinstance(request.get("Train_Data"), dict) \
            else request["Train_Data"]
        key = draw(st.sampled_from(sorted(target) + ["smote", "smote_config"]))
        action = draw(st.sampled_from(["delete", "replace"]))
        if action == "delete":
            target.pop(key, None)
        else:
            target[key] = draw(values)
    if draw(st.booleans()):
        request["smote"] = draw(values)
        request["smote_config"] = draw(values)
    return request


@st.composite
def requests_(draw):
    return mutated_request(draw)


def check_document(text):
    assert isinstance(text, str)
    parsed = json.loads(text)
    if isinstance(parsed, list):
        assert len(parsed) == 1 and parsed[0]["CleanOrNot"] is False
        # A chained exception's text starts with its cause's traceback.
        msg = parsed[0]["msg"]
        assert "Traceback (most recent call last):\n" in msg and msg.endswith("\n")
        return False
    assert parsed["CleanOrNot"] is True and "Model_info" in parsed
    return True


def good_series(rows=12, points=6, seed=0):
    rng = np.random.default_rng(seed)
    latent = rng.uniform(-1, 1, rows)
    return [(10 * (k + 1) * latent + rng.normal(scale=0.1, size=rows)).tolist()
            for k in range(points)]


# The module's numpy work on non-finite, huge or degenerate samples warns as numpy does,
# which is its documented behaviour; these properties are about the document.
NUMPY_ARITHMETIC_WARNINGS = pytest.mark.filterwarnings(
    "ignore:invalid value encountered:RuntimeWarning",
    "ignore:overflow encountered:RuntimeWarning",
    "ignore:divide by zero encountered:RuntimeWarning")


@NUMPY_ARITHMETIC_WARNINGS
@FUZZ
@given(request=requests_())
def test_any_request_ends_in_a_json_document(viro, fuzz_service, request):
    fuzz_service.answer(good_series())
    np.random.seed(0)
    check_document(viro.clearmain(request))


numbers = st.floats(allow_nan=True, allow_infinity=True, width=64)
answers = st.one_of(
    st.tuples(st.just("body"), st.one_of(texts, st.just(""), st.just("<html>500</html>"),
                                         st.just("[1, 2]"), st.just("null"), st.just("{}"))),
    st.tuples(st.just("clear"), st.lists(st.lists(st.one_of(numbers, scalars), max_size=6),
                                         max_size=7)),
    st.tuples(st.just("numeric"), st.integers(1, 15), st.integers(1, 6),
              st.sampled_from([1.0, 1e300, 1e-300, -1e308])),
)


@NUMPY_ARITHMETIC_WARNINGS
@FUZZ
@given(answer=answers, counts=st.tuples(values, values))
def test_any_answer_ends_in_a_json_document(viro, fuzz_service, answer, counts):
    request = sample_request()
    request["Train_Data"]["interval"] = 5
    kind = answer[0]
    expect_success = None
    if kind == "body":
        fuzz_service.body = answer[1]
        expect_success = False
    elif kind == "clear":
        fuzz_service.body = json.dumps({"ClearData": answer[1], "BeforeCleanSamNum": counts[0],
                                        "AfterCleanSamNum": counts[1]})
        series = answer[1]
        # Ragged series, texts, nulls, only booleans or no sample at all cannot be trained
        # on (numpy makes numbers of booleans that stand among numbers).
        flat = [v for s in series for v in s]
        unusable = (len(series) == 0 or len({len(s) for s in series}) != 1
                    or len(series[0]) == 0
                    or any(v is None or isinstance(v, str) for v in flat)
                    or all(type(v) is bool for v in flat))
        if unusable:
            expect_success = False
    else:
        _, rows, points, scale = answer
        request["Train_Data"]["points"] = ",".join(f"P{i}" for i in range(points))
        request["Train_Data"]["dead"] = ",".join(["1"] * points)
        request["Train_Data"]["limit"] = ",".join(["0"] * points)
        series = [[scale * v for v in s] for s in good_series(rows, points)]
        fuzz_service.body = json.dumps({"ClearData": series, "BeforeCleanSamNum": counts[0],
                                        "AfterCleanSamNum": counts[1]})
        expect_success = True
    np.random.seed(0)
    succeeded = check_document(viro.clearmain(request))
    if expect_success is not None:
        assert succeeded is expect_success


@pytest.mark.parametrize("changes, kinds", [
    ({"interval": 10**13}, ("MemoryError",)),
    ({"interval": 2**62}, ("MemoryError", "ValueError", "OverflowError")),
    ({"layer": [10**6, 10**6, 10**6]}, ("MemoryError",)),
    ({"layer": [2**40, 2, 2]}, ("MemoryError", "ValueError")),
    ({"layer": [10**20, 2, 2]}, ("OverflowError",)),
])
@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer aborts on allocations it cannot serve")
def test_sizes_beyond_memory_fail_cleanly(viro, fuzz_service, changes, kinds):
    request = sample_request()
    request["Train_Data"]["interval"] = changes.get("interval", 5)
    request["layer"] = changes.get("layer", [3, 2, 3])
    fuzz_service.answer(good_series())
    parsed = json.loads(viro.clearmain(request))
    assert parsed[0]["CleanOrNot"] is False
    last = parsed[0]["msg"].rstrip("\n").splitlines()[-1]
    assert any(kind in last for kind in kinds), last
