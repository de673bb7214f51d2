"""The kernel's progress while it trains: published to a run's record without changing
any result, readable from another thread, a way to stop it; and Ctrl-C reaching a host
whose main thread is inside cur_viro or clearmain during a long training."""
import json
import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

from helpers import HOST, PYTHON
from viro.history import demo
from viro.training import trainer
from viro.service.server import EmbeddedService

ALL_PERIODS = ";".join(",".join(period) for period in demo.PERIODS)


def sample_request(**changes):
    with open(demo.SAMPLE_REQUEST, encoding="utf-8") as f:
        request = json.load(f)
    request.update(changes)
    return request


def long_request():
    """Minutes of training: all periods a minute apart, wide layers."""
    request = sample_request(layer=[40, 8, 40])
    request["Train_Data"]["time"] = ALL_PERIODS
    request["Train_Data"]["interval"] = 60000
    return request


@pytest.fixture(scope="module")
def history(demo_history):
    return demo_history


@pytest.fixture(scope="module")
def service(history):
    with EmbeddedService(history) as running:
        yield running


def test_a_run_publishes_epochs_and_errors_and_trains_as_alone(service):
    module = trainer.load(service.address)
    request = sample_request()
    run = trainer.Run(seed=3)
    found = {}
    worker = threading.Thread(target=lambda: found.update(
        outcome=trainer.train(request, service.address, run=run)))
    worker.start()
    seen = []
    while worker.is_alive():
        seen.append(run.snapshot())
        time.sleep(0.02)
    worker.join()
    outcome = found["outcome"]
    assert outcome.trained
    training = [s for s in seen if s.phase == "training" and s.epoch]
    assert training, seen
    epochs = [s.epoch for s in training]
    assert epochs == sorted(epochs) and epochs[-1] > epochs[0]
    for s in training:
        assert s.epoch_limit == 300000
        assert s.error == outcome.run.spe[s.epoch - 1]
    # the record keeps the last epoch: the one the stopping rule ended on
    last, error, change = run.progress.read()
    assert last == outcome.run.count + 1
    assert error == outcome.run.spe[-1]
    assert change == outcome.run.spe[-1] - outcome.run.spe[-2]
    np.random.seed(3)
    assert outcome.text == module.clearmain(request)


def test_stopping_a_run_raises_keyboard_interrupt_on_its_own_thread(service):
    run = trainer.Run(seed=0)
    raised = []

    def work():
        try:
            trainer.train(long_request(), service.address, run=run)
        except BaseException as error:
            raised.append(error)

    worker = threading.Thread(target=work)
    worker.start()
    while worker.is_alive() and not (run.snapshot().epoch or 0) >= 2:
        time.sleep(0.02)
    run.stop()
    worker.join(timeout=120)
    assert not worker.is_alive()
    assert len(raised) == 1 and isinstance(raised[0], KeyboardInterrupt)


CUR_VIRO = """
import numpy as np, VIRO_Train
mdata = np.random.default_rng(0).uniform(-1, 1, size=(3000, 20))
print("training", flush=True)
VIRO_Train.cur_viro(3000, 20, 10 ** 7, np.array([30, 6, 30]), mdata)
print("finished", flush=True)
"""

CLEARMAIN = """
import json, sys
import VIRO_Train
from viro.service.server import EmbeddedService
service = EmbeddedService(sys.argv[1])
VIRO_Train.config._CLEAN_IP = service.address
request = json.loads(sys.argv[2])
print("training", flush=True)
VIRO_Train.clearmain(request)
print("finished", flush=True)
"""


@pytest.mark.parametrize("code, entry", [(CUR_VIRO, "VIRO_Train.cur_viro"),
                                         (CLEARMAIN, "VIRO_Train.clearmain")])
def test_ctrl_c_reaches_a_host_training_on_its_main_thread(history, code, entry):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([HOST, PYTHON, env.get("PYTHONPATH", "")])
    child = subprocess.Popen(
        [sys.executable, "-c", code, history, json.dumps(long_request())], env=env,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert child.stdout.readline() == "training\n"
    time.sleep(1.5)  # inside the kernel by now: the query takes a fraction of that
    sent = time.monotonic()
    child.send_signal(signal.SIGINT)
    stdout, stderr = child.communicate(timeout=60)
    print("stopped %.2f s after the signal" % (time.monotonic() - sent))
    assert "finished" not in stdout
    assert stderr.rstrip().endswith("KeyboardInterrupt"), stderr
    assert entry in stderr
