"""Checks of a training request before anything is queried or trained: each fault the
module would report obscurely (or not at all) is named with its member and the fix; the
checks of the cleaned samples refuse a training whose model could not be of use; the
position of a service's condition error is found in the condition the user wrote; a new
request written from the command's options is one the checks accept."""
import copy
import re

from helpers import sample_request as sample
from hypothesis import given, settings, strategies as st
import numpy as np
import pytest

from viro import request as reading
from viro.history import demo
from viro.training import checks, trainer


def changed(change):
    request = sample()
    change(request)
    return request


def set_train(**members):
    return lambda request: request["Train_Data"].update(members)


def set_top(**members):
    return lambda request: request.update(members)


def rename(old, new, inside=None):
    def change(request):
        holder = request if inside is None else request[inside]
        holder[new] = holder.pop(old)
    return change


def delete(name):
    return lambda request: request.pop(name)


def test_the_sample_request_has_no_problems():
    found = checks.check(sample())
    assert found.problems == ()
    # its two members the trainer does not read are pointed out
    assert any("`epoch`" in w and "interval" in w for w in found.warnings)


OVERSAMPLING = {"smote": True, "smote_config": [
    {"LAY_CHECKED": True, "pointId": demo.CURRENT, "number": 40, "max": 60, "min": 45}]}


@pytest.mark.parametrize("change, expected", [
    (rename("conditon", "condition"), "`condition`: did you mean `conditon`?"),
    (rename("points", "point", "Train_Data"), "`Train_Data.point`: did you mean `points`?"),
    (rename("Train_Data", "train_data"), "`train_data`: did you mean `Train_Data`?"),
    (delete("layer"), "`layer` is missing"),
    (delete("Train_Data"), "`Train_Data` is missing"),
    (set_top(Train_Data=[1]), "`Train_Data` is a list"),
    (set_train(points=list(demo.POINTS)), "`Train_Data.points` is a list; write the names "
                                          "in one text separated by commas"),
    (set_train(interval="300000"), "`Train_Data.interval` is a text"),
    (set_train(interval=0), "`Train_Data.interval` is 0"),
    (set_train(interval=True), "`Train_Data.interval` is true"),
    (set_train(dead="1,1,1"), "`Train_Data.dead` has 3 entries for 6 points"),
    (set_train(limit="0,0,0,0,0,0,0"), "`Train_Data.limit` has 7 entries for 6 points"),
    (set_train(uplow="null,null"), "`Train_Data.uplow` has 1 pair for 6 points"),
    (set_train(dead="1,1,true,1,1,1"), "`Train_Data.dead` entry 3 is 'true'"),
    (set_train(dead=[1, 1, 1, 1, 1, 1]), "`Train_Data.dead` is a list"),
    (set_train(time="2020-10-14 04:10:28"), "`Train_Data.time` period 1"),
    (set_train(time="2020-10-14 04:10,2020-10-17 14:53:00"), "bad time text"),
    (set_train(time="2020-10-17 14:53:00,2020-10-14 04:10:28"), "ends before it starts"),
    (set_train(points="A,,B", dead="1,1,1", limit="0,0,0", uplow="n,n;n,n;n,n"),
     "`Train_Data.points` entry 2 is empty"),
    (set_train(points="A, B", dead="1,1", limit="0,0", uplow="n,n;n,n"),
     "`Train_Data.points` entry 2 ' B' has blanks"),
    (set_train(limit="1,0,0,0,0,0", uplow="5,2;" + ";".join(["null,null"] * 5)),
     "`Train_Data.uplow` pair 1 '5,2': the lower bound 5 is not below the upper bound 2"),
    (set_train(limit="1,0,0,0,0,0", uplow="5;" + ";".join(["null,null"] * 5)),
     "`Train_Data.uplow` pair 1 '5' needs two values"),
    (set_train(limit="1,0,0,0,0,0", uplow="5-,9;" + ";".join(["null,null"] * 5)),
     "`Train_Data.uplow` pair 1 '5-,9': '5-' is not a whole number"),
    (set_top(layer=[0, 0, 0]), "`layer` entry 1 is 0"),
    (set_top(layer=[5, 2]), "`layer` has 2 entries"),
    (set_top(layer="5,2,5"), "`layer` is a text"),
    (set_top(layer=[5, 2.5, 5]), "`layer` entry 2 is 2.5"),
    (set_top(conditon=""), "`conditon` is empty"),
    (set_top(conditon=["[A]>1"]), "`conditon` is a list"),
    (set_top(conditon="[QZ7_40MAG20CE102]=>20"), "`=>` is not an operator: write `>=`"),
    (set_top(smote=True, smote_config={"pointId": "x"}), "`smote_config` is an object"),
    (set_top(smote=True, smote_config=[dict(OVERSAMPLING["smote_config"][0], pointId="NOPE")]),
     "`smote_config` entry 1: pointId 'NOPE' is not one of the points"),
    (set_top(smote=True, smote_config=[dict(OVERSAMPLING["smote_config"][0], number="3.5")]),
     "`smote_config` entry 1: number '3.5' is not a whole number"),
    (set_top(smote=True, smote_config=[dict(OVERSAMPLING["smote_config"][0], mx=3)]),
     "`smote_config` entry 1: `mx`: did you mean `max`?"),
])
def test_problems_name_the_member_and_the_fix(change, expected):
    found = checks.check(changed(change))
    assert any(expected in problem for problem in found.problems), found.problems
    with pytest.raises(checks.RequestError) as raised:
        found.raise_for_problems()
    assert expected in str(raised.value)


@pytest.mark.parametrize("change, expected", [
    (set_train(limit="1,0,0,0,0,0", uplow="2.5,4.5;" + ";".join(["null,null"] * 5)),
     "`Train_Data.uplow` pair 1 '2.5,4.5': decimal bounds are ignored"),
    (set_train(limit="1,0,0,0,0,0"), "`Train_Data.limit` is set for QZ7_40MAG20CT362 but "
                                     "its pair 'null,null' holds no whole-number bounds"),
    (set_top(type="PCA"), "`type` is not read: a VIRO model is trained whatever it says"),
    (set_top(comment="mine"), "`comment` is not read"),
    (set_top(smote="false", smote_config=OVERSAMPLING["smote_config"]),
     "`smote` is the text 'false', which counts as true"),
    (set_top(smote_config=OVERSAMPLING["smote_config"]), "`smote_config` is not read"),
    (set_top(smote=True), "no oversampling: `smote_config` is missing"),
    (set_top(smote=True, smote_config=[{"LAY_CHECKED": True, "pointId": demo.CURRENT,
                                        "number": 3, "max": 60}]),
     "no oversampling: `smote_config` entry 1 has no `min`"),
])
def test_warnings_tell_what_the_trainer_ignores(change, expected):
    found = checks.check(changed(change))
    assert found.problems == ()
    assert any(expected in warning for warning in found.warnings), found.warnings


def test_a_request_that_is_not_an_object():
    assert checks.check([1, 2]).problems == (
        "the request is a list, not a JSON object",)


def test_a_request_is_not_changed_by_its_check():
    request = changed(set_top(**OVERSAMPLING))
    before = copy.deepcopy(request)
    assert checks.check(request).problems == ()
    assert request == before


@pytest.mark.parametrize("rows, layer, points, expected", [
    # 6 points, [5, 2, 5]: 6*5 + 5*2 + 2*5 + 5*6 = 80 weights
    (15, [5, 2, 5], 6, "15 samples, but a network of 6 points and layers [5, 2, 5] has 80 "
                       "weights and needs at least 80"),
    (0, [5, 2, 5], 6, "0 samples"),
    (1, [1, 1, 1], 2, "1 sample,"),
])
def test_too_few_samples_are_refused(rows, layer, points, expected):
    check = checks.sample_check(["P%d" % k for k in range(points)])
    samples = np.random.RandomState(1).rand(rows, points)
    with pytest.raises(trainer.TrainingRefused) as refused:
        check(samples, layer, 1000)
    assert expected in str(refused.value)
    assert "\n" not in str(refused.value)


def test_constant_points_are_refused_by_name():
    samples = np.random.RandomState(1).rand(200, 3)
    samples[:, 1] = 4.25
    check = checks.sample_check(["A", "B", "C"])
    with pytest.raises(trainer.TrainingRefused) as refused:
        check(samples, [2, 1, 2], 1000)
    assert "B is constant (4.25) in all 200 samples" in str(refused.value)
    samples[0, 1] = 4.5
    assert check(samples, [2, 1, 2], 1000) is None


@pytest.mark.parametrize("spoil, expected", [
    (lambda s: s.__setitem__((7, 2), np.nan), "the samples of C hold a value that is not a "
                                              "finite number (1 of 200 rows)"),
    (lambda s: s.__setitem__((slice(0, 3), 0), np.inf), "the samples of A hold a value"),
])
def test_samples_with_a_value_that_is_not_a_number_are_refused(spoil, expected):
    samples = np.random.RandomState(1).rand(200, 3)
    spoil(samples)
    with pytest.raises(trainer.TrainingRefused, match=re.escape(expected)):
        checks.sample_check(["A", "B", "C"])(samples, [2, 1, 2], 1000)


def test_an_answer_of_another_column_count_than_the_points_is_refused():
    samples = np.random.RandomState(1).rand(200, 2)
    with pytest.raises(trainer.TrainingRefused,
                       match="answered 2 columns for the request's 3 points"):
        checks.sample_check(["A", "B", "C"])(samples, [2, 1, 2], 1000)


@pytest.mark.parametrize("condition, reported, expected", [
    # the module writes a lone '=' as '==' and keeps '>=', '<=', '==', '!='
    ("[P101_AMPS]=>20", 14, 13),
    ("[A]>=1 and [B]=2 or [C] ? 3", 26, 25),
    ("[A]>1\nand ?", 11, 11),
])
def test_condition_positions_are_found_in_what_the_user_wrote(condition, reported, expected):
    rewritten = {"[P101_AMPS]=>20": "[P101_AMPS]==>20",
                 "[A]>=1 and [B]=2 or [C] ? 3": "[A]>=1 and [B]==2 or [C] ? 3",
                 "[A]>1\nand ?": "[A]>1 and ?"}[condition]
    request = changed(set_top(conditon=condition))
    request["Train_Data"].update(limit="1,0,0,0,0,0",
                                 uplow="0,100;" + ";".join(["null,null"] * 5))
    prefix = "[QZ7_40MAG20CT362]>0 and [QZ7_40MAG20CT362]<100  and ("
    constraint = prefix + rewritten + ")"
    assert constraint[len(prefix) + reported - 1] == \
        condition.replace("\n", " ")[expected - 1]
    assert checks.condition_position(request, constraint,
                                           len(prefix) + reported) == expected
    # a position in the bounds the module wrote is not in the condition
    assert checks.condition_position(request, constraint, 3) is None


def test_a_new_request_passes_the_checks_and_keeps_the_module_format():
    made = reading.new_request(points=["A", "B", "C"],
                                    periods=[("2021-01-01 00:00:00", "2021-01-02 00:00:00"),
                                             ("2021-02-01 00:00:00", "2021-02-03 00:00:00")],
                                    period=60000, layer=[2, 1, 2], condition="[A]>1")
    assert made == {
        "Train_Data": {"time": "2021-01-01 00:00:00,2021-01-02 00:00:00;"
                               "2021-02-01 00:00:00,2021-02-03 00:00:00",
                       "points": "A,B,C", "interval": 60000, "dead": "1,1,1",
                       "limit": "0,0,0", "uplow": "null,null;null,null;null,null"},
        "conditon": "[A]>1", "layer": [2, 1, 2]}
    assert checks.check(made).problems == ()


JSON = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False) | st.text(
        alphabet=",;-.0123456789 =>[]AB\n"),
    lambda inner: st.lists(inner, max_size=4) | st.dictionaries(
        st.sampled_from(checks.TOP + checks.TRAIN
                        + checks.OVERSAMPLING_ENTRY + ("condition",)), inner,
        max_size=6),
    max_leaves=20)


@settings(max_examples=300, deadline=None, derandomize=True)
@given(st.dictionaries(st.sampled_from(checks.TOP + ("condition",)), JSON, max_size=7),
       st.dictionaries(st.sampled_from(checks.TRAIN), JSON, max_size=6))
def test_any_json_request_is_checked_without_an_exception(request, train):
    if "Train_Data" not in request:
        request["Train_Data"] = train
    found = checks.check(request)
    assert all(isinstance(line, str) and "\n" not in line
               for line in found.problems + found.warnings)
