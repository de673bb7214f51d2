"""Scoring with a trained model: persistence of states, isolation of a single faulty
sensor from a process change, the demo's documented faults found at their times, and
`viro score` (the CSV, the summary, a CSV-imported history, every bad input)."""
import csv
import json
import os

import numpy as np
import pytest

from helpers import run_viro, trained_demo_model
from viro.history import demo
from viro.monitoring import isolation, model, observations, score_csv, scoring
from viro.history import times
from viro.history.store import HistoryStore


@pytest.fixture(scope="module", params=[0, 5], ids=["QCUL lines", "5 folds"])
def demo_model(tmp_path_factory, request):
    """(history path, model path, Model, healthy training samples) of the sample request
    trained on the demo history: without fold models (an older file, alarms by the
    module's QCUL lines) and with the validation of 5 fold models."""
    history, path, samples = trained_demo_model(tmp_path_factory.mktemp("scoring"),
                                                fold_count=request.param)
    return history, path, model.load_model(path), samples


def monitoring(demo_model):
    history, _, loaded, _ = demo_model
    return observations.from_history(loaded, history, *map(times.parse, demo.MONITORING))


@pytest.mark.parametrize("levels, persistence, expected", [
    # a spike of one or two rows does not hold; three rows do, from the third on
    ([0, 2, 0, 2, 2, 0, 2, 2, 2, 2, 0], 3, [0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 0]),
    # warn then alarm: the state is the lowest level of the last K rows
    ([1, 1, 2, 2, 2, 1, 0], 3, [0, 0, 1, 1, 2, 1, 0]),
    # a row not scored (-1) breaks the run and is itself not scored
    ([2, 2, -1, 2, 2, 2], 2, [0, 2, -1, 0, 2, 2]),
    ([2, 0, 1], 1, [2, 0, 1]),
    ([2, 2], 3, [0, 0]),
])
def test_a_state_holds_only_after_k_consecutive_scored_rows(levels, persistence, expected):
    level = np.array(levels, dtype=np.int8)[:, None]
    scored = level[:, 0] >= 0
    held = scoring.persistent(np.maximum(level, 0), scored, persistence)
    assert held[:, 0].tolist() == expected


def test_a_bias_on_any_one_point_is_isolated_to_that_point(demo_model):
    _, _, loaded, samples = demo_model
    spread = (samples - loaded.reconstruct(samples)).std(axis=0)
    for j, name in enumerate(loaded.points):
        faulty = samples.copy()
        faulty[:, j] += 8 * spread[j]
        found = isolation.isolate(loaded, faulty)
        named = found.suspect >= 0
        assert (found.suspect == j).mean() >= 0.75, name
        # vibration and current both follow the load: a few rows are taken for each other
        assert (named & (found.suspect != j)).mean() <= 0.15, name
        right = found.suspect == j
        # the corrected value is the network's estimate of the true value
        assert np.median(np.abs(found.corrected[right] - samples[right, j])) \
            <= loaded.q95[j], name


def test_a_row_outside_the_training_envelope_is_a_process_change(demo_model):
    _, _, loaded, samples = demo_model
    rows = samples[:200].copy()
    current = loaded.points.index(demo.CURRENT)
    bearing = loaded.points.index(demo.BEARING)
    rows[:, bearing] += 20.0                            # a gross bearing fault ...
    hot = rows.copy()
    hot[:, current] = loaded.train_max[current] + 15.0  # ... with the load off the map
    assert (isolation.isolate(loaded, rows).suspect == bearing).mean() >= 0.9
    found = isolation.isolate(loaded, hot)
    assert found.process.all() and (found.suspect == -1).all()
    # the faulty transmitter itself may read outside its range
    wild = samples[:200].copy()
    wild[:, bearing] = loaded.train_max[bearing] + 30.0
    assert (isolation.isolate(loaded, wild).suspect == bearing).mean() >= 0.9


def _two_state_model():
    """A hand-made network of a plant that is either off (A = B = 1.8) or on (8.2),
    its training range 1 .. 9: both outputs step with 2 A + B. Away from a row's own
    state the step saturates, so a value of A far over the off state's range has the
    on state's level as a fixed point too, which B does not agree with."""
    k, a = 5.0, 0.811
    info = {"v1": [[2 * k, -2 * k], [k, -k]], "w1": [[1.0], [-1.0]], "v2": [[k, -k]],
            "w2": [[a, a], [-a, -a]], "QCUL_95_line": [0.4, 0.4], "QCUL_99_line": [0.6, 0.6],
            "Train_X_min": [1.0, 1.0], "Train_X_max": [9.0, 9.0], "mindata": [1.0, 1.0],
            "maxdata": [9.0, 9.0]}
    return model.Model({"points": ["A", "B"], "document": json.dumps({"Model_info": info}),
                        "request": {"Train_Data": {"points": "A,B", "interval": 60000},
                                    "conditon": ""},
                        "seed": 0, "sampling_period_seconds": 60.0,
                        "training_curve": {"epochs": [], "spe": []}})


@pytest.mark.parametrize("state, reading", [(1.8, 10.6), (8.2, -0.6)])
def test_of_several_fixed_points_isolation_takes_the_one_the_others_agree_with(state,
                                                                                reading):
    loaded = _two_state_model()
    healthy = np.array([[state, state]])
    assert np.allclose(loaded.reconstruct(healthy), healthy, atol=0.1)
    found = isolation.isolate(loaded, np.array([[reading, state]]))
    assert found.suspect.tolist() == [0]
    assert abs(found.corrected[0] - state) < 0.1


def _rows_within(data, first, last):
    return (data.times >= times.parse(first)) & (data.times <= times.parse(last))


def test_the_demo_faults_are_named_at_their_times_and_the_overload_is_a_process_change(
        demo_model):
    _, _, loaded, _ = demo_model
    data = monitoring(demo_model)
    scores = scoring.score(loaded, data.values, data.scored)
    for kind, name, first, last in demo.FAULTS:
        during = _rows_within(data, first, last) & data.scored
        j = loaded.points.index(name)
        suspects = scores.suspect[during]
        # a drift shows once it has grown, extra noise on some rows only
        assert (suspects == j).mean() >= {"bias": 0.8, "drift": 0.3, "stuck": 0.5,
                                          "noise": 0.15}[kind], kind
        assert (suspects[suspects >= 0] == j).mean() >= 0.75, kind
    _, first, last = demo.PROCESS_CHANGE
    overload = _rows_within(data, first, last) & data.scored
    assert (scores.verdict[overload] == scoring.PROCESS).mean() >= 0.8
    assert (scores.verdict[overload] == scoring.SENSOR).mean() <= 0.1
    # the first healthy days: no sensor named on more than a few rows
    healthy = data.scored & (data.times < times.parse(demo.FAULTS[0][2]))
    assert (scores.verdict[healthy] == scoring.SENSOR).mean() <= 0.03


def test_rows_with_a_missing_value_or_a_false_condition_are_not_scored(demo_model):
    _, _, loaded, _ = demo_model
    data = monitoring(demo_model)
    assert not data.condition.all() and not data.complete.all()  # the demo has both
    scores = scoring.score(loaded, data.values, data.scored)
    off = ~data.scored
    assert (scores.verdict[off] == scoring.VERDICT_NOT_SCORED).all()
    assert (scores.state[off] == scoring.NOT_SCORED).all()
    assert np.isnan(scores.estimate[off]).all()
    current = data.values[:, loaded.points.index(demo.CURRENT)]
    assert (data.condition == (current > 20)).all()


def test_viro_score_writes_the_table_and_prints_the_summary(demo_model, tmp_path):
    history, path, loaded, _ = demo_model
    out = tmp_path / "scores.csv"
    done = run_viro("score", path, "--history", history, "--from", demo.MONITORING[0],
                    "--to", demo.MONITORING[1], "-o", str(out))
    assert done.returncode == 0, done.stderr
    with open(out, newline="") as f:
        rows = list(csv.reader(f))
    header = rows[0]
    expected = ["time"]
    for name in loaded.points:
        expected += [name, name + ":estimate", name + ":residual", name + ":state"]
    assert header == expected + ["verdict", "suspect", "group", "corrected", "fault"]
    body = rows[1:]
    assert len(body) == 14 * 24 * 12 + 1
    assert body[0][0] == demo.MONITORING[0]
    column = {name: k for k, name in enumerate(header)}
    verdicts = {row[column["verdict"]] for row in body}
    assert verdicts == {"normal", "sensor", "process", "not scored"}
    for row in body:
        for name in loaded.points:
            state = row[column[name + ":state"]]
            assert state in ("ok", "warn", "alarm", "-")
            if state != "-":
                measured, estimate, residual = (float(row[column[name + suffix]])
                                                for suffix in ("", ":estimate", ":residual"))
                assert abs(measured - estimate - residual) < 2e-6
        if row[column["verdict"]] == "sensor":
            suspect = row[column["suspect"]]
            assert suspect in loaded.points
            measured, corrected, fault = (float(row[column[name]])
                                          for name in (suspect, "corrected", "fault"))
            assert abs(measured - corrected - fault) < 2e-6
            group = row[column["group"]]
            assert group == "" or suspect in group.split("|")
        else:
            assert row[column["suspect"]] == row[column["corrected"]] == ""
            assert row[column["group"]] == row[column["fault"]] == ""
    # the summary names each faulty point with an episode inside its fault
    text = done.stdout
    for kind, name, first, last in demo.FAULTS:
        line = [ln for ln in text.splitlines() if ln.strip().startswith(name)][0]
        assert "%" in line and " .. " in line, line
    assert "process change / outside the training envelope:" in text

    as_json = run_viro("score", path, "--history", history, "--from",
                       demo.MONITORING[0], "--to", demo.MONITORING[1], "-o",
                       str(tmp_path / "again.csv"), "--json")
    summary = json.loads(as_json.stdout)
    assert (tmp_path / "again.csv").read_bytes() == out.read_bytes()
    bias_kind, bias_point, bias_first, bias_last = demo.FAULTS[0]
    point = [p for p in summary["points"] if p["point"] == bias_point][0]
    longest = max(point["episodes"], key=lambda e: e["rows"])
    assert bias_first <= longest["first"] <= longest["last"] <= bias_last
    overload = max(summary["process"]["episodes"], key=lambda e: e["rows"])
    assert demo.PROCESS_CHANGE[1] <= overload["first"] <= demo.PROCESS_CHANGE[2]
    assert sum(summary["verdicts"].values()) == summary["rows"] == len(body)


@pytest.mark.parametrize("minutes, said", [(0, "wrote 1 row to "), (5, "wrote 2 rows to ")])
def test_viro_score_counts_the_rows_it_wrote(demo_model, tmp_path, minutes, said):
    history, path, _, _ = demo_model
    start = times.parse(demo.MONITORING[0])
    out = str(tmp_path / "scores.csv")
    status, stdout, stderr = run_viro("score", path, "--history", history, "--from",
                                      times.format(start), "--to",
                                      times.format(start + 60 * minutes), "-o", out)
    assert status == 0, stderr
    assert stdout.rstrip("\n").endswith(said + out)


def test_viro_score_reads_a_csv_export_as_the_history(demo_model, tmp_path):
    history, path, loaded, _ = demo_model
    stretch = demo.monitoring_history()
    stamps = sorted(set().union(*(set(t.tolist()) for t, _ in stretch.values())))
    index = {t: k for k, t in enumerate(stamps)}
    table = [[""] * len(stretch) for _ in stamps]
    for c, (name, (ts, vs)) in enumerate(stretch.items()):
        for t, v in zip(ts.tolist(), vs.tolist()):
            table[index[t]][c] = repr(v)
    export = tmp_path / "export.csv"
    with open(export, "w", newline="") as f:
        writer = csv.writer(f, delimiter=";")
        writer.writerow(["time"] + list(stretch))
        for t, row in zip(stamps, table):
            writer.writerow([times.format(t)] + row)
    from_history, from_csv = tmp_path / "h.csv", tmp_path / "c.csv"
    args = ["--from", "2021-06-12 00:00:00", "--to", "2021-06-20 00:00:00"]
    one = run_viro("score", path, "--history", history, *args, "-o", str(from_history))
    two = run_viro("score", path, "--csv", str(export), *args, "-o", str(from_csv))
    assert one.returncode == 0 and two.returncode == 0, two.stderr
    assert from_history.read_bytes() == from_csv.read_bytes()
    assert "(the CSV %s)" % export in two.stdout


@pytest.mark.parametrize("case, message", [
    ("not a model", "is not a model file (not JSON)"),
    ("bare document", "is not a model file (it is a bare final document"),
    ("other version", "is a model file of version 7; this viro reads version 1"),
    ("point missing", "holds no values of the model's point QZ7_40MAG20CT332"),
    ("csv without point", "the CSV"),
    ("bad csv", "x.csv:3: 'x' is not a number"),
    ("no data", "has no values of all the model's points between 2030-01-01 00:00:00"),
    ("from after to", "--from 2021-06-12 00:00:00 is after --to 2021-06-11 00:00:00"),
    ("bad time", "--from: bad time text '2021-06-12'"),
    ("output folder", "cannot write the scores to"),
])
def test_bad_input_is_one_line_exit_2_and_nothing_written(demo_model, tmp_path, case,
                                                          message):
    history, path, _, _ = demo_model
    stored = json.loads(open(path, encoding="utf-8").read())
    start, end = "2021-06-11 00:00:00", "2021-06-12 00:00:00"
    source = ["--history", history]
    out = tmp_path / "out.csv"
    if case == "not a model":
        path = tmp_path / "x.json"
        path.write_text("{broken")
    elif case == "bare document":
        path = tmp_path / "x.json"
        path.write_text(stored["document"])
    elif case == "other version":
        path = tmp_path / "x.json"
        path.write_text(json.dumps(dict(stored, version=7)))
    elif case == "point missing":
        partial = str(tmp_path / "partial.sqlite")
        with HistoryStore(partial) as store, store.writer() as writer:
            for name, (ts, vs) in demo.monitoring_history().items():
                if name != demo.WINDINGS[2]:
                    writer.add(name, ts, vs)
        source = ["--history", partial]
    elif case == "csv without point":
        export = tmp_path / "e.csv"
        export.write_text("time,%s\n2021-06-11 00:00:00,1.5\n" % demo.CURRENT)
        source = ["--csv", str(export)]
        message = "holds no values of the model's points"
    elif case == "bad csv":
        export = tmp_path / "x.csv"
        export.write_text("time,%s\n2021-06-11 00:00:00,1.5\n2021-06-11 00:05:00,x\n"
                          % demo.CURRENT)
        source = ["--csv", str(export)]
    elif case == "no data":
        start, end = "2030-01-01 00:00:00", "2030-01-02 00:00:00"
    elif case == "from after to":
        start, end = "2021-06-12 00:00:00", "2021-06-11 00:00:00"
    elif case == "bad time":
        start = "2021-06-12"
    elif case == "output folder":
        out = tmp_path / "no" / "such" / "folder" / "out.csv"
    done = run_viro("score", str(path), *source, "--from", start, "--to", end,
                    "-o", str(out))
    assert done.returncode == 2, done.stderr
    assert message in done.stderr
    assert len(done.stderr.strip().splitlines()) == 1, done.stderr
    assert not out.exists()
    assert not [name for name in os.listdir(tmp_path) if name.endswith(".tmp")]


def test_scoring_in_blocks_gives_the_scores_of_one_block(demo_model, monkeypatch):
    _, _, loaded, _ = demo_model
    data = monitoring(demo_model)
    whole = scoring.score(loaded, data.values, data.scored)
    monkeypatch.setattr(scoring, "ISOLATION_BLOCK", 7)
    monkeypatch.setattr(scoring, "ESTIMATE_BLOCK", 100)
    blocks = scoring.score(loaded, data.values, data.scored)
    assert data.scored.sum() > 100 * 3 and (whole.verdict >= scoring.SENSOR).sum() > 7 * 3
    assert np.array_equal(whole.state, blocks.state)
    # the same values but for the last bits (the products' sums may round apart by size)
    compared = ("estimate",) + (("faults", "t2") if loaded.validation else ())
    for name in compared:
        assert np.allclose(getattr(whole, name), getattr(blocks, name), rtol=1e-9,
                           atol=1e-12, equal_nan=True), name
    assert np.array_equal(whole.verdict, blocks.verdict)
    assert np.array_equal(whole.suspect, blocks.suspect)
    # the same fixed points, to the solver's tolerance (a block's sums may round apart)
    assert np.array_equal(np.isnan(whole.corrected), np.isnan(blocks.corrected))
    assert np.allclose(whole.corrected, blocks.corrected, rtol=0,
                       atol=1e-4 * loaded.span.max(), equal_nan=True)


def test_the_score_csv_written_in_blocks_is_the_file_written_at_once(demo_model, tmp_path,
                                                                     monkeypatch):
    _, _, loaded, _ = demo_model
    data = monitoring(demo_model)
    scores = scoring.score(loaded, data.values, data.scored)
    assert len(data.times) < score_csv.BLOCK
    score_csv.write(tmp_path / "once.csv", loaded, data, scores)
    monkeypatch.setattr(score_csv, "BLOCK", 7)
    score_csv.write(tmp_path / "blocks.csv", loaded, data, scores)
    once = (tmp_path / "once.csv").read_bytes()
    assert once.count(b"\n") == len(data.times) + 1
    assert (tmp_path / "blocks.csv").read_bytes() == once
