"""viro reads a training request as the module does: for every request of the module's
request tables, the query viro computes is the one clearmain sends the cleaning service
(all five parameters), the oversampling viro computes is what clearmain hands to smote
(or the same error), and the weight count is the size of the network trained."""
import json

from helpers import correlated_series, sample_request
import numpy as np
import pytest
from request_cases import (
    CONSTRAINTS,
    DEAD_ZONE_COUNTS,
    FLAGS,
    OVERSAMPLING_FAULTS,
    OVERSAMPLING_STEPS,
    awkward_names_request,
    constraint_request,
    empty_points_request,
    oversampling_request,
    request_with,
)

from viro import request as reading

QUERIED = [
    pytest.param(sample_request(), id="sample"),
    pytest.param(awkward_names_request(), id="awkward names"),
    pytest.param(empty_points_request(), id="empty points"),
    *[pytest.param(constraint_request(limit, uplow, condition), id="bounds %s %r %r"
                   % (limit, uplow, condition))
      for limit, uplow, condition, _ in CONSTRAINTS],
    *[pytest.param(request_with(interval=interval), id="interval %r" % (interval,))
      for interval, _ in DEAD_ZONE_COUNTS],
    *[pytest.param(request_with(dead=dead), id="dead %r" % dead) for dead, _ in FLAGS],
]


@pytest.mark.parametrize("request_", QUERIED)
def test_the_query_is_the_one_clearmain_sends(viro, service, request_):
    sent = dict(request_)
    del sent["layer"]  # the run stops right after the query
    service.answer(correlated_series(max(1, len(reading.point_names(request_)))))
    viro.clearmain(sent)
    assert reading.query_parameters(request_) == service.last_parameters()
    constraint = service.last_parameters()["Constraint"]
    assert constraint.endswith(" and (" + reading.condition(request_) + ")")


class SmoteRecorder:
    def __init__(self):
        self.calls = []

    def __call__(self, data, *lists):
        self.calls.append(lists)
        return data, 0


class FixedViro:
    def __call__(self, data, nodes, num_epochs):
        return '{"Model_info": {"count": 3}, "Model_type": "VIRO"}'


@pytest.mark.parametrize("smote_member, config", [
    pytest.param(smote_member, config, id="%d" % k)
    for k, (smote_member, config, _, _) in enumerate(OVERSAMPLING_STEPS)])
def test_the_oversampling_is_what_clearmain_hands_to_smote(viro, service, monkeypatch,
                                                           smote_member, config):
    recorder = SmoteRecorder()
    monkeypatch.setattr(viro, "smote", recorder)
    monkeypatch.setattr(viro, "VIRO", FixedViro())
    request = oversampling_request(smote_member, config)
    service.answer(correlated_series(6, rows=9))
    assert json.loads(viro.clearmain(request))["CleanOrNot"] is True
    chosen = reading.oversampling(request)
    if chosen is None:
        assert recorder.calls == [] and reading.oversampling_count(request) == 0
    else:
        (lists,) = recorder.calls
        assert lists == (list(chosen.columns), list(chosen.numbers), list(chosen.highest),
                         list(chosen.lowest))
        assert reading.oversampling_count(request) == sum(lists[1])


@pytest.mark.parametrize("config, last", OVERSAMPLING_FAULTS)
def test_an_oversampling_the_module_cannot_read_fails_alike(viro, service, monkeypatch,
                                                            config, last):
    monkeypatch.setattr(viro, "VIRO", FixedViro())
    request = oversampling_request(True, config)
    service.answer(correlated_series(6))
    document = json.loads(viro.clearmain(request))
    told = document[0]["msg"].rstrip("\n").splitlines()[-1]
    assert told.startswith(last)
    with pytest.raises(Exception) as raised:
        reading.oversampling(request)
    assert "%s: %s" % (type(raised.value).__name__, raised.value) == told


@pytest.mark.parametrize("points, layer", [(6, [5, 2, 5]), (3, [2, 1, 2]), (4, [6, 3, 1])])
def test_the_weight_count_is_the_size_of_the_network_trained(viro, service, points, layer):
    names = ["P%d" % k for k in range(points)]
    request = request_with(points=",".join(names), dead=",".join(["0"] * points),
                           limit=",".join(["0"] * points),
                           uplow=";".join(["null,null"] * points), interval=2000)
    request["layer"] = layer
    request["conditon"] = "1==1"
    service.answer(correlated_series(points, rows=120))
    np.random.seed(0)
    document = json.loads(viro.clearmain(request))
    info = document["Model_info"]
    trained = sum(np.asarray(info[name]).size for name in ("v1", "w1", "v2", "w2"))
    assert reading.weight_count(request) == trained
