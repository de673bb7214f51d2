"""Fold models and the validation member: contiguous blocks, each fold model the
module's own training on the other blocks, limits from the rows a model did not train
on, the vote of suspects, and held-out healthy days that stay quiet."""
import copy
import json
import types

import numpy as np
import pytest

from helpers import run_python, trained_demo_model
from viro.history import demo, times
from viro.history.store import HistoryStore
from viro.monitoring import isolation, model, network, observations, scoring
from viro.monitoring.report import figures
from viro.training import folds, trainer

HELD_OUT = ("2021-04-20 00:00:00", "2021-05-04 00:00:00")


@pytest.mark.parametrize("rows, count, expected", [
    (10, 5, [(0, 2), (2, 4), (4, 6), (6, 8), (8, 10)]),
    (11, 3, [(0, 4), (4, 7), (7, 11)]),
    (5, 5, [(0, 1), (1, 2), (2, 3), (3, 4), (4, 5)]),
])
def test_the_samples_split_into_contiguous_blocks_of_nearly_equal_size(rows, count, expected):
    assert folds.blocks(rows, count) == expected


_FOLDS_ALONE = """
import copy
import json
import types
import numpy as np
from viro.training import folds, trainer
rng = np.random.default_rng(5)
latent = rng.uniform(-1, 1, size=(90, 1))
samples = np.hstack([30 + 5 * k * latent + rng.normal(scale=0.2, size=(90, 1))
                     for k in (1, 2, 3)])
beside = folds.Beside(3, seed=4)
beside(samples, [2, 1, 2], 400)
found = beside.join()
alone = [trainer.build(np.delete(samples, np.s_[a:b], axis=0), [2, 1, 2], 400, seed=4).text
         for a, b in beside.blocks]
print(json.dumps({"same": [f.text == a for f, a in zip(found, alone)],
                  "blocks": beside.blocks, "differ": len({f.text for f in found})}))
"""


def test_each_fold_model_is_the_modules_own_training_on_the_other_blocks():
    done = run_python(_FOLDS_ALONE)
    assert done.returncode == 0, done.stderr
    found = json.loads(done.stdout.splitlines()[-1])
    assert found["same"] == [True, True, True]
    assert found["blocks"] == [[0, 30], [30, 60], [60, 90]]
    assert found["differ"] == 3


@pytest.mark.parametrize("raw, rows, groups, expected", [
    # one noisy row does not flip the name
    ([2, 2, 2, 4, 2, 2], [0, 1, 2, 3, 4, 5], [], [2, 2, 2, 2, 2, 2]),
    # rows without a single suspect vote "none"; a tie goes to the row's own
    ([-1, -1, 3, 3, 3, 3], [0, 1, 2, 3, 4, 5], [], [-1, -1, -1, 3, 3, 3]),
    # members of an ambiguity group pool their votes; the group's most frequent member
    ([1, 2, 2, 3, 1, 2], [0, 1, 2, 3, 4, 5], [[1, 2]], [1, 2, 2, 2, 1, 2]),
    # a flagged row long after the one before starts a new count
    ([2, 2, 2, 4, 4], [0, 1, 2, 40, 41], [], [2, 2, 2, 4, 4]),
])
def test_the_suspect_of_a_row_is_the_vote_of_the_last_flagged_rows(raw, rows, groups,
                                                                   expected):
    voted = scoring.voted(np.array(raw), np.array(rows), groups, 5)
    assert voted.tolist() == expected


def test_the_vote_counts_only_the_last_twelve_flagged_rows():
    raw = np.array([1] * 20 + [3] * 7)
    voted = scoring.voted(raw, np.arange(len(raw)), [], 4)
    # row 25: 6 of its last 12 flagged rows say 3, a tie that goes to the row's own
    assert voted.tolist() == [1] * 25 + [3] * 2


@pytest.fixture(scope="module")
def validated(tmp_path_factory):
    """(history with a held-out healthy fortnight, Model with validation, samples)."""
    folder = tmp_path_factory.mktemp("validated")
    history, path, samples = trained_demo_model(folder, fold_count=5)
    with HistoryStore(history) as store, store.writer() as writer:
        for name, (stamps, values) in demo.healthy_history(*HELD_OUT, seed=7,
                                                             ambient=11.0).items():
            writer.add(name, stamps, values)
    return history, model.load_model(path), samples


def test_the_validation_member_holds_out_of_fold_figures(validated):
    _, loaded, samples = validated
    checked = loaded.validation
    assert checked.folds == 5 and checked.member["rows"] == len(samples)
    assert np.all((checked.r2 > 0.9) & (checked.r2 < 1))
    # rows a model did not train on are reconstructed worse than those it did
    assert np.all(checked.residual_95 > loaded.q95)
    assert np.all(checked.residual_99 > checked.residual_95)
    assert np.all(checked.fault_99 > checked.fault_95)
    assert checked.t2_limit > 0 and checked.bottleneck_covariance.shape == (2, 2)
    # the member leaves the rest of the file as it was
    contents = json.load(open(loaded.path))
    assert set(contents) - {"validation"} == {"format", "version", "points", "request",
                                              "seed", "sampling_period_seconds", "package",
                                              "training_curve", "document", "trained"}


def test_healthy_held_out_days_stay_quiet_with_limits_from_held_out_rows(validated):
    history, loaded, _ = validated
    data = observations.from_history(loaded, history, *map(times.parse, HELD_OUT))
    scores = scoring.score(loaded, data.values, data.scored)
    flagged = (scores.verdict[data.scored] >= scoring.SENSOR).mean()
    alarm = (scores.state[data.scored] == scoring.ALARM).any(axis=1).mean()
    assert flagged <= 0.01 and alarm <= 0.005, (flagged, alarm)
    # the same rows by the module's own lines (the model without its validation)
    plain = model.Model({k: v for k, v in loaded.contents.items() if k != "validation"})
    before = scoring.score(plain, data.values, data.scored)
    assert (before.verdict[data.scored] >= scoring.SENSOR).mean() > 5 * max(flagged, 0.001)


def test_a_row_with_a_value_that_is_not_finite_is_not_scored(validated):
    _, loaded, samples = validated
    rows = samples[:10].copy()
    rows[3, 1] = np.inf
    scores = scoring.score(loaded, rows)
    assert scores.scored.tolist() == [True] * 3 + [False] + [True] * 6
    assert (scores.state[3] == scoring.NOT_SCORED).all()


def _small_model(samples, points):
    """(request, outcome, validation member) of a [4, 2, 4] model of ``points`` (four
    names, comma-separated) trained on ``samples`` with 3 fold models, seed 1."""
    request = {"Train_Data": {"points": points, "interval": 60000}, "conditon": "",
               "layer": [4, 2, 4]}
    beside = folds.Beside(3, seed=1)
    beside(samples, [4, 2, 4], 3000)
    outcome = trainer.build(samples, [4, 2, 4], 3000, seed=1)
    return request, outcome, beside.validation(request, outcome)


@pytest.fixture(scope="module")
def two_of_a_kind():
    """A model of four points of two causes u and v: A and A2 both read u, B = 2u + v and
    C = v - u, so that u is known three ways but B and C are the only readings of v."""
    rng = np.random.default_rng(3)
    t = np.arange(1500)
    u = np.sin(2 * np.pi * t / 300) + 0.3 * rng.normal(size=len(t)).cumsum() / np.sqrt(len(t))
    v = np.cos(2 * np.pi * t / 170)
    samples = np.column_stack([10 + u, 10 + u, 20 + 2 * u + v, 5 + v - u]) \
        + rng.normal(scale=0.02, size=(len(t), 4))
    request, outcome, member = _small_model(samples, "A,A2,B,C")
    return model.Model(model.contents(request, outcome, validation=member)), samples


def test_points_whose_faults_look_alike_are_reported_as_their_group(two_of_a_kind):
    loaded, samples = two_of_a_kind
    # a fault on B or on C moves the network the same way (v is read only by them)
    assert loaded.contents["validation"]["groups"] == [["B", "C"]]
    limits = loaded.validation.fault_95
    for faulty, named, group in ((2, {2, 3}, 0), (3, {2, 3}, 0), (0, {0}, -1)):
        rows = samples[:300].copy()
        rows[:, faulty] += 10 * limits[faulty]
        scores = scoring.score(loaded, rows)
        sensor = scores.verdict == scoring.SENSOR
        assert sensor.mean() >= 0.85, faulty  # the first rows wait for the persistence
        assert set(np.unique(scores.suspect[sensor])) <= named, faulty
        assert (scores.group[sensor] == group).all(), faulty


@pytest.mark.parametrize("validated_model, beyond, named", [
    # another point a little outside the training range (within its 95 % fault limit):
    # new days a little off the training days, the faulty point is still named
    (True, 0.5, True),
    # outside by more than that: the model knows nothing there
    (True, 2.0, False),
    # an older model file keeps the training range exactly
    (False, 0.5, False),
])
def test_a_point_just_outside_the_training_range_does_not_hide_a_fault(
        two_of_a_kind, validated_model, beyond, named):
    loaded, samples = two_of_a_kind
    limits = loaded.validation.fault_95
    if not validated_model:
        loaded = model.Model({k: v for k, v in loaded.contents.items() if k != "validation"})
    # rows whose C lies in a band half its fault limit wide, and A off on them
    top = np.median(samples[:, 3])
    rows = samples[(samples[:, 3] > top - 0.5 * limits[3]) & (samples[:, 3] <= top)].copy()
    assert len(rows) >= 20
    rows[:, 0] += 10 * limits[0]
    narrowed = copy.copy(loaded)          # C's training range ends below the band
    narrowed.train_max = loaded.train_max.copy()
    narrowed.train_max[3] = top - beyond * limits[3]
    found = isolation.isolate(narrowed, rows)
    reference = isolation.isolate(loaded, rows).suspect
    assert (reference == 0).mean() >= 0.75
    if named:
        assert found.suspect.tolist() == reference.tolist()
    else:
        assert (found.suspect == -1).all() and found.process.all()


def _two_causes(seed, rows=1500):
    """Rows of four points of two causes: A, A2 and B read u, D alone reads w."""
    rng = np.random.default_rng(seed)
    t = np.arange(rows)
    u = np.sin(2 * np.pi * t / 300)
    w = np.cos(2 * np.pi * t / 170) + 0.5 * np.sin(2 * np.pi * t / 47)
    return np.column_stack([10 + u, 10 + u, 20 + 2 * u, 5 + w]) \
        + rng.normal(scale=0.02, size=(len(t), 4))


@pytest.fixture(scope="module")
def passed_through():
    """(validation member, model with it, samples): the bottleneck carries w, and the
    network passes D straight through."""
    samples = _two_causes(8)
    request, outcome, member = _small_model(samples, "A,A2,B,D")
    return member, model.Model(model.contents(request, outcome, validation=member)), samples


def test_a_point_the_network_passes_straight_through_is_told_by_name(passed_through):
    member, _, _ = passed_through
    redundancy = dict(zip("A A2 B D".split(), member["redundancy"]))
    assert redundancy["D"] < folds.MIN_REDUNDANCY < min(redundancy["A"], redundancy["A2"],
                                                        redundancy["B"]), redundancy
    assert member["r2"][3] > 0.9  # well reconstructed: r2 alone would not tell
    lines = folds.weak_points(member, ["A", "A2", "B", "D"])
    assert len(lines) == 1 and lines[0].startswith("D: the network passes it almost "
                                                   "straight through"), lines


@pytest.mark.parametrize("r2, redundancy, told", [
    ([0.9, 0.2], [0.5, 0.5], ["B: validation r2 0.200"]),
    ([0.9, 0.9], [0.5, 0.02], ["B: the network passes it"]),
    # one line a point: a point under both is told its r2
    ([0.9, 0.2], [0.5, 0.02], ["B: validation r2 0.200"]),
    # a member written before redundancy was kept: r2 alone
    ([0.9, 0.9], None, []),
])
def test_weak_points_are_one_line_each(r2, redundancy, told):
    member = {"r2": r2}
    if redundancy is not None:
        member["redundancy"] = redundancy
    lines = folds.weak_points(member, ["A", "B"])
    assert len(lines) == len(told)
    assert all(line.startswith(start) for line, start in zip(lines, told)), lines


def test_an_ill_conditioned_fault_estimate_counts_only_with_its_residual_over_its_limit(
        passed_through):
    member, loaded, samples = passed_through
    checked = loaded.validation
    assert np.allclose(checked.conditioning, checked.residual_95 / checked.fault_95)
    before = model.Model(dict(loaded.contents, validation={
        k: v for k, v in member.items() if k != "conditioning"}))   # an older file
    healthy = _two_causes(10, rows=3000)   # new days of the same process
    old, new = scoring.score(before, healthy), scoring.score(loaded, healthy)
    # the older rule holds D in warn on a few healthy rows: its fault estimate is over
    # its limit there, but its residual is well inside its own, and the row's local
    # redundancy is under D's conditioning: a residual divided by a slope near zero
    warned = old.state[:, 3] >= scoring.WARN
    assert warned.sum() >= 3 and (old.state[:, :3] == scoring.OK).all()
    _, _, _, _, local = network.fault_estimates(loaded, healthy[warned],
                                                with_redundancy=True)
    assert (np.abs(old.residual[warned, 3]) < checked.residual_95[3]).all()
    assert (np.abs(local[:, 3]) < checked.conditioning[3]).all()
    assert (np.abs(old.faults[warned, 3]) > checked.fault_95[3]).all()
    assert (new.state == scoring.OK).all() and (new.verdict == scoring.NORMAL).all()
    # the report draws those estimates apart from the judged ones, and says so
    assert not new.trusted[warned, 3].any() and old.trusted is None
    series = figures.point_series(loaded, types.SimpleNamespace(
        times=60 * np.arange(len(healthy))), new, 3, [])
    assert np.array_equal(np.isnan(series.residual), ~new.trusted[:, 3])
    assert np.array_equal(series.untrusted[~new.trusted[:, 3]],
                          new.faults[~new.trusted[:, 3], 3])
    assert figures.point(series).startswith(b"\x89PNG")
    # a fault on D still shows: its residual then leaves its band as well
    for size, detected in ((4, 0.55), (8, 0.99)):
        faulty = healthy.copy()
        faulty[:, 3] += size * samples[:, 3].std()
        old, new = scoring.score(before, faulty), scoring.score(loaded, faulty)
        assert (new.suspect == 3).mean() >= detected, size
        assert abs((new.verdict == scoring.SENSOR).mean()
                   - (old.verdict == scoring.SENSOR).mean()) <= 0.01, size


def _curved(seed, rows=1500):
    """Rows of four points of two causes, B the square of A's: a point moved to its
    fixed point carries the model's error in it to the others' estimates."""
    rng = np.random.default_rng(seed)
    t = np.arange(rows)
    u = np.sin(2 * np.pi * t / 300) + 0.3 * np.sin(2 * np.pi * t / 71)
    w = np.cos(2 * np.pi * t / 170)
    X = np.column_stack([10 + u, 10 + u ** 2, 20 + 2 * u + w, 5 + w])
    return X + rng.normal(scale=0.05, size=X.shape)


@pytest.fixture(scope="module")
def curved():
    """(model with its validation, the same model as a file without ``left_99``)."""
    request, outcome, member = _small_model(_curved(8), "A,B,C,D")
    older = {k: v for k, v in member.items() if k != "left_99"}
    return (model.Model(model.contents(request, outcome, validation=member)),
            model.Model(model.contents(request, outcome, validation=older)))


def test_a_large_fault_is_judged_by_what_replacing_it_leaves_on_out_of_fold_rows(curved):
    loaded, older = curved
    limit = loaded.validation.left_99
    assert limit.shape == (4, 4) and np.all(np.diag(limit) == 0)
    healthy = _curved(10, rows=3000)       # new days of the same process
    # replacing a point leaves the others inside those limits on nearly every new row,
    # and further off than their own residual limits allow on some of them
    Z, E, _ = isolation.replaced(loaded, healthy)
    left = np.abs(Z - E)[:, ~np.eye(4, dtype=bool)]
    inside = (left <= limit[~np.eye(4, dtype=bool)]).mean(axis=0)
    assert inside.mean() >= 0.98 and inside.min() >= 0.9, inside
    assert (left > np.tile(loaded.validation.residual_99, (4, 1))[~np.eye(4, dtype=bool)]
            ).any(axis=1).mean() >= 0.01
    for j in (2, 3):
        faulty = healthy.copy()
        faulty[:, j] += 10 * loaded.validation.fault_95[j]
        found, before = isolation.isolate(loaded, faulty), isolation.isolate(older, faulty)
        assert (found.suspect == j).mean() >= 0.94, j
        assert (found.suspect == j).mean() >= (before.suspect == j).mean() + 0.08, j
        assert set(np.unique(found.suspect)) <= {j, -1}, j
