"""clearmain: a whole training run from request to final document, against a fake
cleaning service on loopback; every ordinary failure comes back as the error document."""
import json
import socket

import numpy as np
import pytest

from helpers import LINES, correlated_series, free_port, sample_request
from request_cases import (
    AWKWARD_NAMES,
    CONSTRAINTS,
    DEAD_ZONE_COUNTS,
    FLAGS,
    OVERSAMPLING_FAULTS,
    OVERSAMPLING_STEPS,
    POINTS,
    awkward_names_request,
    constraint_request,
    empty_points_request,
    entry,
    oversampling_request,
    request_with,
)

MODEL_KEYS = ["Train_X_min", "Train_X_max", "Train_X_std", "Train_X_mean", "Train_X_bais_max",
              "Train_X_bais_min", "Train_X_bais_mean", "QCUL_95_line", "QCUL_99_line", "r2",
              "count", "maxdata", "mindata", "sigma", "v1", "v2", "w1", "w2"]


def error_message(document):
    parsed = json.loads(document)
    assert isinstance(parsed, list) and len(parsed) == 1
    assert list(parsed[0]) == ["CleanOrNot", "msg"] and parsed[0]["CleanOrNot"] is False
    msg = parsed[0]["msg"]
    assert msg.startswith("Traceback (most recent call last):\n") and msg.endswith("\n")
    return msg


def last_line(msg):
    return msg.rstrip("\n").splitlines()[-1]


class FixedViro:
    """Stands in for VIRO: records its arguments and answers with a fixed document."""

    def __init__(self, text='{"Model_info": {"count": 3}, "Model_type": "VIRO"}'):
        self.text = text
        self.calls = []

    def __call__(self, data, nodes, num_epochs):
        self.calls.append((np.array(data, copy=True), nodes, num_epochs))
        return self.text


@pytest.fixture
def fixed_viro(viro, monkeypatch):
    fake = FixedViro()
    monkeypatch.setattr(viro, "VIRO", fake)
    return fake


def test_sample_request_end_to_end(viro, service, capsys):
    service.answer(correlated_series(6), before=5000, after=60)
    np.random.seed(0)
    document = viro.clearmain(sample_request())
    params = service.last_parameters()
    assert params["ItemsInfo"] == str([{"ItemName": p, "ClearDeadZone": "true"} for p in POINTS])
    assert params["SamplingTimePeriods"] == (
        "[{'StartingTime': '2020-10-14 04:10:28', 'TerminalTime': '2020-10-17 14:53:00'}, "
        "{'StartingTime': '2021-04-07 07:32:47', 'TerminalTime': '2021-04-16 08:39:01'}, "
        "{'StartingTime': '2021-06-01 18:48:17', 'TerminalTime': '2021-06-03 14:29:40'}]")
    assert params["Constraint"] == "1==1 and ([QZ7_40MAG20CE102]>20)"
    assert params["SamplingPeriod"] == "300000" and params["DCount"] == "5"
    final = json.loads(document)
    assert list(final) == ["Model_info", "Model_type", "BeforeCleanSamNum", "AfterCleanSamNum",
                           "CleanOrNot"]
    assert list(final["Model_info"]) == MODEL_KEYS
    assert final["BeforeCleanSamNum"] == 5000 and final["AfterCleanSamNum"] == 60
    assert final["CleanOrNot"] is True
    assert document.endswith('"BeforeCleanSamNum": 5000, "AfterCleanSamNum": 60, "CleanOrNot": true}')
    info = final["Model_info"]
    assert len(info["v1"]) == 6 and len(info["v1"][0]) == 5 and len(info["w1"][0]) == 2
    assert 2 <= info["count"] <= 300000
    assert len(capsys.readouterr().out.splitlines()) == 5


def test_query_url_is_the_template_with_encoded_values(viro, service, fixed_viro):
    service.answer(correlated_series(6))
    viro.clearmain(sample_request())
    raw, path, _ = service.queries[-1]
    assert path == "/quorwebapi/quortime/GetCleaningData"
    names = [piece.split("=", 1)[0] for piece in raw.split("?", 1)[1].split("&")]
    assert names == ["ItemsInfo", "SamplingTimePeriods", "Constraint", "SamplingPeriod", "DCount"]
    assert raw.endswith("&SamplingPeriod=300000&DCount=5")
    assert "%5B%7B%27ItemName%27%3A%20%27QZ7_40MAG20CT362%27" in raw


def test_awkward_point_names_reach_the_service_intact(viro, service, fixed_viro):
    names = AWKWARD_NAMES
    request = awkward_names_request()
    service.answer(correlated_series(5))
    viro.clearmain(request)
    params = service.last_parameters()
    assert params["ItemsInfo"] == str([{"ItemName": n, "ClearDeadZone": f}
                                       for n, f in zip(names, ["true", "false"] * 2 + ["true"])])
    assert params["Constraint"] == "1==1 and ([x#y]>1 & [A&B==1]<2)"
    assert len(service.queries) == 1


@pytest.mark.parametrize("limit, uplow, condition, constraint", CONSTRAINTS)
def test_constraint(viro, service, limit, uplow, condition, constraint):
    request = constraint_request(limit, uplow, condition)
    del request["layer"]  # stops the run right after the query
    service.answer(correlated_series(2))
    error_message(viro.clearmain(request))
    assert service.last_parameters()["Constraint"] == constraint


@pytest.mark.parametrize("interval, dcount", DEAD_ZONE_COUNTS)
def test_dead_zone_count_from_interval(viro, service, interval, dcount):
    request = request_with(interval=interval)
    del request["layer"]
    service.answer(correlated_series(6))
    viro.clearmain(request)
    params = service.last_parameters()
    assert params["DCount"] == dcount and params["SamplingPeriod"] == str(interval)


@pytest.mark.parametrize("dead, flags", FLAGS)
def test_only_the_text_1_sets_a_flag(viro, service, dead, flags):
    request = request_with(dead=dead)
    del request["layer"]
    service.answer(correlated_series(6))
    viro.clearmain(request)
    items = eval(service.last_parameters()["ItemsInfo"])
    assert [item["ClearDeadZone"] for item in items] == flags


def test_an_empty_points_text_is_one_point_without_a_name(viro, service):
    request = empty_points_request()
    del request["layer"]
    service.answer(correlated_series(1))
    viro.clearmain(request)
    assert service.last_parameters()["ItemsInfo"] == "[{'ItemName': '', 'ClearDeadZone': 'true'}]"


def without(member, where="Train_Data"):
    request = sample_request()
    if where == "Train_Data":
        del request["Train_Data"][member]
    else:
        del request[member]
    return request


@pytest.mark.parametrize("request_factory, last, queried", [
    (lambda: without("Train_Data", "top"), "KeyError: 'Train_Data'", False),
    (lambda: without("points"), "KeyError: 'points'", False),
    (lambda: without("uplow"), "KeyError: 'uplow'", False),
    (lambda: without("conditon", "top"), "KeyError: 'conditon'", False),
    (lambda: without("layer", "top"), "KeyError: 'layer'", True),
    (lambda: request_with(points="P,Q", dead="1"), "IndexError: list index out of range", False),
    (lambda: request_with(points="P", dead="1", limit="1", uplow="5"),
     "IndexError: list index out of range", False),
    (lambda: request_with(time="2020-10-14 04:10:28"), "IndexError: list index out of range", False),
    (lambda: request_with(points=["P"]), "AttributeError: 'list' object has no attribute 'split'",
     False),
    (lambda: dict(sample_request(), conditon=5),
     "AttributeError: 'int' object has no attribute 'replace'", False),
    (lambda: [1, 2], "TypeError: list indices must be integers or slices, not str", False),
])
def test_bad_requests_give_the_error_document(viro, service, request_factory, last, queried):
    service.answer(correlated_series(6))
    msg = error_message(viro.clearmain(request_factory()))
    assert last_line(msg) == last
    assert 'in VIRO_Train.clearmain\n' in msg
    assert (len(service.queries) == 1) is queried


def test_a_request_with_condition_instead_of_conditon_is_refused(viro, service):
    request = without("conditon", "top")
    request["condition"] = "[A]>1"
    assert last_line(error_message(viro.clearmain(request))) == "KeyError: 'conditon'"


@pytest.mark.parametrize("body, last", [
    ("<html>busy</html>", "json.decoder.JSONDecodeError: Expecting value: line 1 column 1 (char 0)"),
    ("", "json.decoder.JSONDecodeError: Expecting value: line 1 column 1 (char 0)"),
    ('{"BeforeCleanSamNum": 1}', "KeyError: 'ClearData'"),
    ("[1, 2]", "TypeError: list indices must be integers or slices, not str"),
    ('{"ClearData": [[1, 2], [3, 4], [5, 6], [7, 8], [9, 10], [11, 12]], "AfterCleanSamNum": 2}',
     "KeyError: 'BeforeCleanSamNum'"),
])
def test_bad_answers_give_the_error_document(viro, service, fixed_viro, body, last):
    service.body = body
    msg = error_message(viro.clearmain(sample_request()))
    assert last_line(msg) == last


def test_the_status_of_the_answer_is_not_looked_at(viro, service, fixed_viro):
    service.answer(correlated_series(6))
    service.status = 500
    assert json.loads(viro.clearmain(sample_request()))["CleanOrNot"] is True


def test_service_down_gives_the_error_document_and_trains_nothing(viro, monkeypatch, fixed_viro):
    monkeypatch.setattr(viro.config, "_CLEAN_IP", "127.0.0.1:%d" % free_port())
    msg = error_message(viro.clearmain(sample_request()))
    assert last_line(msg).startswith("requests.exceptions.ConnectionError:")
    assert fixed_viro.calls == []


def test_a_silent_service_times_out(viro, monkeypatch):
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)  # connections complete, nothing ever answers
        monkeypatch.setattr(viro.config, "_CLEAN_IP", "127.0.0.1:%d" % listener.getsockname()[1])
        monkeypatch.setattr(viro.config, "_CLEAN_TIMEOUT", 0.3, raising=False)
        msg = error_message(viro.clearmain(sample_request()))
    assert last_line(msg).startswith("requests.exceptions.ReadTimeout:")


class TextAnswer:
    """An answer that has its text and nothing else."""
    __slots__ = ("text",)

    def __init__(self, text):
        self.text = text


class RecordingRequests:
    """A requests stand-in: get takes the URL and a timeout only, and answers with text."""

    def __init__(self, text):
        self.calls = []
        self.text = text

    def get(self, url, *, timeout):
        self.calls.append((url, timeout))
        return TextAnswer(self.text)


@pytest.mark.parametrize("configured, expected", [
    (None, (10.0, 120.0)), (5, (5.0, 5.0)), ((1, 30), (1.0, 30.0)), ([2, 3.5], (2.0, 3.5)),
])
def test_the_query_is_one_get_with_a_bounded_wait(viro, monkeypatch, fixed_viro, configured,
                                                  expected):
    recorder = RecordingRequests(json.dumps({"ClearData": correlated_series(6),
                                             "BeforeCleanSamNum": "Menge é",
                                             "AfterCleanSamNum": 1}, ensure_ascii=False))
    monkeypatch.setattr(viro, "requests", recorder)
    monkeypatch.setattr(viro.config, "_CLEAN_IP", "plant-cleaner:9000")
    if configured is None:
        monkeypatch.delattr(viro.config, "_CLEAN_TIMEOUT", raising=False)
    else:
        monkeypatch.setattr(viro.config, "_CLEAN_TIMEOUT", configured, raising=False)
    final = json.loads(viro.clearmain(sample_request()))
    (url, timeout), = recorder.calls
    assert url.startswith("http://plant-cleaner:9000/quorwebapi/quortime/GetCleaningData?")
    assert timeout == expected
    assert final["CleanOrNot"] is True and final["BeforeCleanSamNum"] == "Menge é"
    assert fixed_viro.calls[0][0].shape == (60, 6)


@pytest.mark.parametrize("charset", [None, "utf-8", "utf-16", "latin-1"])
def test_the_answer_is_read_in_its_declared_charset(viro, service, fixed_viro, charset):
    service.charset = charset
    service.body = json.dumps({"ClearData": correlated_series(6), "BeforeCleanSamNum": "Menge é",
                               "AfterCleanSamNum": 1}, ensure_ascii=False)
    final = json.loads(viro.clearmain(sample_request()))
    assert final["BeforeCleanSamNum"] == "Menge é"


def test_the_sample_matrix_is_the_transposed_series(viro, service, fixed_viro):
    series = correlated_series(6, rows=7)
    service.answer(series)
    viro.clearmain(sample_request())
    data, nodes, epochs = fixed_viro.calls[0]
    assert data.shape == (7, 6) and data.dtype == np.float64
    np.testing.assert_array_equal(data, np.array(series).T)
    assert nodes == [5, 2, 5] and epochs == 300000


def test_nan_becomes_minus_one_and_infinity_stays(viro, service, monkeypatch):
    fake = FixedViro('{"Model_info": {"r2": [NaN, -Infinity, 0.5], "x": "NaNa"}, '
                     '"Model_type": "VIRO"}')
    monkeypatch.setattr(viro, "VIRO", fake)
    service.answer(correlated_series(6))
    document = viro.clearmain(sample_request())
    assert document.startswith('{"Model_info": {"r2": [-1, -Infinity, 0.5], "x": "-1a"}')


def test_non_ascii_in_the_final_document_is_escaped(viro, service, fixed_viro):
    service.body = json.dumps({"ClearData": correlated_series(6), "BeforeCleanSamNum": "温度",
                               "AfterCleanSamNum": 1})
    document = viro.clearmain(sample_request())
    assert '"BeforeCleanSamNum": "\\u6e29\\u5ea6"' in document
    assert document.isascii()


def test_error_document_text_keeps_non_ascii_as_is(viro, service, monkeypatch):
    def failing_viro(*args):
        raise ValueError("Messwert außerhalb 温度")

    monkeypatch.setattr(viro, "VIRO", failing_viro)
    service.answer(correlated_series(6))
    document = viro.clearmain(sample_request())
    assert "Messwert außerhalb 温度" in document
    assert document.startswith('[{"CleanOrNot": false, "msg": "Traceback (most recent call last):\\n')


def test_error_document_shows_the_module_entries_above_the_failing_frames(viro, service):
    service.answer(correlated_series(6))
    msg = error_message(viro.clearmain(request_with(interval=2.5)))
    lines = msg.splitlines()
    clearmain_at = next(i for i, l in enumerate(lines) if "in VIRO_Train.clearmain" in l)
    viro_at = next(i for i, l in enumerate(lines) if "in VIRO_Train.VIRO" in l)
    kernel_at = next(i for i, l in enumerate(lines) if "in VIRO_Train.cur_viro" in l)
    assert clearmain_at < viro_at < kernel_at
    assert 'line %d, in VIRO_Train.clearmain' % LINES["clearmain"]["training"] \
        in lines[clearmain_at]
    assert lines[-1].startswith("TypeError")


def test_exceptions_outside_exception_pass_through(viro, service, monkeypatch):
    def interrupted(*args):
        raise KeyboardInterrupt()

    monkeypatch.setattr(viro, "VIRO", interrupted)
    service.answer(correlated_series(6))
    with pytest.raises(KeyboardInterrupt):
        viro.clearmain(sample_request())


def test_the_exception_being_handled_outside_is_left_alone(viro, service):
    import sys

    try:
        raise RuntimeError("outer")
    except RuntimeError:
        viro.clearmain(without("Train_Data", "top"))
        assert str(sys.exc_info()[1]) == "outer"


class RecordingSmote:
    def __init__(self, result=None, error=None):
        self.calls = []
        self.result = result
        self.error = error

    def __call__(self, *args):
        self.calls.append(args)
        if self.error is not None:
            raise self.error
        if self.result is not None:
            return self.result
        return (np.vstack([args[0], args[0][:1]]), "dropped")


@pytest.fixture
def smote_recorder(viro, monkeypatch):
    recorder = RecordingSmote()
    monkeypatch.setattr(viro, "smote", recorder)
    return recorder


@pytest.mark.parametrize("smote_member, config, called, args", OVERSAMPLING_STEPS)
def test_oversampling_step(viro, service, fixed_viro, smote_recorder, smote_member, config,
                           called, args):
    request = oversampling_request(smote_member, config)
    series = correlated_series(6, rows=9)
    service.answer(series)
    assert json.loads(viro.clearmain(request))["CleanOrNot"] is True
    assert bool(smote_recorder.calls) is called
    data = fixed_viro.calls[0][0]
    if called:
        (matrix, *lists), = smote_recorder.calls
        np.testing.assert_array_equal(matrix, np.array(series).T)
        assert tuple(lists) == args
        assert data.shape == (10, 6)
    else:
        assert data.shape == (9, 6)


@pytest.mark.parametrize("config, result, error, last", [
    *[(config, None, None, last) for config, last in OVERSAMPLING_FAULTS],
    ([entry(POINTS[0])], (), None, "ValueError: need more than 0 values to unpack"),
    ([entry(POINTS[0])], None, KeyError("inside smote"), "KeyError: 'inside smote'"),
])
def test_oversampling_failures_give_the_error_document(viro, service, fixed_viro, monkeypatch,
                                                      config, result, error, last):
    monkeypatch.setattr(viro, "smote", RecordingSmote(result=result, error=error))
    request = sample_request()
    request["smote"] = True
    request["smote_config"] = config
    service.answer(correlated_series(6))
    assert last_line(error_message(viro.clearmain(request))).startswith(last)
    assert fixed_viro.calls == []
