"""The model file and viro.load_model: what the file keeps (the final document byte for
byte, points, request, seed, training curve), that it is written atomically and the
same for the same training, which files load_model refuses, and that reconstruct gives
the reconstruction behind the document's residual statistics."""
import datetime
import json
import os

import numpy as np
import pytest

import viro
from helpers import sample_request, train_alone
from viro.history import demo
from viro.monitoring import model



@pytest.fixture(scope="module")
def history(demo_history):
    return demo_history


@pytest.fixture(scope="module")
def trained(history):
    """(request, outcome, training samples) of the sample request, seed 3."""
    request = sample_request()
    outcome, samples, _ = train_alone(history, request, seed=3)
    assert outcome.trained, outcome.error_text
    return request, outcome, samples


def test_the_file_keeps_the_document_byte_for_byte_and_what_scoring_needs(trained, tmp_path):
    request, outcome, _ = trained
    path = tmp_path / "m.json"
    model.write(str(path), request, outcome)
    stored = json.loads(path.read_text(encoding="utf-8"))
    assert stored["format"] == "viro-model" and stored["version"] == model.VERSION
    assert stored["document"] == outcome.text
    assert stored["points"] == request["Train_Data"]["points"].split(",")
    assert stored["request"] == request
    assert stored["seed"] == 3
    assert stored["sampling_period_seconds"] == 300.0
    curve = stored["training_curve"]
    count = outcome.run.count
    assert curve["epochs"][0] == 0 and curve["epochs"][-1] == count
    assert curve["spe"] == [float(outcome.run.spe[e]) for e in curve["epochs"]]
    assert set(stored["trained"]) == {"at", "seconds"}
    loaded = viro.load_model(str(path))
    assert loaded.text == outcome.text
    assert loaded.points == tuple(demo.POINTS)
    info = outcome.document["Model_info"]
    assert loaded.q95.tolist() == info["QCUL_95_line"]
    assert loaded.q99.tolist() == info["QCUL_99_line"]
    assert list(os.listdir(tmp_path)) == ["m.json"]  # no temporary file left


def test_two_trainings_of_the_same_request_and_seed_give_the_same_file(trained, history,
                                                                        tmp_path):
    request, first, _ = trained
    second, _, _ = train_alone(history, sample_request(), seed=3)
    a, b = tmp_path / "a.json", tmp_path / "b.json"
    model.write(str(a), request, first,
                trained_at=datetime.datetime(2020, 1, 1, tzinfo=datetime.timezone.utc))
    model.write(str(b), request, second)
    one, two = (json.loads(p.read_text(encoding="utf-8")) for p in (a, b))
    assert one.pop("trained") != two.pop("trained")
    assert one == two
    # the member with the training facts is the last one: the rest of the text is equal
    cut = '"trained":'
    assert a.read_text().split(cut)[0] == b.read_text().split(cut)[0]


@pytest.mark.parametrize("count", [0, 5, model.CURVE_POINTS - 1, model.CURVE_POINTS,
                                   model.CURVE_POINTS + 1, 4157, 299_999])
def test_the_training_curve_is_thinned_evenly_keeping_both_ends(count):
    spe = np.arange(count + 1, dtype=float) * 0.5 + 1.0
    epochs, values = model.thinned_curve(np.r_[spe, np.zeros(7)], count)
    assert epochs[0] == 0 and epochs[-1] == count
    assert len(epochs) == min(count + 1, model.CURVE_POINTS)
    steps = np.diff(epochs)
    if len(steps):
        assert steps.min() >= 1 and steps.max() - steps.min() <= 1
    assert values == spe[epochs].tolist()


def test_a_failed_write_leaves_the_previous_file_and_no_temporary(trained, tmp_path):
    request, outcome, _ = trained
    path = tmp_path / "m.json"
    path.write_text("previous")
    broken = dict(request, unserialisable=object())
    with pytest.raises(TypeError):
        model.write(str(path), broken, outcome)
    assert path.read_text() == "previous"
    assert list(os.listdir(tmp_path)) == ["m.json"]


@pytest.fixture(scope="module")
def validated(history):
    """The model file's object of the sample request with the validation of 3 folds."""
    request = sample_request()
    outcome, _, validation = train_alone(history, request, seed=3, fold_count=3)
    return model.contents(request, outcome, validation=validation)


def _valid(trained):
    request, outcome, _ = trained
    return model.contents(request, outcome)


def _with_info(contents, key, change):
    document = json.loads(contents["document"])
    document["Model_info"][key] = change(document["Model_info"][key])
    return dict(contents, document=json.dumps(document))


def _with_validation(contents, key, value):
    member = json.loads(json.dumps(contents["validation"]))
    if value is None:
        del member[key]
    else:
        member[key] = value(member[key])
    return dict(contents, validation=member)


def _negative_first(values):
    return [-values[0]] + values[1:]


@pytest.mark.parametrize("change, message", [
    (lambda c: "not json at all", "is not a model file (not JSON)"),
    (lambda c: json.loads(c["document"]), "bare final document"),
    (lambda c: dict(c, format="something-else"), "is not a model file"),
    (lambda c: dict(c, version=2), "version 2; this viro reads version 1"),
    (lambda c: {k: v for k, v in c.items() if k != "document"}, "'document' missing"),
    (lambda c: dict(c, points=c["points"][:-1]), "has the shape (6,), not 5"),
    (lambda c: dict(c, document=json.dumps({"Model_info": {}})), "its document lacks"),
    (lambda c: dict(c, request={"layer": [5, 2, 5]}), "no condition text"),
    (lambda c: dict(c, sampling_period_seconds=0), "sampling period 0 s"),
    (lambda c: _with_info(c, "maxdata",
                          lambda v: json.loads(c["document"])["Model_info"]["mindata"]),
     "damaged model file: its document's maxdata equals its mindata (a zero span) for "
     "QZ7_40MAG20CT362, QZ7_40MAG20AN002GT"),
    (lambda c: _with_validation(c, "fault_99", _negative_first),
     "its validation's fault_99 holds a limit that is not a positive finite number"),
    (lambda c: _with_validation(c, "residual_95", lambda v: [0.0] + v[1:]),
     "its validation's residual_95 holds a limit that is not a positive"),
    (lambda c: _with_validation(c, "fault_95", lambda v: v[:-1]),
     "its validation's fault_95 is not of its 6 points"),
    (lambda c: _with_validation(c, "bottleneck", lambda b: dict(b, t2_limit=-1.0)),
     "its validation's bottleneck is not a finite mean, covariance and positive T2 limit"),
    (lambda c: _with_validation(c, "bottleneck", lambda b: dict(b, covariance=[[1.0]])),
     "its validation's bottleneck is not"),
    (lambda c: _with_validation(c, "r2", lambda v: ["high"] * len(v)),
     "its validation holds values that are not numbers"),
    (lambda c: _with_validation(c, "groups", None), "its validation lacks 'groups'"),
    (lambda c: _with_validation(c, "redundancy", lambda v: v[:-1]),
     "its validation's redundancy is not a finite number for each of its 6 points"),
    (lambda c: _with_validation(c, "redundancy", lambda v: ["x"] * len(v)),
     "its validation holds values that are not numbers"),
    (lambda c: _with_validation(c, "conditioning", _negative_first),
     "its validation's conditioning is not a finite number of at least 0 for each of its "
     "6 points"),
    (lambda c: _with_validation(c, "conditioning", lambda v: v[:-1]),
     "its validation's conditioning is not a finite number"),
    (lambda c: _with_validation(c, "onset", lambda o: dict(o, limit=o["limit"][:-1])),
     "its validation's onset is not the onset rule's 4 rows and finite limits for each of "
     "its 6 points"),
    (lambda c: _with_validation(c, "onset", lambda o: dict(o, rows=3)),
     "its validation's onset is not the onset rule's 4 rows"),
    (lambda c: _with_validation(c, "onset", lambda o: [o]), "its validation's onset is not"),
    (lambda c: _with_validation(c, "left_99", lambda v: v[:-1]),
     "its validation's left_99 is not a finite limit of at least 0 for each pair of its 6 "
     "points"),
    (lambda c: _with_validation(c, "left_99", lambda v: [[v[0][0], -v[0][1]] + v[0][2:]] + v[1:]),
     "its validation's left_99 is not a finite limit"),
    (lambda c: _with_validation(c, "left_99", lambda v: [row[:-1] for row in v]),
     "its validation's left_99 is not"),
    (lambda c: dict(c, validation=[1, 2]), "its validation is not an object"),
])
def test_load_model_refuses_what_is_not_a_model_file_of_this_version(validated, tmp_path,
                                                                     change, message):
    path = tmp_path / "m.json"
    changed = change(validated)
    path.write_text(changed if isinstance(changed, str) else json.dumps(changed))
    with pytest.raises(model.ModelFileError, match=message.replace("(", r"\(")
                       .replace(")", r"\)")):
        viro.load_model(str(path))


@pytest.mark.parametrize("member", ["redundancy", "conditioning", "onset", "left_99"])
def test_a_validation_written_before_a_member_was_kept_still_loads(validated, tmp_path,
                                                                   member):
    path = tmp_path / "m.json"
    path.write_text(json.dumps(_with_validation(validated, member, None)))
    loaded = viro.load_model(str(path))
    assert loaded.validation is not None and getattr(loaded.validation, member) is None


def test_reconstruct_gives_the_reconstruction_behind_the_residual_statistics(trained,
                                                                            tmp_path):
    request, outcome, samples = trained
    path = tmp_path / "m.json"
    model.write(str(path), request, outcome)
    loaded = viro.load_model(str(path))
    residual = samples - loaded.reconstruct(samples)
    info = outcome.document["Model_info"]
    rounding = 0.0005 + 1e-9
    magnitude = np.abs(residual)
    for key, value in (("Train_X_bais_max", magnitude.max(axis=0)),
                       ("Train_X_bais_min", magnitude.min(axis=0)),
                       ("Train_X_bais_mean", magnitude.mean(axis=0))):
        assert np.all(np.abs(value - np.asarray(info[key][0])) <= rounding), key
    spread = residual.std(axis=0)
    mean = magnitude.mean(axis=0)
    assert np.all(np.abs(np.maximum(np.abs(mean + 1.96 * spread), np.abs(1.96 * spread - mean))
                         - loaded.q95) <= rounding)
    # a row of another width is refused, not broadcast
    with pytest.raises(ValueError, match="6 points"):
        loaded.reconstruct(samples[:, :5])
