"""The kernel's progress while it trains: published to a run's record without changing
any result, readable from other threads while it is written, a way to stop it; Ctrl-C
reaching a host whose main thread is inside cur_viro or clearmain during a long
training, and `viro train`'s one-line display on a terminal; the fleet board's estimate
of the time left."""
import io
import json
import os
import pty
import select
import signal
import subprocess
import sys
import threading
import time
from types import SimpleNamespace

import numpy as np
import pytest
from rich.console import Console

from helpers import HOST, PYTHON, ctrl_c, viro_process
from viro.history import demo
from viro.training import folds, progress, trainer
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


def test_a_run_whose_fold_models_are_done_says_it_works_out_their_limits(service,
                                                                         monkeypatch):
    """Between the fold models' last epoch and the model file, a board line says what
    the training does instead of an epoch it no longer has."""
    from viro.training.fleet import pools
    shown = []
    worked_out = folds.Beside.validation

    def validation(beside, request, outcome):
        member = worked_out(beside, request, outcome)   # the fold models joined
        shown.append(beside.run.snapshot())
        return member
    monkeypatch.setattr(folds.Beside, "validation", validation)
    run = trainer.Run(seed=3)
    finished = pools.train_request(sample_request(), service.address, 3, run=run,
                                   fold_count=2)
    assert finished.outcome.trained and finished.outcome.validation is not None
    assert [progress._epoch(snapshot) for snapshot in shown] \
        == ["limits from the fold models"]


def test_stopping_a_run_stops_the_fold_models_it_waits_for():
    """A run whose own training is done waits for its fold models: its snapshot tells
    their epochs, and stopping the run (Ctrl-C, a stopped fleet) stops them too instead
    of leaving them to train on to their limit."""
    run = trainer.Run(seed=0)
    beside = folds.Beside(2, seed=0, run=run)
    beside(np.random.default_rng(0).uniform(-1, 1, size=(3000, 20)), [30, 6, 30], 10 ** 7)
    run.phase = "done"  # what trainer.train leaves once clearmain has returned
    raised = []

    def join():
        try:
            beside.join()
        except BaseException as error:
            raised.append(error)

    try:
        deadline = time.monotonic() + 120
        while not (run.snapshot().epoch or 0) >= 2:
            assert time.monotonic() < deadline, run.snapshot()
            time.sleep(0.02)
        shown = run.snapshot()
        assert shown.phase == "folds" and shown.epoch_limit is None
        assert progress._epoch(shown) == "fold models, epoch %d / ?" % shown.epoch
        waiting = threading.Thread(target=join)
        waiting.start()
        run.stop()
        waiting.join(timeout=60)
        assert not waiting.is_alive(), "the fold models train on"
        assert len(raised) == 1 and isinstance(raised[0], KeyboardInterrupt)
        assert run.snapshot().phase == "done"
    finally:
        beside.stop()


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
    # soon after it starts: the kernel may stop early by its stopping rule, and the
    # interrupt passes through the entry wherever it lands (query or kernel)
    time.sleep(0.5)
    sent = time.monotonic()
    child.send_signal(signal.SIGINT)
    stdout, stderr = child.communicate(timeout=60)
    print("stopped %.2f s after the signal" % (time.monotonic() - sent))
    assert "finished" not in stdout
    assert stderr.rstrip().endswith("KeyboardInterrupt"), stderr
    assert entry in stderr


def test_a_progress_record_read_while_the_kernel_writes_it_is_never_torn(service):
    """Readers on other threads, as fast as they can, while the kernel publishes every
    epoch: each triple read is one epoch's (its error and change are that epoch's)."""
    run = trainer.Run(seed=1)
    request = sample_request(layer=[8, 3, 8])
    found = {}
    worker = threading.Thread(target=lambda: found.update(
        outcome=trainer.train(request, service.address, run=run)))
    worker.start()
    reads = [[], []]

    def read(into):
        while worker.is_alive():
            progress = run.progress
            if progress is not None and run.phase == "training":
                into.append(progress.read())

    readers = [threading.Thread(target=read, args=(into,)) for into in reads]
    for reader in readers:
        reader.start()
    worker.join()
    for reader in readers:
        reader.join()
    spe = found["outcome"].run.spe
    seen = [(epoch, error, change) for into in reads for epoch, error, change in into
            if epoch is not None and epoch >= 2]
    assert len({epoch for epoch, _, _ in seen}) > 50, len(seen)
    torn = [(epoch, error, change) for epoch, error, change in seen
            if error != spe[epoch - 1] or change != spe[epoch - 1] - spe[epoch - 2]]
    assert torn == [], torn[:5]


def test_the_time_left_follows_the_clock_between_finished_models():
    """4 of 5 models in 10 s: 2.5 s left; nine seconds later, with none finished since,
    the pace so far says 4.75 s, not the 2.5 s of back then. Kept models set no pace."""
    clock = [0.0]
    display = progress.LiveDisplay(6, io.StringIO(), clock=lambda: clock[0])
    try:
        kept = SimpleNamespace(job=SimpleNamespace(source="kept.json"), status="skipped",
                               message="already trained", outcome=None)
        display.finished(kept)
        clock[0] = 10.0
        for k in range(4):
            display.finished(SimpleNamespace(
                job=SimpleNamespace(source="r%d.json" % k), status="trained", epochs=9,
                seconds=1.0, smallest_r2=0.9, outcome=object()))
        task = display.overall.tasks[0]
        column = progress.TimeLeftColumn()
        assert column.render(task).plain == "0:00:02"  # 2.5 s, rounded to even
        clock[0] = 19.0
        assert column.render(task).plain == "0:00:05"
        assert progress.time_left(19.0, 4, 5) == 19.0 / 4
        assert progress.time_left(19.0, 0, 5) is None
    finally:
        display.close()


def test_a_running_training_s_line_names_its_figures():
    """The live line of a training: its epoch, then its error and the error's last
    change, each named (bare numbers side by side say nothing of which is which)."""
    stream = io.StringIO()
    display = progress.LiveDisplay(1, stream, single=True)
    try:
        snapshot = trainer.Snapshot("training", 300000, 203, 8.8702e-4, -3.42e-6)
        display.update([(SimpleNamespace(name="big", index=0), snapshot, 0.2)])
        console = Console(file=io.StringIO(), width=120)
        with console.capture() as shown:
            console.print(display)
    finally:
        display.close()
    assert shown.get().split() == ["big", "epoch", "203", "/", "300000", "error",
                                   "8.8702e-04", "change", "-3.42e-06", "0.2", "s"]


def test_ctrl_c_during_a_single_training_on_a_terminal_stops_it(history, tmp_path):
    """The one-line display of `viro train` on a terminal: Ctrl-C while it shows the
    epochs stops the training, clears the line and leaves no model file."""
    path = tmp_path / "long.json"
    path.write_text(json.dumps(long_request()))
    primary, secondary = pty.openpty()
    child = viro_process("train", path, "--history", history, stderr=secondary,
                         start_new_session=True)
    os.close(secondary)
    shown = b""
    try:
        deadline = time.monotonic() + 120
        while shown.count(b" / 60000") < 3:  # the line has shown the kernel's epochs
            assert time.monotonic() < deadline and child.poll() is None, shown
            if select.select([primary], [], [], 0.5)[0]:
                shown += os.read(primary, 65536)
        stdout, _ = ctrl_c(child, timeout=60)
        while select.select([primary], [], [], 0.2)[0]:
            try:
                more = os.read(primary, 65536)
            except OSError:  # the terminal's other end closed
                break
            if not more:
                break
            shown += more
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
        os.close(primary)
    assert child.returncode == 130
    assert stdout == ""
    assert shown.rstrip().endswith(b"viro train: interrupted"), shown[-300:]
    assert not (tmp_path / "long.model.json").exists()
