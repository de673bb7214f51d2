"""The record class Model: what a host finds on a fresh record, and where a failing
assignment is marked."""
import pytest

from helpers import entry, module_entries

MEMBERS = ("v1", "v2", "w1", "w2", "sigma", "maxdata", "mindata")


def test_a_fresh_record_holds_empty_weights_and_zeros_of_its_own(viro):
    first, second = viro.Model(), viro.Model()
    assert tuple(vars(first)) == MEMBERS
    assert [getattr(first, name) for name in MEMBERS] == [[], [], [], [], 0, 0, 0]
    assert all(type(getattr(first, name)) is int for name in MEMBERS[4:])
    # a host filling one record leaves the next one empty
    for name in MEMBERS[:4]:
        getattr(first, name).append(1.0)
    first.sigma = 1.5
    first.extra = "kept"
    assert [getattr(second, name) for name in MEMBERS] == [[], [], [], [], 0, 0, 0]
    assert first.sigma == 1.5 and first.extra == "kept"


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
    assert module_entries(caught.value) == [entry("Model.__init__", "sigma")]
    assert list(vars(made[0])) == ["v1", "v2", "w1", "w2"]


def test_init_reached_through_the_class_binds_explicitly(viro):
    model = object.__new__(viro.Model)
    assert viro.Model.__init__(model) is None
    assert model.w2 == []
