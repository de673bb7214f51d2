"""viro's hosting of VIRO_Train: each run trains through the module's own callables over
a namespace of its own, drawing from a generator of its own, and gives, byte for byte,
the document a host seeding numpy gets; VIRO_Train, the host modules and standard
output are left as they are; the run keeps the query, the service's refusal, the
kernel's error curve and the diagnostic lines; a check before training can refuse it."""
import gc
import inspect
import json
import re
import sys
import threading
import weakref

import numpy as np
import pytest

import smote as host_smote
from helpers import (FakeCleaningService, correlated_series, free_port, run_python,
                     sample_request, short_demo_request)
from viro import _training
from viro.training import trainer
from viro.service.server import EmbeddedService

DIAGNOSTICS = ["<class 'int'>", "<class 'int'>", "<class 'int'>", "<class 'numpy.ndarray'>",
               "<class 'numpy.int64'>"]


@pytest.fixture(scope="module")
def service(demo_history):
    with EmbeddedService(demo_history) as running:
        yield running


@pytest.fixture
def host(viro, service, monkeypatch):
    """VIRO_Train as a host calls it, its config at the demo service."""
    monkeypatch.setattr(viro.config, "_CLEAN_IP", service.address)
    return viro


def alone(module, request, seed):
    np.random.seed(seed)
    return module.clearmain(request)


def test_runs_on_threads_give_the_documents_of_seeded_hosts(host, service, capsys):
    requests = [short_demo_request(), short_demo_request(layer=[3, 1, 3])]
    jobs = [(request, seed) for request in requests for seed in (0, 7)]
    found = [None] * len(jobs)

    def work(k):
        request, seed = jobs[k]
        found[k] = trainer.train(request, service.address, seed=seed)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(jobs))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    # the diagnostic lines stay in each run, not on standard output
    assert capsys.readouterr().out == ""
    for (request, seed), outcome in zip(jobs, found):
        assert outcome.trained, outcome.error_text
        # byte for byte the model a host gets with the same seed and answer
        assert outcome.text == alone(host, request, seed)
        assert outcome.run.diagnostics == DIAGNOSTICS
        run = outcome.run
        assert run.count == outcome.document["Model_info"]["count"]
        assert run.spe.shape == (run.count + 1,) and np.all(run.spe > 0)
        assert run.samples_shape[0] == outcome.document["AfterCleanSamNum"] + 40
        assert "GetCleaningData?ItemsInfo=" in run.query_url and run.answer_status == 200
    # the host printed its diagnostic lines as the module always does
    assert capsys.readouterr().out.splitlines() == DIAGNOSTICS * len(jobs)
    # two seeds give two different models: the generator is really the run's
    assert found[0].text != found[1].text


def test_a_training_changes_nothing_of_the_module_the_host_modules_or_stdout(
        host, service, demo_history):
    """The namespace holds the same objects before, during (seen from the check before
    training) and after a run, even one naming another service than config's."""
    names = dict(vars(host))
    kept = (host_smote.random, host.config._CLEAN_IP, sys.stdout)
    seen = []

    def check(samples, layer, epochs):
        now = vars(host)
        seen.append(now.keys() == names.keys() and all(now[k] is v for k, v in names.items())
                    and (host_smote.random, host.config._CLEAN_IP, sys.stdout) == kept)

    with EmbeddedService(demo_history) as other:
        outcome = trainer.train(short_demo_request(), other.address, seed=1, before_training=check)
    assert outcome.trained, outcome.error_text
    assert outcome.run.query_url.startswith("http://%s/" % other.address)
    assert seen == [True]
    assert vars(host).keys() == names.keys()
    assert all(vars(host)[k] is v for k, v in names.items())
    assert (host_smote.random, host.config._CLEAN_IP, sys.stdout) == kept


def test_the_run_callables_are_the_module_functions_over_another_namespace(viro):
    lines = []
    namespace = dict(vars(viro), print=lines.append)
    made = _training.callables_over(namespace)
    assert sorted(made) == ["VIRO", "clearmain", "cur_viro", "isnumber"]
    for name, function in made.items():
        original = getattr(viro, name)
        assert type(function) is type(original)
        assert function is not original and function.__globals__ is namespace
        for attribute in ("__name__", "__qualname__", "__module__", "__doc__"):
            assert getattr(function, attribute) == getattr(original, attribute)
        assert function.__code__.co_firstlineno == original.__code__.co_firstlineno
        assert inspect.signature(function) == inspect.signature(original)
    # the same messages and traceback entries
    assert made["clearmain"]({}) == viro.clearmain({})
    with pytest.raises(TypeError) as error:
        made["VIRO"](1, 2)
    with pytest.raises(TypeError) as expected:
        viro.VIRO(1, 2)
    assert str(error.value) == str(expected.value)
    # names come from the namespace given: its VIRO, its print
    namespace.update(made)
    samples = np.column_stack(correlated_series(3, rows=40))
    document = json.loads(made["VIRO"](samples, [3, 1, 3], 2))
    assert lines == [int, int, int, np.ndarray, np.int64]
    namespace["cur_viro"] = lambda *args: (_ for _ in ()).throw(RuntimeError("its own"))
    with pytest.raises(RuntimeError, match="its own"):
        made["VIRO"](samples, [3, 1, 3], 2)
    assert document["Model_type"] == "VIRO"
    namespace.clear()


def _without_addresses(text):
    return re.sub(r"0x[0-9a-f]+", "0x?", text)


@pytest.mark.parametrize("case", ["service down", "no layer", "answer not JSON",
                                  "closed unanswered"])
def test_an_error_document_reads_as_a_host_gets_it(viro, monkeypatch, case):
    """The run's watches (recorded query, check, kernel, the query sent once more when
    the service closes it unanswered) add no traceback frame."""
    fake = FakeCleaningService()
    fake.answer(correlated_series(6, rows=30))
    request = sample_request()
    address = fake.address
    if case == "service down":
        address = "127.0.0.1:%d" % free_port()
    elif case == "no layer":
        del request["layer"]
    elif case == "closed unanswered":
        fake.unanswered = 3  # the run's query twice, then the host's
    else:
        fake.body = "not JSON"
    monkeypatch.setattr(viro.config, "_CLEAN_IP", address)
    try:
        outcome = trainer.train(request, address)
        expected = viro.clearmain(request)
    finally:
        fake.stop()
    assert not outcome.trained
    assert _without_addresses(outcome.text) == _without_addresses(expected)
    assert "trainer.py" not in outcome.text and "VIRO_Train.clearmain" in outcome.text


def test_a_query_closed_unanswered_is_sent_once_more():
    """A service may close a connection before answering (one it timed out while this
    process was slow to send its query): the run sends the query again and trains as if
    the first had been answered."""
    fake = FakeCleaningService()
    fake.answer(correlated_series(6, rows=30))
    try:
        answered = trainer.train(sample_request(), fake.address)
        fake.unanswered = 1
        again = trainer.train(sample_request(), fake.address)
    finally:
        fake.stop()
    assert again.trained and again.text == answered.text
    assert [path for path, _, _ in fake.queries[1:]] == [fake.queries[0][0]] * 2
    assert again.run.answer_status == 200


def test_the_query_sends_the_run_headers():
    fake = FakeCleaningService()
    fake.answer(correlated_series(6, rows=30))
    try:
        plain = trainer.train(sample_request(), fake.address)
        run = trainer.Run(seed=0, headers={"X-Viro-Test": "run's own"})
        headed = trainer.train(sample_request(), fake.address, run=run)
    finally:
        fake.stop()
    assert "X-Viro-Test" not in fake.headers[0]
    assert fake.headers[1]["X-Viro-Test"] == "run's own"
    assert plain.text == headed.text
    assert headed.portable().run.headers == {}


def test_a_refusal_by_the_service_is_kept(service):
    request = short_demo_request(conditon="[NO_SUCH_POINT]>1")
    outcome = trainer.train(request, service.address)
    assert not outcome.trained
    assert outcome.run.answer_status == 400
    assert outcome.run.count is None and outcome.run.samples_shape is None


def test_a_check_before_training_sees_the_samples_and_can_refuse(service):
    seen = []

    def check(samples, layer, epochs):
        seen.append((np.shape(samples), list(layer), epochs))
        raise trainer.TrainingRefused("too few samples")

    with pytest.raises(trainer.TrainingRefused, match="too few samples"):
        trainer.train(short_demo_request(), service.address, before_training=check)
    (shape, layer, epochs), = seen
    assert shape[1] == 6 and layer == [4, 2, 4] and epochs == 300000


def _refuse(samples, layer, epochs):
    raise trainer.TrainingRefused("no")


@pytest.mark.parametrize("request_, check", [
    (short_demo_request(), None),
    (short_demo_request(conditon="[NO_SUCH_POINT]>1"), None),
    (short_demo_request(), _refuse),
], ids=["trained", "error document", "refused"])
def test_a_finished_run_leaves_nothing_behind(service, request_, check):
    run = trainer.Run(seed=0, before_training=check)
    gone = weakref.ref(run)
    try:
        trainer.train(request_, service.address, run=run)
    except trainer.TrainingRefused:
        pass
    del run
    gc.collect()
    assert gone() is None


def test_without_its_companion_extension_the_trainer_says_so(demo_history, tmp_path):
    """A build without viro._training: importing viro still works, and a training ends
    with one line naming the missing extension, from the trainer and from viro train."""
    code = ("import sys; sys.modules['viro._training'] = None\n"
            "from viro.cli import main\n"
            "from viro.history import demo\n"
            "from viro.training import trainer\n"
            "try:\n"
            "    trainer.train({})\n"
            "except trainer.TrainerUnavailable as error:\n"
            "    print(error)\n"
            "status = main(['train', '--history', sys.argv[1], demo.SAMPLE_REQUEST, '-o',\n"
            "               sys.argv[2]])\n"
            "print('status', status)\n")
    done = run_python(code, args=(demo_history, str(tmp_path / "model.json")))
    line, status = done.stdout.splitlines()
    assert line.startswith("viro's companion extension viro._training cannot be imported")
    assert "training needs it" in line
    assert status == "status 2"
    assert done.stderr.splitlines()[-1] == "viro train: " + line
    assert not (tmp_path / "model.json").exists()


def test_the_companion_makes_no_function_type_of_its_own():
    """Before VIRO_Train is loaded the companion refuses to build callables, so every one
    it builds is of the module's own type."""
    done = run_python("from viro import _training\n"
                      "try:\n"
                      "    _training.callables_over({})\n"
                      "except RuntimeError as error:\n"
                      "    print(error)\n"
                      "import VIRO_Train\n"
                      "made = _training.callables_over(dict(vars(VIRO_Train)))\n"
                      "print(type(made['clearmain']) is type(VIRO_Train.clearmain))\n")
    assert done.stdout.splitlines() == [
        "VIRO_Train is not loaded, or was not built with this viro._training: import the "
        "VIRO_Train of the same build first", "True"], done.stderr
