"""Two faulty transmitters at once: the joint fixed point of a pair, which pairs a model
can tell apart, the pairs in the model file, and scoring that names both points of a
pair fault but no pair on healthy rows or on a real process change."""
import csv
import json
import types

import numpy as np
import pytest

from helpers import run_viro, trained_demo_model
from viro.history import demo, times
from viro.history.store import HistoryStore
from viro.monitoring import model, observations, pairs, score_csv, scoring, summary
from viro.monitoring.watch import rows as watch_rows


@pytest.fixture(scope="module")
def demo_model(tmp_path_factory):
    """(history, Model with 5 fold models' validation, training samples)."""
    folder = tmp_path_factory.mktemp("pairs")
    history, path, samples = trained_demo_model(folder, fold_count=5)
    return history, model.load_model(path), samples


def with_pair_fault(loaded, samples, first, second, size=3.0):
    """The last 600 training rows with biases of ``size`` times the 99 % fault limit on
    both points."""
    rows = samples[-600:].copy()
    rows[:, first] += size * loaded.validation.fault_99[first]
    rows[:, second] += size * loaded.validation.fault_99[second]
    return rows


def test_the_joint_fixed_point_is_the_networks_own_estimate_of_both_points(demo_model):
    _, loaded, samples = demo_model
    M = loaded.scale(samples[::50])
    n, p = M.shape
    first = np.arange(n) % p
    second = (first + 1 + np.arange(n) % (p - 1)) % p
    Z, output, _, settled = pairs.joint_fixed_points(loaded, M, first, second)
    rows = np.arange(n)
    assert settled.all()
    assert np.abs(output[rows, first] - Z[rows, first]).max() <= pairs.SETTLED
    assert np.abs(output[rows, second] - Z[rows, second]).max() <= pairs.SETTLED
    np.testing.assert_allclose(output, loaded.forward(Z), atol=1e-12)
    moved = np.zeros(M.shape, dtype=bool)
    moved[rows, first] = moved[rows, second] = True
    assert (Z[~moved] == M[~moved]).all()


def _directions(*rows):
    return np.array(rows, dtype=float)


@pytest.mark.parametrize("directions, groups, expected", [
    # three points: no pairs (one point would be left to check a pair by)
    (np.eye(3), [], []),
    # four independent directions: every pair
    (np.eye(4), [], [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)]),
    # 0 and 1 form an ambiguity group: their pair is a single fault of the group, and
    # a pair through one of them is told from no pair but the one through the other
    (_directions([1, 0, 0, 0], [0.99, 0.14, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]), [[0, 1]],
     [(0, 2), (0, 3), (1, 2), (1, 3), (2, 3)]),
    # 3's direction lies in the plane of 0 and 1: a fault on it looks like one on both,
    # and every pair through 3 and one of them like a pair of the others
    (_directions([1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0.7, 0.7, 0, 0.14]), [],
     [(0, 2), (1, 2), (2, 3)]),
])
def test_the_nameable_pairs_leave_out_those_no_method_can_tell_apart(directions, groups,
                                                                     expected):
    assert pairs.nameable(directions, groups) == expected


def test_the_validation_lists_the_nameable_pairs_with_limits_from_held_out_rows(demo_model):
    _, loaded, _ = demo_model
    listed = loaded.contents["validation"]["pairs"]
    assert listed and all(len(entry) == 3 and entry[2] > 0 for entry in listed)
    index = {name: k for k, name in enumerate(loaded.points)}
    assert all(index[a] < index[b] for a, b, _ in listed)
    known = loaded.validation.pairs
    assert len(known) == len(listed) and (known.first < known.second).all()


@pytest.mark.parametrize("listed, said", [
    ({"A": 1}, "is not a list of [point, point, limit]"),
    ([["QZ7_40MAG20CT362", "nowhere", 1.0]], "not two of its points"),
    ([["QZ7_40MAG20CT362", "QZ7_40MAG20CT362", 1.0]], "not two of its points"),
    ([["QZ7_40MAG20CT362", "QZ7_40MAG20CT312", -2.0]], "not a positive finite number"),
    ([["QZ7_40MAG20CT362", "QZ7_40MAG20CT312", "2"]], "not a positive finite number"),
    ([[["QZ7_40MAG20CT362"], "QZ7_40MAG20CT312", 2.0]], "not two of its points"),
])
def test_a_damaged_pairs_member_is_one_line_naming_it(demo_model, tmp_path, listed, said):
    _, loaded, _ = demo_model
    contents = json.loads(json.dumps(loaded.contents))
    contents["validation"]["pairs"] = listed
    path = tmp_path / "damaged.model.json"
    path.write_text(json.dumps(contents))
    with pytest.raises(model.ModelFileError) as raised:
        model.load_model(str(path))
    message = str(raised.value)
    assert "\n" not in message and "pairs" in message and said in message


@pytest.mark.parametrize("drop", ["the validation's pairs", "the validation"])
def test_a_model_file_without_pairs_names_none(demo_model, drop):
    _, loaded, samples = demo_model
    first, second = loaded.validation.pairs.first[0], loaded.validation.pairs.second[0]
    contents = json.loads(json.dumps(loaded.contents))
    if drop == "the validation":
        del contents["validation"]
    else:
        del contents["validation"]["pairs"]
    older = model.Model(contents)
    rows = with_pair_fault(loaded, samples, first, second)
    scores = scoring.score(older, rows, with_pairs=True)
    assert (scores.partner == -1).all()
    np.testing.assert_array_equal(scores.suspect, scoring.score(older, rows).suspect)


def test_a_fault_on_two_points_at_once_names_both(demo_model, tmp_path):
    _, loaded, samples = demo_model
    index = {name: k for k, name in enumerate(loaded.points)}
    first, second = index["QZ7_40MAG20CT362"], index["QZ7_40MAG20CT312"]
    rows = with_pair_fault(loaded, samples, first, second)
    alone = scoring.score(loaded, rows)
    scores = scoring.score(loaded, rows, with_pairs=True)
    both = (scores.suspect == first) & (scores.partner == second)
    assert both.mean() >= 0.9
    # without pairs no single point explains these rows
    assert (alone.suspect >= 0).mean() <= 0.05
    # the corrected values take both points back to within their limits of the truth
    truth = samples[-600:]
    for column, point in enumerate((first, second)):
        off = np.abs(scores.pair_corrected[both, column] - truth[both, point])
        assert np.median(off) <= loaded.validation.fault_95[point]
        np.testing.assert_array_equal(scores.corrected_of(point)[both],
                                      scores.pair_corrected[both, column])
    assert np.isnan(scores.corrected[both]).all() and np.isnan(scores.fault[both]).all()
    assert scores.named(second).sum() == both.sum() + (scores.suspect == second).sum()

    # the CSV shows the pair in the suspect's cell, the summary with each point
    observed = types.SimpleNamespace(times=np.arange(len(rows)) * 300 + 1609459200,
                                     source="rows")
    path = tmp_path / "scores.csv"
    score_csv.write(str(path), loaded, observed, scores)
    with open(path, newline="") as f:
        table = list(csv.DictReader(f))
    shown = {row["suspect"] for row, named in zip(table, both) if named}
    assert shown == {"QZ7_40MAG20CT362+QZ7_40MAG20CT312"}
    found = summary.summarise(loaded, observed, scores, 3)
    assert found["pair_rows"] == int((scores.partner >= 0).sum())
    for point, partner in ((first, "QZ7_40MAG20CT312"), (second, "QZ7_40MAG20CT362")):
        episodes = found["points"][point]["episodes"]
        assert sum(e["rows"] for e in episodes) == scores.named(point).sum()
        assert all(e["with"] == [partner] for e in episodes)
        longest = max(episodes, key=lambda e: e["rows"])
        assert abs(longest["fault"] - 3.0 * loaded.validation.fault_99[point]) \
            <= loaded.validation.fault_95[point]
    text = summary.text(found)
    assert "with QZ7_40MAG20CT312" in text and "name two faulty points at once" in text


def test_pairs_change_nothing_where_a_single_point_explains_or_nothing_is_off(demo_model):
    history, loaded, samples = demo_model
    index = {name: k for k, name in enumerate(loaded.points)}
    rows = samples[-600:].copy()
    rows[:, index["QZ7_40MAG20CT312"]] += 3 * loaded.validation.fault_99[
        index["QZ7_40MAG20CT312"]]
    for data in (rows, samples):
        alone, scores = scoring.score(loaded, data), scoring.score(loaded, data, with_pairs=True)
        assert (scores.partner == -1).all()
        np.testing.assert_array_equal(scores.suspect, alone.suspect)
        np.testing.assert_array_equal(scores.verdict, alone.verdict)


def test_the_demo_overload_is_blamed_on_no_pair(demo_model):
    history, loaded, _ = demo_model
    stretch = observations.from_history(loaded, history, *map(times.parse, demo.MONITORING))
    _, start, end = demo.PROCESS_CHANGE
    during = (stretch.times >= times.parse(start)) & (stretch.times <= times.parse(end))
    scores = scoring.score(loaded, stretch.values, stretch.scored, with_pairs=True)
    alone = scoring.score(loaded, stretch.values, stretch.scored)
    assert (scores.verdict[during] == scoring.PROCESS).mean() >= 0.9
    assert (scores.partner[during] == -1).all()
    assert (scores.suspect[during] >= 0).sum() <= (alone.suspect[during] >= 0).sum()


def test_the_watcher_opens_one_episode_for_a_pair_with_both_points(demo_model):
    _, loaded, samples = demo_model
    index = {name: k for k, name in enumerate(loaded.points)}
    first, second = index["QZ7_40MAG20CT362"], index["QZ7_40MAG20CT312"]
    scores = scoring.score(loaded, with_pair_fault(loaded, samples, first, second),
                           with_pairs=True)
    new = watch_rows.NewRows(
        points=list(loaded.points), groups=loaded.validation.groups,
        times=np.arange(600) * 300, scored=scores.scored, verdict=scores.verdict,
        suspect=scores.suspect, corrected=scores.corrected, faults=scores.fault,
        group=scores.group, values=scores.values, estimate=scores.estimate,
        residual=scores.residual, state=scores.state, partner=scores.partner)
    row = int(np.flatnonzero(scores.partner >= 0)[0])
    assert new.finding(row) == ("sensor", "QZ7_40MAG20CT362+QZ7_40MAG20CT312",
                                sorted(["QZ7_40MAG20CT362", "QZ7_40MAG20CT312"],
                                       key=loaded.points.index))
    assert new.fault(row) is None


def test_viro_score_and_report_with_pairs_show_a_pair_fault(demo_model, tmp_path):
    _, loaded, _ = demo_model
    first, last = "2021-04-20 00:00:00", "2021-04-22 00:00:00"
    faulty = ("QZ7_40MAG20CT362", "QZ7_40MAG20CT312")
    history = str(tmp_path / "history.sqlite")
    with HistoryStore(history) as store, store.writer() as writer:
        for name, (stamps, values) in demo.healthy_history(first, last, seed=7,
                                                             ambient=11.0).items():
            if name in faulty:
                j = loaded.points.index(name)
                later = stamps >= times.parse("2021-04-21 00:00:00")
                values = np.where(later, values + 3 * loaded.validation.fault_99[j], values)
            writer.add(name, stamps, values)
    out = tmp_path / "scores.csv"
    span = ("--history", history, "--from", first, "--to", last)
    done = run_viro("score", loaded.path, *span, "--pairs", "-o", out)
    assert done.returncode == 0, done.stderr
    with open(out, newline="") as f:
        table = list(csv.DictReader(f))
    shown = [row for row in table if "+" in row["suspect"]]
    assert len(shown) >= 0.8 * 288 and all(
        row["suspect"] == "+".join(faulty) and row["verdict"] == "sensor"
        and row["corrected"] == row["fault"] == "" for row in shown)
    assert "with QZ7_40MAG20CT312" in done.stdout
    plain = run_viro("score", loaded.path, *span, "-o", tmp_path / "plain.csv")
    assert plain.returncode == 0 and "+" not in (tmp_path / "plain.csv").read_text()
    report = run_viro("report", loaded.path, *span, "--pairs", "-o", tmp_path / "report")
    assert report.returncode == 0, report.stderr
    page = (tmp_path / "report" / "index.html").read_text()
    assert "QZ7_40MAG20CT362 with QZ7_40MAG20CT312" in page
    assert "QZ7_40MAG20CT312 with QZ7_40MAG20CT362" in page
