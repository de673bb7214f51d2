"""The record class Model."""
import traceback

import pytest


def test_fresh_instance_holds_empty_lists_and_integer_zeros(viro):
    model = viro.Model()
    assert list(vars(model).items()) == [("v1", []), ("v2", []), ("w1", []), ("w2", []),
                                         ("sigma", 0), ("maxdata", 0), ("mindata", 0)]
    assert all(type(getattr(model, name)) is int for name in ("sigma", "maxdata", "mindata"))


def test_every_instance_gets_lists_of_its_own(viro):
    first, second = viro.Model(), viro.Model()
    first.v1.append(1.0)
    assert second.v1 == [] and first.v2 == [] and first.w1 == [] and first.w2 == []
    lists = [getattr(m, n) for m in (first, second) for n in ("v1", "v2", "w1", "w2")]
    assert len({id(x) for x in lists}) == 8


def test_attributes_are_plain_and_writable(viro):
    model = viro.Model()
    model.sigma = 1.5
    model.extra = "kept"
    assert model.sigma == 1.5 and model.extra == "kept"


def test_a_failing_assignment_is_marked_at_its_line_and_earlier_ones_stay(viro):
    made = []

    class Guarded(viro.Model):
        def __setattr__(self, name, value):
            made.append(self)
            if name == "sigma":
                raise AttributeError("sigma is read-only here")
            object.__setattr__(self, name, value)

    with pytest.raises(AttributeError) as caught:
        Guarded()
    entries = [(f.name, f.lineno) for f in traceback.extract_tb(caught.value.__traceback__)
               if f.filename.startswith("VIRO_Train.")]
    assert entries == [("VIRO_Train.Model.__init__", 33)]
    assert list(vars(made[0])) == ["v1", "v2", "w1", "w2"]


def test_init_reached_through_the_class_binds_explicitly(viro):
    model = object.__new__(viro.Model)
    assert viro.Model.__init__(model) is None
    assert model.w2 == []
