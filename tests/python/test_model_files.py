"""Model files read defensively: whatever a file holds (deep nesting, wrong types,
mismatched shapes, values that are not finite, a period that would make the grid
enormous, a FIFO, a device, a huge file), reading it is a ModelFileError of one line
naming the file, and `viro score` says so in one line and exits 2; scoring refuses a
span whose grid is beyond --max-rows before anything is allocated."""
import copy
import json
import os
import threading

import pytest

import model_files
from helpers import make_store
from viro.cli import main
from viro.monitoring import model as model_file
from viro.monitoring.model import ModelFileError, load_model


def changed(**members):
    contents = model_files.contents()
    contents.update(members)
    return contents


def with_info(**arrays):
    document = model_files.network(2)
    document.update(arrays)
    for name, value in arrays.items():
        if value is None:
            del document[name]
    return changed(document=json.dumps({"Model_info": document}))


def test_a_good_model_file_loads(tmp_path):
    loaded = load_model(model_files.write(tmp_path, model_files.contents()))
    assert loaded.points == ("A", "B") and loaded.v1.shape == (2, 3)
    assert loaded.reconstruct([[1.0, 2.0]]).shape == (1, 2)


DEEP = 100_000
HOSTILE = [
    # nesting deeper than the parser goes
    ('{"format": "viro-model", "points": ' + "[" * DEEP + "]" * DEEP + "}",
     "is not a model file (not JSON)"),
    (changed(document="[" * DEEP + "]" * DEEP), "its document is not JSON"),
    (changed(document=json.dumps({"Model_info": {"v1": "[" * 50}})), "lacks 'QCUL_95_line'"),
    # wrong types
    (changed(points=3), "'points' missing or of the wrong kind"),
    (changed(points=[1, 2]), "'points' is not a list of point names"),
    (changed(points=[]), "'points' is not a list of point names"),
    (changed(request=[]), "'request' missing or of the wrong kind"),
    (changed(document={"Model_info": {}}), "'document' missing or of the wrong kind"),
    (changed(seed="0"), "'seed' is of the wrong kind"),
    (changed(trained=[1]), "'trained' is of the wrong kind"),
    (changed(training_curve={"epochs": [0, 1], "spe": [0.5]}), "'training_curve' is not two"),
    (changed(training_curve={"epochs": [0.5], "spe": [0.5]}), "'training_curve' is not two"),
    (changed(document=json.dumps([1])), "its document has no Model_info object"),
    (changed(document=json.dumps({"Model_info": 1})), "its document has no Model_info object"),
    (with_info(v1=1.0), "its document's v1 has the shape (), not 2xn"),
    (with_info(v1=[["0.1", "0.2", "0.3"]] * 2), "its document's v1 is not an array of numbers"),
    (with_info(v1=[[True, False, True]] * 2), "its document's v1 is not an array of numbers"),
    (with_info(v1=[[0.1, 0.2], [0.1]]), "its document's v1 is not an array of numbers"),
    (with_info(v1=[[0.1, None, 0.3]] * 2), "its document's v1 is not an array of numbers"),
    (with_info(maxdata=None), "its document lacks 'maxdata'"),
    (with_info(QCUL_99_line={"A": 1}),
     "its document's QCUL_99_line is not an array of numbers"),
    # mismatched shapes
    (with_info(QCUL_95_line=[1.0, 1.0, 1.0]), "QCUL_95_line has the shape (3,), not 2"),
    (with_info(w1=[[0.2]] * 4), "its document's w1 has the shape (4, 1), not 3xn"),
    (with_info(w2=[[0.4] * 3] * 3), "its document's w2 has the shape (3, 3), not 3x2"),
    (with_info(v1=[[]] * 2), "its document's v1 has the shape (2, 0), not 2xn"),
    (with_info(v1=[[[0.1]] * 3] * 2), "its document's v1 has the shape (2, 3, 1), not 2xn"),
    # values that are not finite
    (changed(document=json.dumps({"Model_info": model_files.network(2)})
             .replace("0.2]", "1e999]")),
     "its document's w1 holds a value that is not a finite"),
    (changed(document='{"Model_info": {"v1": NaN}}'), "its document holds NaN"),
    ('{"format": "viro-model", "version": 1, "seed": Infinity}', "holds Infinity"),
    (with_info(mindata=[0, 10 ** 400]), "its document's mindata is not an array of numbers"),
    # periods: a grid of a microsecond would be enormous; a bool is no number
    (changed(sampling_period_seconds=1e-6), "sampling period 1e-06 s; a model's is 0.001 s "
                                            "to 86400 s"),
    (changed(sampling_period_seconds=1e300), "sampling period 1e+300 s"),
    (changed(sampling_period_seconds=True), "sampling period True s"),
    (changed(sampling_period_seconds="60"), "sampling period '60' s"),
]


@pytest.mark.parametrize("contents, expected", HOSTILE)
def test_a_hostile_model_file_is_one_line(tmp_path, contents, expected):
    path = model_files.write(tmp_path, contents)
    with pytest.raises(ModelFileError) as caught:
        load_model(path)
    text = str(caught.value)
    assert expected in text and text.startswith(path) and "\n" not in text, text


@pytest.mark.parametrize("case", [0, 3, 21, 26])
def test_viro_score_tells_a_hostile_model_in_one_line(tmp_path, capsys, case):
    history = str(make_store(tmp_path / "history.sqlite"))
    contents, expected = HOSTILE[case]
    path = model_files.write(tmp_path, contents)
    status = main(["score", path, "--from", "2021-03-01 00:00:00", "--to",
                   "2021-03-01 01:00:00", "--history", history, "-o",
                   str(tmp_path / "out.csv")])
    err = capsys.readouterr().err
    assert status == 2 and err.count("\n") == 1 and expected in err, err


def loads_in_time(path):
    """load_model's outcome, or "hung" when it does not end within seconds."""
    found = []

    def run():
        try:
            found.append(load_model(path))
        except Exception as error:  # told to the test
            found.append(error)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(10)
    return found[0] if found else "hung"


def test_only_regular_files_of_a_bounded_size_are_read(tmp_path):
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)
    huge = str(tmp_path / "huge.json")
    with open(huge, "wb") as handle:
        handle.truncate(model_file.MAX_BYTES + 1)  # sparse: nothing is stored
    for path, expected in ((fifo, "(not a regular file)"), ("/dev/zero", "(not a regular "
                           "file)"), (str(tmp_path), "(not a regular file)"),
                           (huge, "bytes, more than a model file's")):
        outcome = loads_in_time(path)
        assert isinstance(outcome, ModelFileError) and expected in str(outcome), outcome


def test_scoring_refuses_a_span_beyond_max_rows_before_reading(tmp_path, capsys):
    history = str(make_store(tmp_path / "history.sqlite"))
    path = model_files.write(tmp_path, model_files.contents())
    out = str(tmp_path / "o.csv")
    # from 1900 on at a minute: 66 million rows
    status = main(["score", path, "--from", "1900-01-01 00:00:00", "--to",
                   "2026-01-01 00:00:00", "--history", history, "-o", out])
    err = capsys.readouterr().err
    assert status == 2 and err.count("\n") == 1, err
    assert ("the span asks for 66270241 rows of the model's 60 s grid, more than --max-rows "
            "2000000; score a shorter span") in err
    assert not os.path.exists(out)
    # a bound of the user's choosing
    hour = ["--from", "2021-03-01 00:00:00", "--to", "2021-03-01 01:00:00"]
    assert main(["score", path, *hour, "--history", history, "--max-rows", "60",
                 "-o", out]) == 2
    assert "the span asks for 61 rows" in capsys.readouterr().err
    assert main(["score", path, *hour, "--history", history, "--max-rows", "61",
                 "-o", out]) == 0, capsys.readouterr().err


def test_every_member_dropped_or_replaced_loads_or_is_one_line(tmp_path):
    """Each member of a good file removed, or replaced by a value of another kind."""
    good = model_files.contents()
    for key in list(good):
        for value in (None, 0, -1.5, "x", [], {}, [None], True):
            contents = copy.deepcopy(good)
            if value is None:
                del contents[key]
            else:
                contents[key] = value
            path = model_files.write(tmp_path, contents)
            try:
                load_model(path)
            except ModelFileError as error:
                assert "\n" not in str(error)
