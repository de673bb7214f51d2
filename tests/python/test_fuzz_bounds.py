"""Property tests, bounded in time: any change to a model file's members is read as a
model or refused with a one-line ModelFileError, never another exception; and the
cleaning service answers any query of any size and constraint 200 exactly when it is
within both the grid bound and the constraint-cost bound, else 400 with the figures."""
import json
import tempfile

from hypothesis import HealthCheck, given, settings, strategies as st
import numpy as np
import pytest

import model_files
from helpers import at, call, encode, items, make_store
from viro.cleaning.grid import grid_rows
from viro.history.store import HistoryStore
from viro.monitoring.model import ModelFileError, load_model
from viro.service.app import CleaningApp
from viro.service.settings import Settings

BOUNDED = settings(max_examples=120, deadline=None,
                   suppress_health_check=[HealthCheck.too_slow])

json_values = st.recursive(
    st.none() | st.booleans() | st.integers(min_value=-2 ** 70, max_value=2 ** 70)
    | st.floats(allow_nan=True, allow_infinity=True) | st.text(max_size=8),
    lambda inner: st.lists(inner, max_size=4) | st.dictionaries(st.text(max_size=6), inner,
                                                                max_size=4),
    max_leaves=12)
MEMBERS = sorted(model_files.contents())
NETWORK = sorted(model_files.network(2))


@BOUNDED
@given(st.sampled_from(["member", "network"]), st.data(), json_values)
def test_any_changed_model_file_is_a_model_or_one_line(where, data, value):
    contents = model_files.contents()
    if where == "member":
        contents[data.draw(st.sampled_from(MEMBERS))] = value
    else:
        network = model_files.network(2)
        network[data.draw(st.sampled_from(NETWORK))] = value
        contents["document"] = json.dumps({"Model_info": network})
    with tempfile.TemporaryDirectory() as folder:
        path = model_files.write(folder, contents)
        try:
            model = load_model(path)
        except ModelFileError as error:
            assert "\n" not in str(error) and str(error).startswith(path)
            return
    estimate = model.reconstruct(np.ones((3, len(model.points))))
    assert estimate.shape == (3, len(model.points))


@pytest.fixture(scope="module")
def app(tmp_path_factory):
    path = make_store(tmp_path_factory.mktemp("fuzz-bounds") / "history.sqlite")
    with HistoryStore(path, readonly=True) as store:
        yield CleaningApp(store, LIMITS)


LIMITS = Settings(max_cells=40_000, max_condition_cost=150_000)


@BOUNDED
@given(span=st.integers(min_value=0, max_value=6 * 3600),
       step_ms=st.integers(min_value=500, max_value=600_000),
       additions=st.integers(min_value=0, max_value=400),
       points=st.sampled_from([("A",), ("A", "B"), ("A", "B", "C d")]))
def test_a_query_is_answered_exactly_within_both_bounds(app, span, step_ms, additions,
                                                        points):
    constraint = "[A]" + " + 1" * additions + " > 0"
    query = {"ItemsInfo": items(*points),
             "SamplingTimePeriods": str([{"StartingTime": at(0), "TerminalTime": at(span)}]),
             "Constraint": constraint, "SamplingPeriod": str(step_ms), "DCount": "5"}
    status, _, body = call(app, encode(query))
    rows = grid_rows([(0, span)], step_ms / 1000.0)
    operations = additions + 1
    if rows * len(points) > LIMITS.max_cells:
        assert status == 400 and b"grid rows of %d points" % len(points) in body
    elif rows * operations > LIMITS.max_condition_cost:
        assert status == 400
        assert b"the constraint's %d operations over %d grid rows cost %d" % (
            operations, rows, rows * operations) in body
    else:
        assert status == 200, body[:300]
        assert json.loads(body)["BeforeCleanSamNum"] == rows
