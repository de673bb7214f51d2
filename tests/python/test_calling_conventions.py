"""Argument binding, traceback entries and name resolution shared by the callables."""
import ctypes
import sys
import traceback

import numpy as np
import pytest

from helpers import LINES, entry, module_entries


@pytest.mark.parametrize("callable_name", ["clearmain", "isnumber"])
@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, "{}() takes exactly one argument (0 given)"),
    ((1, 2), {}, "{}() takes exactly one argument (2 given)"),
    ((), {"x": 1}, "{}() takes no keyword arguments"),
    ((1,), {"x": 1}, "{}() takes no keyword arguments"),
])
def test_single_argument_callables_refuse_other_calls(viro, callable_name, args, kwargs,
                                                     message):
    function = getattr(viro, callable_name)
    with pytest.raises(TypeError) as caught:
        function(*args, **kwargs)
    assert str(caught.value) == message.format(callable_name)
    assert module_entries(caught.value) == []


def test_single_argument_cannot_be_passed_by_its_name(viro):
    with pytest.raises(TypeError, match=r"^clearmain\(\) takes no keyword arguments$"):
        viro.clearmain(info={})


def test_model_takes_no_argument_besides_the_instance(viro):
    with pytest.raises(TypeError, match=r"^__init__\(\) takes exactly one argument \(2 given\)$"):
        viro.Model(1)


@pytest.mark.parametrize("args, kwargs, message", [
    ((1, 2), {}, "VIRO() takes exactly 3 positional arguments (2 given)"),
    ((1, 2, 3, 4), {}, "VIRO() takes exactly 3 positional arguments (4 given)"),
    ((1,), {"Nodes": 2}, "VIRO() takes exactly 3 positional arguments (2 given)"),
    ((), {"Nodes": 2, "num_epochs": 3}, "VIRO() takes exactly 3 positional arguments (0 given)"),
    ((1, 2), {"foo": 1}, "VIRO() takes exactly 3 positional arguments (2 given)"),
    ((1, 2, 3), {"Nodes": 2}, "VIRO() got multiple values for keyword argument 'Nodes'"),
    ((1, 2, 3), {"foo": 1}, "VIRO() got an unexpected keyword argument 'foo'"),
    ((1, 2, 3), {"foo": 1, "Nodes": 2}, "VIRO() got an unexpected keyword argument 'foo'"),
    ((1, 2, 3), {"Nodes": 2, "foo": 1}, "VIRO() got multiple values for keyword argument 'Nodes'"),
    ((1, 2, 3), {1: 2}, "VIRO() keywords must be strings"),
    ((1, 2, 3), {"foo": 1, 1: 2}, "VIRO() got an unexpected keyword argument 'foo'"),
])
def test_positional_or_keyword_binding_errors(viro, args, kwargs, message):
    # Called through the C API: the interpreter's own call syntax refuses keywords that
    # are not strings before any callable sees them.
    call = ctypes.pythonapi.PyObject_Call
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object] * 3
    with pytest.raises(TypeError) as caught:
        call(viro.VIRO, args, kwargs)
    assert str(caught.value) == message
    assert module_entries(caught.value) == [entry("VIRO", "definition")]


@pytest.mark.parametrize("args, kwargs", [
    ((0, 2, 3), {}),
    ((0,), {"Nodes": 2, "num_epochs": 3}),
    ((), {"num_epochs": 3, "training_Sample": 0, "Nodes": 2}),
    ((0, 2), {"num_epochs": 3}),
])
def test_parameters_bind_by_position_or_name(viro, monkeypatch, args, kwargs):
    seen = []

    def fake_kernel(mm, nn, num_epochs, Nodes, mdata):
        seen.append((num_epochs, list(Nodes)))
        raise LookupError("stop here")

    monkeypatch.setattr(viro, "cur_viro", fake_kernel)
    sample = np.array([[0.0, 5.0], [1.0, 10.0], [2.0, 0.0]])
    args = tuple(sample if a == 0 else [2, 1, 2] if a == 2 else a for a in args)
    kwargs = {k: sample if v == 0 else [2, 1, 2] if v == 2 else v for k, v in kwargs.items()}
    with pytest.raises(LookupError):
        viro.VIRO(*args, **kwargs)
    assert seen == [(3, [2, 1, 2])]


def test_cur_viro_binding_errors_are_marked_at_its_first_line(viro):
    with pytest.raises(TypeError) as caught:
        viro.cur_viro(1, 2, 3)
    assert str(caught.value) == "cur_viro() takes exactly 5 positional arguments (3 given)"
    assert module_entries(caught.value) == [entry("cur_viro", "definition")]


def test_errors_from_a_body_carry_one_entry_per_callable_above_numpy_frames(viro):
    with pytest.raises(IndexError) as caught:
        viro.cur_viro(3, 2, 1, [4, 2], np.zeros((3, 2)))
    assert module_entries(caught.value) == [entry("cur_viro", "demapping_weights")]
    text = "".join(traceback.format_exception(caught.value))
    assert 'File "VIRO_Train.cpp", line %d, in VIRO_Train.cur_viro\n' % LINES["cur_viro"][
        "demapping_weights"] in text
    assert text.endswith("IndexError: list index out of range\n")


def test_isnumber_failure_is_marked(viro):
    with pytest.raises(AttributeError) as caught:
        viro.isnumber(["1", 5])
    assert module_entries(caught.value) == [entry("isnumber", "digits")]


def test_module_names_are_looked_up_at_each_use(viro, monkeypatch):
    real = np

    class CountingNumpy:
        def __init__(self):
            self.zeros_calls = 0

        def __getattr__(self, name):
            return getattr(real, name)

        def zeros(self, *args, **kwargs):
            self.zeros_calls += 1
            return real.zeros(*args, **kwargs)

    counting = CountingNumpy()
    monkeypatch.setattr(viro, "np", counting)
    viro.cur_viro(2, 2, 1, [2, 1, 2], np.zeros((2, 2)))
    assert counting.zeros_calls >= 3
    monkeypatch.undo()


def test_a_name_missing_from_namespace_and_builtins_is_a_name_error(viro, monkeypatch):
    monkeypatch.delattr(viro, "np")
    with pytest.raises(NameError) as caught:
        viro.cur_viro(2, 2, 1, [2, 1, 2], np.zeros((2, 2)))
    assert str(caught.value) == "name 'np' is not defined"
    assert module_entries(caught.value) == [entry("cur_viro", "error_curve")]


def test_a_builtin_of_the_same_name_serves_when_the_namespace_lacks_it(viro, monkeypatch):
    import builtins

    monkeypatch.delattr(viro, "np")
    monkeypatch.setattr(builtins, "np", np, raising=False)
    result = viro.cur_viro(2, 2, 0, [2, 1, 2], np.zeros((2, 2)))
    assert result[0] == 0


@pytest.mark.parametrize("limits, expected", [
    ([], True), (["120", "-5"], True), (["12-3"], True), (["5-", "--5"], True),
    (["null"], False), ([""], False), (["1.5"], False), (["2e3"], False), (["+5"], False),
    (["-"], False), (["--"], False), (("1", "x", 5), False),
])
def test_isnumber(viro, limits, expected):
    assert viro.isnumber(limits) is expected


def test_isnumber_leaves_its_items_alone(viro):
    limits = ["-5", "10"]
    viro.isnumber(limits)
    assert limits == ["-5", "10"]


def test_exceptions_outside_exception_pass_through_unchanged(viro):
    class Stop(BaseException):
        pass

    def raising():
        raise Stop()

    class Rows:
        def __iter__(self):
            raising()

    with pytest.raises(Stop):
        viro.isnumber(Rows())


def test_repeated_calls_do_not_leak_the_function(viro):
    viro.isnumber(["1"])
    before = sys.getrefcount(viro.isnumber)
    for _ in range(1000):
        viro.isnumber(["1"])
    after = sys.getrefcount(viro.isnumber)
    assert after == before
