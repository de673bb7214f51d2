"""Several threads running whole training requests at once each get their own, correct
document: the same one a run on its own gives; a host training beside a viro fleet in
the same process gets the model it gets alone."""
import ast
import json
import threading

import numpy as np
import pytest

from helpers import FakeCleaningService, PerThreadNumpy, sample_request, short_demo_request
from viro.service.server import EmbeddedService
from viro.training import trainer

THREADS = 8


def answer_for(parameters):
    """Series derived from the requested point names, so every request gets its own data."""
    points = [item["ItemName"] for item in ast.literal_eval(parameters["ItemsInfo"])]
    seed = sum(map(ord, "".join(points)))
    rng = np.random.default_rng(seed)
    latent = rng.uniform(-1, 1, 150)
    series = [(20 + (k + 1) * latent + 0.05 * rng.normal(size=150)).tolist()
              for k in range(len(points))]
    return json.dumps({"ClearData": series, "BeforeCleanSamNum": seed, "AfterCleanSamNum": 150})


def request_for(slot):
    request = sample_request()
    points = [f"T{slot}_{k}" for k in range(3 + slot % 3)]
    request["Train_Data"].update(points=",".join(points), dead=",".join("1" * len(points)),
                                 limit=",".join("0" * len(points)), interval=40)
    request["layer"] = [4, 2, 4]
    return request


@pytest.mark.filterwarnings("ignore")
def test_eight_threads_train_at_once(viro, monkeypatch):
    import builtins

    monkeypatch.setattr(builtins, "print", lambda *a, **k: None)
    service = FakeCleaningService(responder=answer_for)
    per_thread = PerThreadNumpy()
    monkeypatch.setattr(viro, "np", per_thread)
    monkeypatch.setattr(viro.config, "_CLEAN_IP", service.address)
    try:
        def run(slot):
            per_thread.seed(slot)
            return viro.clearmain(request_for(slot))

        expected = [run(slot) for slot in range(THREADS)]
        results = [None] * THREADS
        threads = [threading.Thread(target=lambda s=slot: results.__setitem__(s, run(s)))
                   for slot in range(THREADS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        service.stop()
    for slot, (got, want) in enumerate(zip(results, expected)):
        document = json.loads(got)
        assert document["CleanOrNot"] is True, got[:500]
        assert len(document["Model_info"]["v1"]) == 3 + slot % 3
        assert got == want
    assert len({r for r in results}) == THREADS


def test_a_host_trains_beside_a_viro_fleet_as_alone(viro, demo_history, monkeypatch):
    """A host thread seeding numpy's own generator and calling clearmain, again and
    again while viro trains a fleet on other threads, gets every time the model it gets
    alone: the fleet draws nothing from numpy's generator (its oversampling neither)
    and changes nothing the host's calls look up."""
    request = short_demo_request()
    fleet = [(short_demo_request(layer=layer), seed) for layer in ([4, 2, 4], [3, 1, 3])
             for seed in range(3)]
    with EmbeddedService(demo_history) as service:
        monkeypatch.setattr(viro.config, "_CLEAN_IP", service.address)
        np.random.seed(5)
        expected = viro.clearmain(request)
        outcomes = []
        workers = [threading.Thread(target=lambda jobs=fleet[k::3]: outcomes.extend(
            trainer.train(job, service.address, seed=seed) for job, seed in jobs))
            for k in range(3)]
        for worker in workers:
            worker.start()
        found = []
        while len(found) < 3 or any(worker.is_alive() for worker in workers):
            np.random.seed(5)
            found.append(viro.clearmain(request))
        for worker in workers:
            worker.join()
    assert len(outcomes) == len(fleet) and all(outcome.trained for outcome in outcomes)
    assert json.loads(expected)["CleanOrNot"] is True
    assert found == [expected] * len(found)
