"""The onset rule: a fault estimate that rises at the very rows where the other points
step together is a process change, not the suspect's fault; one that rises while they
go on as before names the suspect. Through the real scoring path (a small model with
fold models, written and read as a model file) and the watcher, which scores in pieces.
And the isolation's judgement of a large fault's residuals left by their 99 % limits.
"""
import os

import numpy as np
import pytest

import csv

from helpers import feed, run_viro
from viro.history import times
from viro.monitoring import isolation, model, onset, scoring
from viro.monitoring.watch import rows as watch_rows
from viro.monitoring.watch.cycle import Watcher
from viro.training import folds, trainer

POINTS = ("FLOW", "PRESSURE", "CURRENT", "TEMPERATURE")
LAYER, EPOCHS, STEP_SECONDS = [6, 2, 6], 4000, 300
PRESSURE = POINTS.index("PRESSURE")
START = 1_600_000_200  # a multiple of the 5-minute step


def plant(rows, rng, steps=(), swing=0.15, drops=()):
    """Rows of a pump whose speed wanders smoothly (by ``swing`` over a day of rows); at
    each row of ``steps`` it rises by 0.06 for good (a step in flow, pressure, current
    and temperature), at each row of ``drops`` it falls by as much."""
    t = np.arange(rows)
    speed = 0.8 + swing * np.sin(2 * np.pi * t / 288) + 0.03 * np.sin(2 * np.pi * t / 61)
    for row in steps:
        speed[row:] += 0.06
    for row in drops:
        speed[row:] -= 0.06
    X = np.column_stack([100 * speed, 6 * speed ** 2, 8 + 25 * speed ** 3, 30 + 20 * speed])
    return X + rng.normal(size=X.shape) * np.array([0.4, 0.02, 0.15, 0.1])


@pytest.fixture(scope="module")
def pump(tmp_path_factory):
    """(model file path, Model) of the plant, with the validation of 3 fold models."""
    samples = plant(2016, np.random.default_rng(5))
    beside = folds.Beside(3, 0)
    beside(samples, LAYER, EPOCHS)
    outcome = trainer.build(samples, LAYER, EPOCHS, seed=0)
    request = {"Train_Data": {"points": ",".join(POINTS), "interval": STEP_SECONDS * 1000},
               "conditon": "[FLOW]>0", "layer": LAYER}
    path = str(tmp_path_factory.mktemp("onset") / "pump.model.json")
    model.write(path, request, outcome, validation=beside.validation(request, outcome))
    return path, model.load_model(path)


ONSET, ROWS = 150, 440  # the rows scored: the speeds inside those of the training


AGAIN = ONSET + 120  # the row the speed falls back at, for the onset rule's release


def faulty(loaded, moved, drift=False, falls=False):
    """Healthy rows with a bias on the pressure from ONSET on (or a drift growing to it
    over 100 rows), the speed stepping up at that very row when ``moved`` (and falling
    back at AGAIN when ``falls``)."""
    X = plant(ROWS, np.random.default_rng(9), steps=(ONSET,) if moved else (), swing=0.08,
              drops=(AGAIN,) if falls else ())
    size = 4 * loaded.validation.fault_99[PRESSURE]
    X[ONSET:, PRESSURE] += np.minimum(np.arange(ROWS - ONSET) / 100, 1) * size if drift \
        else size
    return X


def without_onset(loaded):
    contents = dict(loaded.contents)
    contents["validation"] = {k: v for k, v in contents["validation"].items() if k != "onset"}
    return model.Model(contents)


@pytest.mark.parametrize("moved, drift, named", [
    (False, False, True),   # a step in one point: its sensor
    (True, False, False),   # a step in several points at once: the process
    (False, True, True),    # a drift, no step: its sensor once it is over its limit
])
def test_a_fault_starting_as_the_others_step_together_is_a_process_change(pump, moved,
                                                                         drift, named):
    _, loaded = pump
    assert loaded.validation.onset is not None
    X = faulty(loaded, moved, drift)
    scores = scoring.score(loaded, X)
    # a drift is seen once it has grown past its limit
    after = slice(ONSET + 50 if drift else ONSET, ROWS)
    flagged = scores.verdict[after] >= scoring.SENSOR
    assert flagged.mean() > 0.9
    assert not (scores.verdict[:ONSET] >= scoring.SENSOR).any()
    on_pressure = (scores.suspect[after] == PRESSURE).mean()
    if named:
        assert on_pressure > 0.9
    else:
        assert on_pressure < 0.05
        assert (scores.verdict[after][flagged] == scoring.PROCESS).mean() > 0.95
    # each row alone is the same either way: without the rule (a model file written
    # before it) the pressure is named on both
    older = scoring.score(without_onset(loaded), X)
    assert (older.suspect[after] == PRESSURE).mean() > 0.9
    # but where its run began at the others' step, the pressure's state holds after
    # twice the 3 rows of persistence
    waiting = np.zeros(X.shape, dtype=bool)
    if moved:
        waiting[ONSET + 2:ONSET + 5, PRESSURE] = True
        assert (older.state[waiting] == scoring.ALARM).all()
        assert (scores.state[waiting] == scoring.OK).all()
        assert scores.verdict[ONSET + 5] == scoring.PROCESS
    np.testing.assert_array_equal(older.state[~waiting], scores.state[~waiting])


@pytest.mark.parametrize("change, named", [
    ("bias", True),       # a transmitter's fault stays put when the speed falls again
    ("process", False),   # a process change's trace on the pressure moves with the speed
])
def test_a_fault_begun_at_a_step_is_its_sensor_s_once_the_others_step_again_and_it_stays(
        pump, change, named):
    _, loaded = pump
    if change == "bias":
        X = faulty(loaded, moved=True, falls=True)
    else:  # the pressure 30 % higher at every speed from the onset on
        X = plant(ROWS, np.random.default_rng(9), steps=(ONSET,), swing=0.08, drops=(AGAIN,))
        X[ONSET:, PRESSURE] *= 1.3
    scores = scoring.score(loaded, X)
    assert (scores.verdict[ONSET + 5:AGAIN] == scoring.PROCESS).all()
    later = (scores.suspect[AGAIN + 2 * onset.ROWS + scoring.VOTE:] == PRESSURE).mean()
    assert later > 0.95 if named else later < 0.05


def test_a_step_across_a_gap_in_the_rows_is_not_judged_and_the_state_holds_as_usual(pump):
    _, loaded = pump
    X = faulty(loaded, moved=True)
    for gap, held_from in ((None, ONSET + 5), (ONSET - 2, ONSET + 2)):
        scored = np.ones(len(X), dtype=bool)
        if gap is not None:
            scored[gap] = False   # a row of the window before the step not scored
        state = scoring.score(loaded, X, scored).state[:, PRESSURE]
        assert (state[ONSET:held_from] == scoring.OK).all(), gap
        assert (state[held_from:held_from + 20] == scoring.ALARM).all(), gap


def with_validation(loaded, **changed):
    contents = dict(loaded.contents)
    contents["validation"] = dict(contents["validation"], **changed)
    return model.Model(contents)


def test_a_large_fault_has_the_residuals_left_judged_by_their_99_percent_limits(pump):
    _, loaded = pump
    checked = loaded.validation
    X = plant(ROWS, np.random.default_rng(9), swing=0.08)
    # 95 % limits no row meets: only a candidate judged by the 99 % ones can explain
    strict = with_validation(loaded, residual_95=(checked.residual_95 / 100).tolist())
    for j, name in enumerate(POINTS):
        for size, named in ((4 * isolation.LARGE, True), (0.8 * isolation.LARGE, False)):
            faulty = X.copy()
            faulty[:, j] += size * checked.fault_99[j]
            on_j = (isolation.isolate(strict, faulty).suspect == j).mean()
            assert on_j > 0.9 if named else on_j < 0.05, (name, size)
            # with the model's own limits both are named
            assert (isolation.isolate(loaded, faulty).suspect == j).mean() > 0.9, name


def test_the_onset_limits_hold_one_position_in_a_hundred_of_the_training_rows(pump):
    _, loaded = pump
    rule = loaded.validation.onset
    samples = plant(2016, np.random.default_rng(5))
    t0 = np.arange(onset.ROWS, len(samples) - onset.ROWS)
    moves = onset._moves(samples, t0, np.full(len(t0), onset.ROWS), rule.floor) ** 2
    for j in range(len(POINTS)):
        beyond = np.delete(moves, j, axis=1).sum(axis=1) > rule.limit[j, -1]
        assert 0.002 < beyond.mean() < 0.02, POINTS[j]
    # a step of the speed is far beyond them
    stepped = plant(40, np.random.default_rng(3), steps=(20,))
    at = onset._moves(stepped, np.array([20]), np.array([onset.ROWS]), rule.floor) ** 2
    assert np.delete(at[0], PRESSURE).sum() > 3 * rule.limit[PRESSURE, -1]


@pytest.mark.parametrize("released", [False, True])
def test_the_watcher_fed_in_pieces_gives_the_verdicts_of_viro_score(pump, tmp_path,
                                                                   monkeypatch, released):
    path, loaded = pump
    # released: the speed falls back later, the bias stays, named from then on
    X = faulty(loaded, moved=True, falls=released)
    stamps = START + STEP_SECONDS * np.arange(len(X))
    history = {name: (stamps, X[:, j]) for j, name in enumerate(POINTS)}
    store = str(tmp_path / "history.sqlite")
    seen = []
    score_new = watch_rows.score_new

    def kept(*args):
        new = score_new(*args)
        if new is not None:
            seen.append(new)
        return new

    monkeypatch.setattr(watch_rows, "score_new", kept)
    # the first pieces end before the onset, on it and a row after it; the last ones
    # start further after it than the vote alone reaches back
    cuts = [START + STEP_SECONDS * row for row in (100, ONSET, ONSET + 2, ONSET + 7, 190,
                                                   271, 274, 281, 330, 390, len(X))]
    feed(store, history, START, cuts[0])
    watching = Watcher(store, {"pump": loaded}, start=START, out=open(os.devnull, "w"),
                       err=open(os.devnull, "w"))
    watching.cycle()
    for first, last in zip(cuts, cuts[1:]):
        feed(store, history, first, last)
        watching.cycle()
    watching.close()
    got_times = np.concatenate([piece.times for piece in seen])
    got_verdict = np.concatenate([piece.verdict for piece in seen])
    got_suspect = np.concatenate([piece.suspect for piece in seen])
    assert len(seen) >= 5
    assert np.all(np.diff(got_times) == STEP_SECONDS)

    out = str(tmp_path / "once.csv")
    done = run_viro("score", path, "--history", store, "--from", times.format(START),
                    "--to", times.format(int(got_times[-1])), "-o", out)
    assert done.returncode == 0, done.stderr
    with open(out, newline="") as f:
        table = list(csv.DictReader(f))
    assert [times.parse(row["time"]) for row in table] == got_times.tolist()
    assert [row["verdict"] for row in table] == [scoring.VERDICTS[v] for v in got_verdict]
    assert [row["suspect"] for row in table] == [
        POINTS[k] if k >= 0 else "" for k in got_suspect]
    if released:
        assert (got_verdict[ONSET + 5:AGAIN] == scoring.PROCESS).all()
        assert (got_suspect[ONSET + 140:] == PRESSURE).mean() > 0.95
    else:
        assert (got_verdict[ONSET:] == scoring.PROCESS).mean() > 0.9
