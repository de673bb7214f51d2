"""The cleaning service's rules on small histories with known answers: grid,
interpolation, gap limit, missing rows, dead-zone runs at DCount, constraint filter."""
import numpy as np
import pytest

from helpers import T0, at
from viro.cleaning.grid import interpolate
from viro.service import clean as cleaning, query
from viro.service.settings import Settings
from viro.history.store import HistoryStore

TIGHT = Settings(gap_periods=1, gap_floor=120)  # gap limit: a step, at least 120 s


@pytest.fixture
def store(tmp_path):
    made = HistoryStore(tmp_path / "history.sqlite")
    yield made
    made.close()


def fill(store, history):
    """history: {point: [(seconds after T0, value), ...]}"""
    with store.writer() as writer:
        for name, samples in history.items():
            writer.add(name, [T0 + t for t, _ in samples], [v for _, v in samples])


def run(store, points, periods, constraint="1==1", step=60, dcount=3, dead=(),
        settings=TIGHT):
    parameters = {
        "ItemsInfo": str([{"ItemName": p, "ClearDeadZone": "true" if p in dead else "false"}
                          for p in points]),
        "SamplingTimePeriods": str([{"StartingTime": at(a), "TerminalTime": at(b)}
                                    for a, b in periods]),
        "Constraint": constraint, "SamplingPeriod": str(step * 1000), "DCount": str(dcount)}
    request = query.parse(parameters)
    ids = store.point_ids(request.point_names)
    cleaned = cleaning.clean(request, lambda name, a, b: store.read(ids[name], a, b), settings)
    return cleaned.before, cleaned.after, [s.tolist() for s in cleaned.series]


def steady(values, every=60):
    return [(k * every, float(v)) for k, v in enumerate(values)]


@pytest.mark.parametrize("samples, period, step, before, expected", [
    # stored values at the grid instants are taken as they are
    (steady([1, 2, 3, 4, 5]), (0, 240), 60, 5, [1, 2, 3, 4, 5]),
    # the grid runs from the start to the end inclusive, every step
    (steady([1, 2, 3, 4, 5]), (0, 200), 60, 4, [1, 2, 3, 4]),
    # between stored neighbours: linear interpolation
    ([(0, 0.0), (120, 10.0)], (0, 120), 30, 5, [0, 2.5, 5, 7.5, 10]),
    ([(0, 4.0), (100, 2.0)], (25, 75), 25, 3, [3.5, 3.0, 2.5]),
    # no neighbour before the first stored value or after the last: missing
    ([(60, 1.0), (120, 2.0), (180, 3.0)], (0, 240), 60, 5, [1, 2, 3]),
    # neighbours further apart than the gap limit (120 s here): missing inside
    ([(0, 1.0), (60, 2.0), (300, 3.0), (360, 4.0)], (0, 360), 60, 7, [1, 2, 3, 4]),
    ([(0, 1.0), (121, 3.0)], (0, 120), 60, 3, [1]),
    # neighbours exactly the gap limit apart still interpolate
    ([(0, 1.0), (120, 3.0)], (0, 120), 60, 3, [1, 2, 3]),
])
def test_grid_and_interpolation(store, samples, period, step, before, expected):
    fill(store, {"A": samples})
    got_before, after, (series,) = run(store, ["A"], [period], step=step)
    assert (got_before, after) == (before, len(expected))
    assert series == pytest.approx(expected)


@pytest.mark.parametrize("step, limit", [(300, 3600), (600, 6000), (1, 3600)])
def test_default_gap_limit_is_ten_steps_or_an_hour(step, limit):
    assert Settings().gap_limit(step) == limit


def test_default_gap_limit_bridges_up_to_an_hour(store):
    fill(store, {"A": [(0, 0.0), (3600, 60.0), (3600 + 3601, 0.0)]})
    before, after, (series,) = run(store, ["A"], [(0, 7200)], step=300, settings=Settings())
    assert before == 25 and series == pytest.approx(list(range(0, 65, 5)))


def test_a_row_missing_in_any_point_is_dropped_for_all(store):
    fill(store, {"A": steady([1, 2, 3, 4, 5]),
                 "B": [(0, 10.0), (60, 20.0), (240, 50.0)]})
    before, after, series = run(store, ["A", "B"], [(0, 240)])
    assert (before, after) == (5, 3)
    assert series == [[1, 2, 5], [10, 20, 50]]


def test_periods_follow_one_another(store):
    fill(store, {"A": steady(range(10))})
    before, after, (series,) = run(store, ["A"], [(300, 480), (0, 120)])
    assert (before, after) == (7, 7) and series == [5, 6, 7, 8, 0, 1, 2]


@pytest.mark.parametrize("values, dead, dcount, expected", [
    # a run of DCount equal values goes, a shorter one stays
    ([1, 2, 2, 2, 3, 3, 4], True, 3, [1, 3, 3, 4]),
    ([1, 2, 2, 2, 3, 3, 4], True, 2, [1, 4]),
    ([1, 2, 2, 2, 2, 2, 4], True, 5, [1, 4]),
    ([1, 2, 2, 2, 2, 2, 4], True, 6, [1, 2, 2, 2, 2, 2, 4]),
    ([5, 5, 5, 5, 5, 5, 5], True, 7, []),
    # DCount 1: every row of the point is a run
    ([1, 2, 3], True, 1, []),
    # without the flag nothing goes
    ([1, 2, 2, 2, 3, 3, 4], False, 2, [1, 2, 2, 2, 3, 3, 4]),
])
def test_dead_zone_runs(store, values, dead, dcount, expected):
    fill(store, {"A": steady(values)})
    _, _, (series,) = run(store, ["A"], [(0, 60 * (len(values) - 1))], dcount=dcount,
                          dead=("A",) if dead else ())
    assert series == expected


def test_dead_zone_only_on_flagged_points(store):
    fill(store, {"A": steady([1, 2, 2, 2, 3]), "B": steady([7, 7, 7, 8, 9])})
    _, after, series = run(store, ["A", "B"], [(0, 240)], dead=("B",))
    assert after == 2 and series == [[2, 3], [8, 9]]


def test_dead_zone_runs_are_found_after_missing_rows_are_dropped(store):
    # A: 2, 2, (gap), 2 -- the missing row does not split the run of three
    fill(store, {"A": [(0, 1.0), (60, 2.0), (120, 2.0), (300, 2.0), (360, 3.0)]})
    before, after, (series,) = run(store, ["A"], [(0, 360)], dead=("A",))
    assert before == 7 and series == [1, 3]


def test_dead_zone_runs_are_found_before_the_constraint(store):
    # B is out of range in the middle of A's run: the run still counts in full
    fill(store, {"A": steady([1, 2, 2, 2, 3]), "B": steady([1, 1, 0, 1, 1])})
    _, _, series = run(store, ["A", "B"], [(0, 240)], constraint="[B] > 0", dead=("A",))
    assert series == [[1, 3], [1, 1]]


def test_dead_zone_runs_end_at_a_period_boundary(store):
    fill(store, {"A": steady([1, 2, 2, 2, 2, 3])})
    _, _, (series,) = run(store, ["A"], [(0, 120), (180, 300)], dead=("A",))
    assert series == [1, 2, 2, 2, 2, 3]
    _, _, (series,) = run(store, ["A"], [(0, 300)], dead=("A",))
    assert series == [1, 3]


def test_interpolated_stuck_stretch_is_a_run(store):
    # a transmitter stuck at 4.2 for ten minutes, read on a grid off its stored times
    fill(store, {"A": steady([1, 4.2, 4.2, 4.2, 4.2, 4.2, 4.2, 4.2, 4.2, 4.2, 4.2, 9])})
    _, _, (series,) = run(store, ["A"], [(30, 630)], step=60, dcount=5, dead=("A",),
                          settings=Settings())
    assert series == pytest.approx([2.6, 6.6])


@pytest.mark.parametrize("constraint, expected", [
    ("1==1", [1, 2, 3, 4, 5]),
    ("[A] > 2", [3, 4, 5]),
    ("1==1 and ([A] >= 2 and [A] <= 4)", [2, 3, 4]),
    ("[A] < 2 or [A] == 5", [1, 5]),
    ("not ([A] != 3)", [3]),
    ("[A] * 2 - 1 > [A] + 2", [4, 5]),
    ("[B] > 15", [2, 3, 4, 5]),             # B is read from the store, not answered
    ("[A] > 10", []),
])
def test_constraint_filters_rows(store, constraint, expected):
    fill(store, {"A": steady([1, 2, 3, 4, 5]), "B": steady([10, 20, 30, 40, 50])})
    before, after, series = run(store, ["A"], [(0, 240)], constraint=constraint)
    assert (before, after) == (5, len(expected)) and series == [expected]


def test_a_point_only_the_constraint_names_is_needed_on_every_kept_row(store):
    fill(store, {"A": steady([1, 2, 3, 4, 5]), "B": [(0, 1.0), (60, 1.0), (240, 1.0)]})
    _, _, series = run(store, ["A"], [(0, 240)], constraint="[B] > 0")
    assert series == [[1, 2, 5]]


def test_a_point_asked_twice_answers_twice(store):
    fill(store, {"A": steady([1, 2, 3])})
    _, _, series = run(store, ["A", "A"], [(0, 120)])
    assert series == [[1, 2, 3], [1, 2, 3]]


def test_the_grid_size_is_bounded(store):
    fill(store, {"A": steady([1, 2, 3])})
    with pytest.raises(query.BadRequest, match="limit of 100 values"):
        run(store, ["A"], [(0, 86400)], settings=Settings(max_cells=100))


def test_interpolation_leaves_constant_stretches_exactly_constant():
    stored = np.arange(0, 600, 60, dtype=float)
    values = np.full(len(stored), 0.1 + 0.2)
    out = interpolate(stored, values, np.arange(7, 500, 13, dtype=float), 60)
    assert (out == values[0]).all()
