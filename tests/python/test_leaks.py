"""Repeated calls leak neither references nor memory, on the success path and on every
kind of error path."""
import gc
import os
import resource
import sys

import numpy as np
import pytest

from helpers import SANITIZED, correlated_series, free_port, sample_request

CALLS = 300


def live_objects():
    gc.collect()
    return len(gc.get_objects())


def resident_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize() // 1024


def steady(call, calls=CALLS):
    """Runs `call` to warm up, then `calls` times more; returns the growth of live
    objects and of resident memory (KiB) over the second half."""
    for _ in range(calls // 3):
        call()
    objects, memory = live_objects(), resident_kib()
    for _ in range(calls):
        call()
    return live_objects() - objects, resident_kib() - memory


@pytest.fixture
def quiet(viro, monkeypatch):
    # VIRO prints five lines per call; they go nowhere here. Not by patching print:
    # the module keeps the print it finds first for the rest of the process.
    with open(os.devnull, "w") as nowhere:
        monkeypatch.setattr(sys, "stdout", nowhere)
        yield


def short_request(**changes):
    """The sample request with an epoch limit of 3, so that each training is small."""
    request = sample_request()
    request["Train_Data"]["interval"] = 3
    request.update(changes)
    return request


def scenarios(viro, service):
    data = np.random.default_rng(0).uniform(-1, 1, size=(50, 4))

    closed = "127.0.0.1:%d" % free_port()

    def down():
        viro.config._CLEAN_IP = closed
        try:
            return viro.clearmain(short_request())
        finally:
            viro.config._CLEAN_IP = service.address

    return {
        "cur_viro": lambda: viro.cur_viro(50, 4, 3, np.array([3, 2, 3]), data),
        "cur_viro error": lambda: pytest.raises(IndexError, viro.cur_viro, 50, 4, 3, [3], data),
        "VIRO": lambda: viro.VIRO(data, [3, 2, 3], 3),
        "VIRO error": lambda: pytest.raises(ValueError, viro.VIRO, np.zeros((0, 2)), [1, 1, 1], 1),
        "clearmain": lambda: viro.clearmain(short_request(layer=[3, 2, 3])),
        "bad request": lambda: viro.clearmain({"Train_Data": {}}),
        "service down": down,
        "bad answer": lambda: viro.clearmain(short_request(smote=True, smote_config=5)),
        "failure in training": lambda: viro.clearmain(short_request(layer=[2.0, "x"])),
    }


# Warnings are ignored: recording them (as pytest does) would grow a list per call.
@pytest.mark.filterwarnings("ignore")
def test_repeated_calls_stay_flat(viro, service, monkeypatch, quiet):
    service.answer(correlated_series(6, rows=40))
    monkeypatch.setattr(viro.config, "_CLEAN_TIMEOUT", 5, raising=False)
    growth = {}
    for name, call in scenarios(viro, service).items():
        def forgetful(call=call):
            call()
            service.queries.clear()  # the fake service's own record of queries

        objects, memory = steady(forgetful, calls=60 if "down" in name else CALLS)
        growth[name] = (objects, memory)
    for name, (objects, memory) in growth.items():
        assert objects <= 50, (name, growth)
        assert SANITIZED or memory <= 4096, (name, growth)


@pytest.mark.filterwarnings("ignore")
def test_the_objects_the_module_touches_return_to_their_reference_counts(viro, service, quiet):
    service.answer(correlated_series(6, rows=40))
    request = short_request(layer=[3, 2, 3])
    data = np.random.default_rng(0).uniform(-1, 1, size=(30, 3))
    nodes = np.array([3, 2, 3])
    touched = [request, request["Train_Data"], request["layer"], data, nodes, viro.np,
               viro.json, viro.VIRO, viro.cur_viro, viro.clearmain, vars(viro)]
    viro.clearmain(request)
    viro.cur_viro(30, 3, 2, nodes, data)
    viro.VIRO(data, nodes, 2)
    before = [sys.getrefcount(o) for o in touched]
    for _ in range(20):
        viro.clearmain(request)
        viro.clearmain({"Train_Data": {}})
        viro.cur_viro(30, 3, 2, nodes, data)
        viro.VIRO(data, nodes, 2)
        try:
            viro.cur_viro(30, 3, 2, [3], data)
        except IndexError:
            pass
    after = [sys.getrefcount(o) for o in touched]
    assert after == before
