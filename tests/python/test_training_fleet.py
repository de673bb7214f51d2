"""Training a fleet of requests: every model file is the one its request gives trained
alone with its seed, on one thread, on several, and on a Dask cluster on loopback (also
when a worker dies mid-training); bad requests fail alone and are reported; Ctrl-C
keeps the finished models and leaves no partial file, and on a cluster also ends the
trainings on the workers, which stay up; the command's own faults."""
import csv
import json
import os
import signal
import socket
import subprocess
import sys
import time

import pytest

from helpers import ctrl_c, ending_with_this_process, free_port, reaped, viro_process
from viro import cli
from viro.history import demo
from viro.training import fleet, folds, trainer
from viro.monitoring import model
from viro.service.server import EmbeddedService

SHORTEST = "2021-06-01 18:48:17,2021-06-03 14:29:40"
ALL_PERIODS = ";".join(",".join(period) for period in demo.PERIODS)


def request(layer=(4, 2, 4), time=SHORTEST, **extra):
    """The sample request with other layer sizes and periods (its epoch limit is its
    interval, 300000: the trainings stop when their error settles)."""
    with open(demo.SAMPLE_REQUEST, encoding="utf-8") as f:
        made = json.load(f)
    made["layer"] = list(layer)
    made["Train_Data"]["time"] = time
    made.update(extra)
    return made


def long_request(layer=(30, 6, 30)):
    """A request over all three periods of the sample request, a minute apart: a few
    seconds of training."""
    made = request(layer, time=ALL_PERIODS)
    made["Train_Data"]["interval"] = 60000
    return made


def minutes_request(layer):
    """A request over all three periods of the sample request, 20 s apart: with layers
    of (150, 30, 150) or more, a minute or more of training alone (about 400 epochs)."""
    made = request(layer, time=ALL_PERIODS)
    made["Train_Data"]["interval"] = 20000
    return made


def write_requests(folder, requests):
    os.makedirs(folder, exist_ok=True)
    for name, content in requests.items():
        with open(os.path.join(folder, name + ".json"), "w", encoding="utf-8") as f:
            f.write(content if isinstance(content, str) else json.dumps(content))
    return str(folder)


def trained_content(path):
    """A model file's content without the facts of the training itself (seconds, time)."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    contents = json.loads(text)
    if isinstance(contents, dict) and "trained" in contents and "document" in contents:
        contents.pop("trained")
        return json.dumps(contents, sort_keys=True)
    return text


def alone(service, made, seed, folder):
    """The content of the model file that training ``made`` alone with ``seed`` (and
    its fold models) gives."""
    beside = folds.Beside(folds.FOLDS, seed)
    outcome = trainer.train(made, service.address, seed=seed, before_training=beside)
    assert outcome.trained, outcome.error_text
    path = os.path.join(str(folder), "alone.model.json")
    model.write(path, made, outcome, validation=beside.validation(made, outcome))
    return trained_content(path)


def ledger(directory):
    with open(os.path.join(directory, fleet.LEDGER), encoding="utf-8", newline="") as f:
        rows = list(csv.DictReader(f))
    assert list(rows[0]) == list(fleet.COLUMNS)
    return {os.path.basename(row["request"])[:-len(".json")]: row for row in rows}


@pytest.fixture(scope="module")
def history(demo_history):
    return demo_history


@pytest.fixture(scope="module")
def service(history):
    with EmbeddedService(history) as running:
        trainer.load(running.address)
        yield running


def test_a_fleet_trains_each_request_as_alone_and_reports_the_bad_ones(
        history, service, tmp_path):
    missing = request()
    del missing["layer"]
    unknown = request()
    unknown["Train_Data"]["points"] = unknown["Train_Data"]["points"].replace(
        demo.BEARING, "NO_SUCH_POINT")
    # three hours in which the vibration transmitter is stuck: a constant column
    constant = request((2, 1, 2), time="2020-10-14 15:20:00,2020-10-14 18:00:00")
    constant["Train_Data"].update(dead="0,0,0,0,0,0", interval=60000)
    folder = write_requests(tmp_path / "requests", {
        "a": request(), "b": request((3, 1, 3), seed=5), "c": request((5, 2, 5)),
        "missing_member": missing, "unknown_point": unknown, "not_json": "{nope",
        "bad_seed": request(seed="five"), "constant": constant})
    out = str(tmp_path / "models")
    command = viro_process("train", folder, "-o", out, "--jobs", "3", "--seed", "2",
                           "--history", history)
    stdout, stderr = command.communicate(timeout=600)
    assert command.returncode == 1, stderr
    rows = ledger(out)
    assert {name: row["status"] for name, row in rows.items()} == {
        "a": "trained", "b": "trained", "c": "trained", "missing_member": "failed",
        "unknown_point": "failed", "not_json": "failed", "bad_seed": "failed",
        "constant": "failed"}
    assert sorted(os.listdir(out)) == ["a.model.json", "b.model.json", "c.model.json",
                                       fleet.LEDGER]
    assert "`layer`" in rows["missing_member"]["message"]
    assert "not JSON" in rows["not_json"]["message"]
    assert "seed must be a whole number" in rows["bad_seed"]["message"]
    assert "refused the query" in rows["unknown_point"]["message"]
    assert "NO_SUCH_POINT" in rows["unknown_point"]["message"]
    assert "refused before training: %s is constant" % demo.VIBRATION in \
        rows["constant"]["message"]
    for name, seed in (("a", 2), ("b", 5), ("c", 2)):
        with open(os.path.join(folder, name + ".json"), encoding="utf-8") as f:
            made = json.load(f)
        assert trained_content(os.path.join(out, name + ".model.json")) == \
            alone(service, made, seed, tmp_path)
        document = model.load_model(os.path.join(out, name + ".model.json")).document
        info = document["Model_info"]
        assert rows[name]["epochs"] == str(info["count"])
        assert rows[name]["points"] == "6"
        assert rows[name]["samples_before"] == str(document["BeforeCleanSamNum"])
        assert rows[name]["samples_after"] == str(document["AfterCleanSamNum"])
        assert rows[name]["smallest_r2"] == "%.4f" % min(info["r2"])
        held_out = model.load_model(os.path.join(out, name + ".model.json")).validation.r2
        assert rows[name]["smallest_validation_r2"] == "%.4f" % held_out.min()
    # the same as a table on standard output, and one log line per model elsewhere
    for name in rows:
        assert os.path.join(folder, name + ".json") in stdout
    assert "3 of 8 models trained, 5 failed" in stdout
    assert len([line for line in stderr.splitlines() if line.startswith("[")]) == 8


class Cluster:
    """A dask.distributed scheduler and workers, each a process of its own on loopback."""

    def __init__(self, workers=2, logs=None):
        """``logs``: a folder for each worker's standard error (worker-PORT.log)."""
        self.port = free_port()
        self.address = "tcp://127.0.0.1:%d" % self.port
        dask = os.path.join(os.path.dirname(sys.executable), "dask")
        self.scheduler = subprocess.Popen(ending_with_this_process(
            [dask, "scheduler", "--host", "127.0.0.1", "--port", str(self.port),
             "--no-dashboard"]), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.workers = {}
        self.logs = {}
        for _ in range(workers):
            port = free_port()
            address = "tcp://127.0.0.1:%d" % port
            log = subprocess.DEVNULL
            if logs is not None:
                self.logs[address] = os.path.join(str(logs), "worker-%d.log" % port)
                log = open(self.logs[address], "w")
            self.workers[address] = subprocess.Popen(ending_with_this_process(
                [dask, "worker", self.address, "--nthreads", "1", "--host", "127.0.0.1",
                 "--worker-port", str(port), "--no-dashboard", "--no-nanny"]),
                stdout=subprocess.DEVNULL, stderr=log)
            if log is not subprocess.DEVNULL:
                log.close()
        from distributed import Client

        with Client(self.address, timeout="60s") as client:
            client.wait_for_workers(workers, timeout=120)

    def stop(self):
        for process in [*self.workers.values(), self.scheduler]:
            if process.poll() is None:
                process.kill()
            process.wait(timeout=30)


@pytest.fixture
def cluster():
    running = Cluster()
    try:
        yield running
    finally:
        running.stop()


def local_fleet(jobs, directory, pool):
    ledger_ = fleet.Ledger(directory, jobs)
    os.makedirs(directory, exist_ok=True)
    return fleet.run(jobs, pool, fleet_display(), ledger_)


class fleet_display:
    """A display that remembers what it was shown and may act on it."""

    def __init__(self, on_update=None):
        self.shown, self.done, self.told_lines, self.on_update = [], [], [], on_update

    def update(self, running):
        self.shown.append(running)
        if self.on_update is not None:
            self.on_update(running)

    def finished(self, result):
        self.done.append(result)

    def told(self, text):
        self.told_lines.append(text)

    def close(self):
        pass


def test_models_are_the_same_on_one_thread_four_threads_and_a_cluster(
        service, cluster, tmp_path):
    folder = write_requests(tmp_path / "requests", {
        "k%d" % k: request(layer, seed=seed) for k, (layer, seed) in enumerate(
            [((4, 2, 4), 0), ((3, 1, 3), 1), ((5, 2, 5), 2), ((4, 2, 4), 3), ((6, 3, 6), 4)])})
    made = {}
    for label, pool in (("one", lambda: fleet.LocalPool(1, service.address)),
                        ("four", lambda: fleet.LocalPool(4, service.address)),
                        ("cluster", lambda: fleet.ClusterPool(cluster.address,
                                                              service.address))):
        directory = str(tmp_path / label)
        jobs = fleet.plan([folder], directory)
        summary = local_fleet(jobs, directory, pool())
        assert summary.ok, [r.message for r in summary.results]
        made[label] = {job.name: trained_content(job.output) for job in jobs}
    assert made["one"] == made["four"] == made["cluster"]
    assert len(made["one"]) == 5


@pytest.mark.parametrize("end", ["kill", "terminate"], ids=["SIGKILL", "SIGTERM"])
def test_a_cluster_fleet_completes_when_a_worker_dies_mid_training(
        service, cluster, tmp_path, end):
    from distributed import Client

    requests = {"m%d" % k: request((30, 6, 30), seed=k, time=ALL_PERIODS)
                for k in range(2)}
    folder = write_requests(tmp_path / "requests", requests)
    directory = str(tmp_path / "models")
    os.makedirs(directory)
    jobs = fleet.plan([folder], directory)
    killed = []
    watcher = Client(cluster.address, timeout="30s")

    def kill_a_training_worker(running):
        if killed or not any(s.phase == "training" for _, s, _ in running):
            return
        for address, keys in watcher.processing().items():
            if keys and address in cluster.workers:
                getattr(cluster.workers[address], end)()
                killed.append(address)
                return

    try:
        pool = fleet.ClusterPool(cluster.address, service.address)
        display = fleet_display(kill_a_training_worker)
        summary = fleet.run(jobs, pool, display, fleet.Ledger(directory, jobs))
    finally:
        watcher.close()
    assert killed, "no worker was seen training"
    assert summary.ok, [r.message for r in summary.results]
    # the board said so, naming the training that had to start again
    left = [line for line in display.told_lines if line.startswith(
        "worker %s left the cluster; " % killed[0])]
    assert len(left) == 1 and " again on another worker" in left[0], display.told_lines
    restarted = left[0].split("; ", 1)[1].rsplit(" start", 1)[0].split(", ")
    assert restarted and set(restarted) <= set(requests), left
    assert sorted(os.listdir(directory)) == sorted(
        [name + ".model.json" for name in requests] + [fleet.LEDGER])
    # a training started again gives the file it gives alone (the others on a cluster:
    # test_models_are_the_same_on_one_thread_four_threads_and_a_cluster)
    for name in restarted:
        made = requests[name]
        assert trained_content(os.path.join(directory, name + ".model.json")) == \
            alone(service, made, made["seed"], tmp_path)


def test_ctrl_c_keeps_the_finished_models_and_no_partial_file(history, tmp_path):
    folder = write_requests(tmp_path / "requests", {
        "short1": request(), "short2": request((3, 1, 3)),
        "long1": long_request(), "long2": long_request((30, 5, 30))})
    out = str(tmp_path / "models")
    command = viro_process("train", folder, "-o", out, "--jobs", "4", "--history",
                           history, start_new_session=True)
    seen = []
    for line in command.stderr:
        seen.append(line)
        if len([ln for ln in seen if ln.startswith("[")]) == 2:
            break
    finished = {line.split(":")[0].split()[-1] for line in seen if line.startswith("[")}
    assert finished == {os.path.join(folder, "short1.json"),
                        os.path.join(folder, "short2.json")}, seen
    stdout, stderr = ctrl_c(command, timeout=120)
    assert command.returncode == 130, stderr
    assert "interrupted; 2 of 4 models finished" in stderr
    assert sorted(os.listdir(out)) == ["fleet.csv", "short1.model.json", "short2.model.json"]
    for name in ("short1", "short2"):
        with open(os.path.join(out, name + ".model.json"), encoding="utf-8") as f:
            assert json.load(f)
    rows = ledger(out)
    assert {name: row["status"] for name, row in rows.items()} == {
        "short1": "trained", "short2": "trained", "long1": "interrupted",
        "long2": "interrupted"}


def test_ctrl_c_stops_a_cluster_fleet_and_its_trainings_on_the_workers(
        history, service, tmp_path):
    """Ctrl-C during a fleet on a cluster: the command ends as it does locally, and the
    trainings under way on the workers end too instead of running on to their end (each
    of the long ones trains for a minute or more alone), leaving the workers free for
    the next fleet."""
    from distributed import Client

    cluster = Cluster(workers=3)  # a worker of its own for each request
    watcher = None
    try:
        watcher = Client(cluster.address, timeout="30s")
        folder = write_requests(tmp_path / "requests", {
            "short": request(), "long1": minutes_request((200, 40, 200)),
            "long2": minutes_request((150, 30, 150))})
        out = str(tmp_path / "models")
        command = viro_process("train", folder, "-o", out, "--scheduler", cluster.address,
                               "--history", history, start_new_session=True)
        with reaped(command):
            line = command.stderr.readline()
            while ": warning: " in line:  # the requests' `epoch` and `type`, not read
                line = command.stderr.readline()
            assert line.startswith("[") and os.path.join(folder, "short.json") in line, \
                line + command.stderr.read()

            def training_events():
                seen = {}
                for _, message in watcher.get_events(fleet.PROGRESS_TOPIC):
                    if message["phase"] == "training":
                        name = message["key"].rsplit("-", 1)[-1]
                        seen[name] = seen.get(name, 0) + 1
                return seen

            # both long trainings inside the kernel, their progress heard more than once
            deadline = time.monotonic() + 120
            while not all(training_events().get(name, 0) >= 3
                          for name in ("long1", "long2")):
                assert time.monotonic() < deadline, training_events()
                assert command.poll() is None, command.stderr.read()
                time.sleep(0.2)
            executing = watcher.run(lambda dask_worker: dask_worker.state.executing_count)
            assert sum(executing.values()) == 2, executing
            sent = time.monotonic()
            stdout, stderr = ctrl_c(command, timeout=60)
        assert command.returncode == 130, stderr
        assert "interrupted; 1 of 3 models finished" in stderr
        assert sorted(os.listdir(out)) == ["fleet.csv", "short.model.json"]
        with open(os.path.join(folder, "short.json"), encoding="utf-8") as f:
            made = json.load(f)
        assert trained_content(os.path.join(out, "short.model.json")) == \
            alone(service, made, 0, tmp_path)
        rows = ledger(out)
        assert {name: row["status"] for name, row in rows.items()} == {
            "short": "trained", "long1": "interrupted", "long2": "interrupted"}

        # every worker still there and none of them training any more
        def busy():
            executing = watcher.run(lambda dask_worker: dask_worker.state.executing_count,
                                    on_error="return")
            lost = {address: repr(answer) for address, answer in executing.items()
                    if not isinstance(answer, int)}
            assert not lost and sorted(executing) == sorted(cluster.workers), \
                "workers lost: %s of %s" % (lost or executing, sorted(cluster.workers))
            return {address: count for address, count in executing.items() if count}

        deadline = time.monotonic() + 30
        while busy():
            assert time.monotonic() < deadline, "still training: %s" % busy()
            time.sleep(0.2)
        print("the workers were idle %.2f s after Ctrl-C" % (time.monotonic() - sent))
        assert not any(watcher.processing().values()), watcher.processing()

        # the next fleet on the same cluster trains every request
        directory = str(tmp_path / "next")
        jobs = fleet.plan([write_requests(tmp_path / "next_requests", {
            "n%d" % k: request(layer) for k, layer in enumerate(
                [(4, 2, 4), (3, 1, 3), (5, 2, 5)])})], directory)
        summary = local_fleet(jobs, directory,
                              fleet.ClusterPool(cluster.address, service.address))
        assert summary.ok, [r.message for r in summary.results]
        assert all(os.path.exists(job.output) for job in jobs)
    finally:
        if watcher is not None:
            watcher.close()
        cluster.stop()


@pytest.mark.parametrize("arguments, message", [
    (["{a}", "{b}"], "training several requests needs -o DIR"),
    (["{a}", "{other}/a.json", "-o", "{out}"], "would both write"),
    (["{a}", "{missing}", "-o", "{out}"], "no request file or folder"),
    (["{empty}", "-o", "{out}"], "holds no request files"),
    (["{a}", "{b}", "-o", "{out}", "--jobs", "0"], "--jobs takes a number of at least 1"),
])
def test_command_faults_of_a_fleet(tmp_path, capsys, arguments, message):
    write_requests(tmp_path, {"a": request(), "b": request()})
    write_requests(tmp_path / "other", {"a": request()})
    os.makedirs(tmp_path / "empty")
    names = dict(a=tmp_path / "a.json", b=tmp_path / "b.json", other=tmp_path / "other",
                 missing=tmp_path / "nothing.json", empty=tmp_path / "empty",
                 out=tmp_path / "out")
    argv = ["train", *[part.format(**names) for part in arguments],
            "--history", str(tmp_path / "history.sqlite")]
    assert cli.main(argv) == 2
    assert message in capsys.readouterr().err
    assert not os.path.exists(tmp_path / "out" / fleet.LEDGER)


def test_models_already_trained_for_the_same_request_are_skipped_unless_forced(
        history, tmp_path, capsys):
    folder = write_requests(tmp_path / "requests", {
        "a": request(), "b": request((3, 1, 3)), "c": request((5, 2, 5), seed=3)})
    out = str(tmp_path / "models")

    def train(*extra):
        status = cli.main(["train", folder, "-o", out, "--history", history, *extra])
        printed = capsys.readouterr()
        files = {name: os.stat(os.path.join(out, name + ".model.json")).st_ino
                 for name in "abc"}
        return status, printed, files, ledger(out)

    status, _, first, _ = train()
    assert status == 0
    status, printed, again, rows = train()
    assert status == 0 and again == first
    assert {row["status"] for row in rows.values()} == {"skipped"}
    assert "3 of 3 models trained, 3 of them kept from before" in printed.out
    assert "already trained" in printed.err
    assert rows["a"]["epochs"] and rows["a"]["smallest_r2"]

    # new content, a new seed from the command line: trained again
    write_requests(folder, {"a": request((4, 1, 4))})
    status, _, changed, rows = train("--seed", "1")
    assert status == 0
    assert {name: row["status"] for name, row in rows.items()} == {
        "a": "trained", "b": "trained", "c": "skipped"}
    assert changed["c"] == first["c"] and changed["a"] != first["a"] \
        and changed["b"] != first["b"]

    status, _, forced, rows = train("--seed", "1", "--force")
    assert status == 0
    assert {row["status"] for row in rows.values()} == {"trained"}
    assert all(forced[name] != changed[name] for name in "abc")


def test_a_request_alone_trains_with_its_own_seed_as_in_a_fleet(history, tmp_path, capsys):
    folder = write_requests(tmp_path / "requests", {"own": request(seed=5),
                                                    "bad": request(seed=-1)})
    alone_path = str(tmp_path / "own.model.json")
    assert cli.main(["train", os.path.join(folder, "own.json"), "-o", alone_path,
                     "--seed", "1", "--history", history]) == 0
    assert model.load_model(alone_path).seed == 5
    assert cli.main(["train", os.path.join(folder, "bad.json"), "-o", alone_path,
                     "--history", history]) == 2
    assert "seed must be a whole number" in capsys.readouterr().err
    out = str(tmp_path / "fleet")
    cli.main(["train", folder, "-o", out, "--seed", "1", "--history", history])
    assert trained_content(os.path.join(out, "own.model.json")) == \
        trained_content(alone_path)


class RecordingPool:
    """A pool that trains nothing: it keeps the order the jobs came in."""

    def __init__(self):
        self.submitted = []

    def submit(self, job):
        self.submitted.append(job)

    def completed(self):
        for job in self.submitted:
            yield job, fleet.Finished(trainer.TrainingRefused("not trained here"))

    def running(self):
        return []

    def notices(self):
        return []

    def stop(self):
        pass

    def close(self):
        pass


def test_the_largest_trainings_start_first(tmp_path):
    oversampled = request(smote=True)
    oversampled["smote_config"] = [{"LAY_CHECKED": True, "pointId": demo.CURRENT,
                                    "number": 100000, "max": 1000, "min": 0}]
    dense = request((30, 6, 30), time=ALL_PERIODS)
    dense["Train_Data"]["interval"] = 60000
    # in name order, the smallest first; the two small ones alike
    folder = write_requests(tmp_path / "requests", {
        "p0_small": request(), "p1_small": request(), "p2_wide": request((30, 6, 30)),
        "p3_oversampled": oversampled, "p4_all_periods": request((30, 6, 30), time=ALL_PERIODS),
        "p5_all_periods_dense": dense})
    jobs = fleet.plan([folder], str(tmp_path / "models"))
    pool = RecordingPool()
    summary = fleet.run(jobs, pool, fleet_display(), fleet.Ledger(None, jobs))
    assert [job.name for job in pool.submitted] == [
        "p5_all_periods_dense", "p3_oversampled", "p4_all_periods", "p2_wide", "p0_small",
        "p1_small"]
    assert [result.message for result in summary.results] == \
        ["refused before training: not trained here"] * 6


@pytest.mark.parametrize("several", [False, True], ids=["one request", "a fleet"])
def test_request_warnings_are_shown_for_one_request_and_in_a_fleet(history, tmp_path, capsys,
                                                                   several):
    # the sample request's `epoch` is not read: a warning, not a problem
    folder = write_requests(tmp_path / "requests", {"a": request(), "b": request((3, 1, 3))})
    names = ["a", "b"] if several else ["a"]
    paths = [os.path.join(folder, name + ".json") for name in names]
    out = str(tmp_path / ("models" if several else "a.model.json"))
    assert cli.main(["train", *paths, "-o", out, "--history", history]) == 0
    told = [line for line in capsys.readouterr().err.splitlines()
            if line.startswith("viro train: ")]
    where = ["%s: " % path if several else "" for path in paths]
    assert told == ["viro train: %swarning: `epoch` is not read: the epoch limit is "
                    "`Train_Data.interval` (300000), which is also the sampling period"
                    % prefix for prefix in where]


def test_after_a_kill_the_ledger_names_every_model_file_there(history, tmp_path):
    """SIGKILL gives no chance to write anything more: the ledger is already written
    for each model file there."""
    folder = write_requests(tmp_path / "requests", {
        "short1": request(), "short2": request((3, 1, 3)),
        "long1": long_request(), "long2": long_request((30, 5, 30))})
    out = str(tmp_path / "models")
    command = viro_process("train", folder, "-o", out, "--jobs", "4", "--history", history)
    finished = 0
    for line in command.stderr:
        finished += line.startswith("[")
        if finished == 2:
            break
    command.kill()
    command.communicate(timeout=60)
    there = {name[:-len(".model.json")] for name in os.listdir(out)
             if name.endswith(".model.json")}
    assert {"short1", "short2"} <= there
    for name in there:
        assert model.load_model(os.path.join(out, name + ".model.json")).document
    rows = ledger(out)
    assert {name for name, row in rows.items() if row["status"] == "trained"} == there
    assert {row["status"] for name, row in rows.items() if name not in there} == \
        {"not started"}


def test_a_worker_sent_sigterm_ends_the_progress_of_its_training_quietly(service, tmp_path):
    """SIGTERM shuts a worker down while a training runs on it: the training stops, so
    that the worker is gone well within distributed's 30-second close timeout, and its
    progress thread ends without a traceback in the worker's log."""
    from distributed import Client

    cluster = Cluster(workers=1, logs=tmp_path)
    (address, process), = cluster.workers.items()
    try:
        with Client(cluster.address, timeout="30s") as client:
            key = "viro-train-sigterm"
            future = client.submit(fleet.cluster_training, minutes_request((150, 30, 150)),
                                   service.address, 0, key, "viro-stop-sigterm", key=key,
                                   pure=False)
            deadline = time.monotonic() + 120
            while not any(message["phase"] == "training"
                          for _, message in client.get_events(fleet.PROGRESS_TOPIC)):
                assert time.monotonic() < deadline and not future.done()
                time.sleep(0.2)
            process.send_signal(signal.SIGTERM)
            process.wait(timeout=20)
            future.cancel()
    finally:
        cluster.stop()
    with open(cluster.logs[address], encoding="utf-8") as f:
        log = f.read()
    assert "SIGTERM" in log  # the worker's own log of its shutdown is there
    assert "Traceback" not in log and "event_is_set" not in log, log


@pytest.mark.parametrize("several", [False, True], ids=["one request", "a fleet"])
def test_ctrl_c_ends_the_command_while_a_service_does_not_answer(tmp_path, several):
    """A training waiting for a service that never answers cannot stop at once: Ctrl-C
    still ends the command within seconds, not after the query's read timeout."""
    folder = write_requests(tmp_path / "requests", {"a": request(), "b": request()})
    paths = [os.path.join(folder, "a.json")] + ([os.path.join(folder, "b.json")]
                                                 if several else [])
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)  # connections complete, nothing ever answers
        command = viro_process("train", *paths, "-o", str(tmp_path / "out"), "--service",
                               "127.0.0.1:%d" % listener.getsockname()[1],
                               start_new_session=True)
        listener.settimeout(120)
        waiting, _ = listener.accept()  # a query is sent: the command waits on it now
        time.sleep(0.2)
        with reaped(command):
            _, stderr = ctrl_c(command, timeout=60)
    assert command.returncode == 130, stderr
    assert "viro train: interrupted" in stderr
