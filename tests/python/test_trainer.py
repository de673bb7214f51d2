"""viro's hosting of VIRO_Train: a run on a thread draws from a generator of its own and
gives, byte for byte, the document of a seeded run alone; the run keeps the query, the
service's refusal, the kernel's error curve and the diagnostic lines; a check before
training can refuse it."""
import json
import threading

import numpy as np
import pytest

from viro.history import demo
from viro.training import trainer
from viro.service.server import EmbeddedService


def short_request(**extra):
    """The sample request over its shortest period, with oversampling of high current."""
    with open(demo.SAMPLE_REQUEST, encoding="utf-8") as f:
        request = json.load(f)
    request["Train_Data"]["time"] = "2021-06-01 18:48:17,2021-06-03 14:29:40"
    request["layer"] = [4, 2, 4]
    request["smote"] = True
    request["smote_config"] = [{"LAY_CHECKED": True, "pointId": demo.CURRENT, "number": 40,
                                "max": 60, "min": 45}]
    request.update(extra)
    return request


@pytest.fixture(scope="module")
def service(demo_history):
    with EmbeddedService(demo_history) as running:
        yield running


def alone(module, request, seed):
    np.random.seed(seed)
    return module.clearmain(request)


def test_runs_on_threads_give_the_documents_of_seeded_runs_alone(service, capsys):
    module = trainer.load(service.address)
    requests = [short_request(), short_request(layer=[3, 1, 3])]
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
        expected = alone(module, request, seed)
        assert outcome.text == expected
        assert len(outcome.run.diagnostics) == 10  # five lines, each text and newline
        run = outcome.run
        assert run.count == outcome.document["Model_info"]["count"]
        assert run.spe.shape == (run.count + 1,) and np.all(run.spe > 0)
        assert run.samples_shape[0] == outcome.document["AfterCleanSamNum"] + 40
        assert "GetCleaningData?ItemsInfo=" in run.query_url and run.answer_status == 200
    # two seeds give two different models: the generator is really the run's
    assert found[0].text != found[1].text
    # outside a run the module draws from numpy's global generator as before
    np.random.seed(3)
    first = module.clearmain(short_request())
    assert first == alone(module, short_request(), 3)


def test_a_refusal_by_the_service_is_kept(service):
    request = short_request(conditon="[NO_SUCH_POINT]>1")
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
        trainer.train(short_request(), service.address, before_training=check)
    (shape, layer, epochs), = seen
    assert shape[1] == 6 and layer == [4, 2, 4] and epochs == 300000
