"""Training a fleet of requests: many training requests in one go, on threads of this
process or on a Dask cluster, with one model file per request in an output folder and a
ledger ``fleet.csv`` of what became of each.

- Every training goes through :func:`viro.training.trainer.train` with a run of its own, so a
  model is byte for byte the one that request gives trained alone with the same seed,
  whatever trains beside it (the training facts, seconds and time stamps, aside).
- Model files are written here, in the process that leads the fleet, atomically: a
  cluster worker only returns the outcome, so a task that runs twice (its worker died)
  never writes anything twice, and an interruption never leaves half a file.
- A model already in the folder for the same request content and seed is kept and the
  request skipped, unless forced.
- Ctrl-C stops the trainings, keeps the finished model files and writes the ledger.

Local trainings run on threads: the kernel runs without the interpreter lock, and
threads measured as fast as worker processes here (see bench/fleet.py), with each
training's progress record at hand and the module loaded once.
"""
import csv
import dataclasses
import io
import json
import os
import queue
import threading
import time
from typing import List, Optional
import uuid

from viro import atomic
from viro.errors import ViroError
from viro.history import times
from viro.monitoring import model
from viro.training import checks as request_checks, request as reading, trainer

LEDGER = "fleet.csv"
MODEL_SUFFIX = ".model.json"
COLUMNS = ("request", "status", "points", "samples_before", "samples_after", "epochs",
           "seconds", "smallest_r2", "message")
PROGRESS_TOPIC = "viro-progress"


class FleetError(ViroError):
    """A fault of the fleet as a whole (no requests, clashing names, no cluster); the
    text says what to change."""


class TrainingStopped(Exception):
    """A cluster training ended early because its fleet was stopped."""


@dataclasses.dataclass
class Job:
    """One request of the fleet."""
    index: int
    source: str            # the request file as named
    name: str              # the request file's name without .json
    output: str            # its model file
    request: object = None
    seed: int = 0
    problem: Optional[str] = None  # why it cannot be trained at all


@dataclasses.dataclass
class Result:
    """One row of the ledger."""
    job: Job
    status: str            # trained, failed, skipped, interrupted, not started
    points: Optional[int] = None
    samples_before: Optional[int] = None
    samples_after: Optional[int] = None
    epochs: Optional[int] = None
    seconds: Optional[float] = None
    smallest_r2: Optional[float] = None
    message: str = ""

    @property
    def ok(self):
        return self.status in ("trained", "skipped")

    def row(self):
        def show(value, form):
            return "" if value is None else form % value
        return {"request": self.job.source, "status": self.status,
                "points": show(self.points, "%d"),
                "samples_before": show(self.samples_before, "%d"),
                "samples_after": show(self.samples_after, "%d"),
                "epochs": show(self.epochs, "%d"), "seconds": show(self.seconds, "%.1f"),
                "smallest_r2": show(self.smallest_r2, "%.4f"), "message": self.message}


# ---------------------------------------------------------------- the requests

def request_files(paths):
    """The request files named by ``paths``: files as given, folders as their ``*.json``
    files in name order (model files left out)."""
    found = []
    for path in paths:
        if os.path.isdir(path):
            inside = sorted(name for name in os.listdir(path)
                            if name.endswith(".json") and not name.endswith(MODEL_SUFFIX)
                            and os.path.isfile(os.path.join(path, name)))
            if not inside:
                raise FleetError("the folder %s holds no request files (*.json)" % path)
            found.extend(os.path.join(path, name) for name in inside)
        elif os.path.exists(path):
            found.append(path)
        else:
            raise FleetError("no request file or folder %s" % path)
    return found


def read_job(index, path, directory, seed):
    """The :class:`Job` of the request file ``path``; a file that cannot be read gets its
    ``problem`` instead of a request."""
    name = os.path.basename(path)
    if name.endswith(".json"):
        name = name[:-len(".json")]
    job = Job(index, path, name, os.path.join(directory, name + MODEL_SUFFIX), seed=seed)
    try:
        with open(path, encoding="utf-8") as f:
            job.request = json.load(f)
    except OSError as error:
        job.problem = "cannot read the request: %s" % error.strerror
    except ValueError as error:
        job.problem = "the request is not JSON: %s" % error
    else:
        job.seed, job.problem = reading.seed(job.request, seed)
    return job


def plan(paths, directory, seed=0):
    """The jobs of the request files or folders ``paths``, their model files in
    ``directory``. Two requests whose model files would be the same file are refused."""
    files = request_files(paths)
    if not files:
        raise FleetError("name at least one request file or folder")
    jobs = [read_job(k, path, directory, seed) for k, path in enumerate(files)]
    taken = {}
    for job in jobs:
        other = taken.setdefault(job.name, job)
        if other is not job:
            raise FleetError("%s and %s would both write %s; rename one of them"
                             % (other.source, job.source, job.output))
    return jobs


# ---------------------------------------------------------------- model files

def already_trained(job):
    """The ledger row of a model already in the folder for the same request content and
    seed, or None."""
    if job.problem is not None or not os.path.exists(job.output):
        return None
    try:
        kept = model.load_model(job.output)
    except (OSError, ValueError):  # not a model file this package reads: train again
        return None
    if kept.request != job.request or kept.seed != job.seed:
        return None
    seconds = kept.trained.get("seconds") if isinstance(kept.trained, dict) else None
    result = _document_facts(job, kept.document, seconds)
    result.status = "skipped"
    result.message = "already trained: %s" % job.output
    return result


# ---------------------------------------------------------------- outcomes

def _whole(value):
    return value if isinstance(value, int) and not isinstance(value, bool) else None


def _document_facts(job, document, seconds):
    info = document.get("Model_info", {}) if isinstance(document, dict) else {}
    r2 = [value for value in info.get("r2", []) if isinstance(value, (int, float))]
    return Result(job, "trained", points=len(info.get("r2", [])) or reading.point_count_or_none(job.request),
                  samples_before=_whole(document.get("BeforeCleanSamNum")),
                  samples_after=_whole(document.get("AfterCleanSamNum")),
                  epochs=_whole(info.get("count")), seconds=seconds,
                  smallest_r2=min(r2) if r2 else None)


def failure_message(outcome):
    """One line on why a training ended with the error document."""
    service = outcome.run.service_message
    if service:
        return "the cleaning service refused the query: %s" % service
    text = outcome.error_text.rstrip("\n")
    return text.splitlines()[-1] if text.strip() else "unknown failure"


def result_of(job, outcome):
    """The ledger row of a training's outcome (an :class:`trainer.Outcome`, a refusal
    or an exception from where it ran)."""
    if isinstance(outcome, trainer.Outcome):
        if outcome.trained:
            return _document_facts(job, outcome.document, outcome.seconds)
        run = outcome.run
        rows = run.samples_shape[0] if run.samples_shape else None
        return Result(job, "failed", points=reading.point_count_or_none(job.request), samples_after=rows,
                      epochs=run.count, seconds=outcome.seconds,
                      message=failure_message(outcome))
    if isinstance(outcome, trainer.TrainingRefused):
        return Result(job, "failed", points=reading.point_count_or_none(job.request),
                      message="refused before training: %s" % outcome)
    text = str(outcome).strip() or type(outcome).__name__
    return Result(job, "failed", points=reading.point_count_or_none(job.request),
                  message="%s: %s" % (type(outcome).__name__, text.splitlines()[0]))


def _one_line(text):
    return " ".join(str(text).split())


# ---------------------------------------------------------------- the ledger

class Ledger:
    """``fleet.csv`` in the output folder: one row per request, rewritten atomically at
    most once a second while the fleet runs and once at its end."""

    def __init__(self, directory, jobs):
        self.path = os.path.join(directory, LEDGER)
        self.results = {job.index: Result(job, "not started") for job in jobs}
        self._written = 0.0

    def record(self, result):
        self.results[result.job.index] = result
        if time.monotonic() - self._written >= 1.0:
            self.save()

    def rows(self):
        return [self.results[k].row() for k in sorted(self.results)]

    def save(self):
        text = io.StringIO()
        writer = csv.DictWriter(text, fieldnames=COLUMNS, lineterminator="\n")
        writer.writeheader()
        for row in self.rows():
            row["message"] = _one_line(row["message"])
            writer.writerow(row)
        atomic.write_bytes(self.path, text.getvalue().encode("utf-8"))
        self._written = time.monotonic()


def table(results):
    """The ledger as a text table."""
    headers = ("request", "status", "points", "before", "after", "epochs", "seconds",
               "min r2", "message")
    keys = COLUMNS
    rows = [[_one_line(result.row()[key]) for key in keys] for result in results]
    widths = [max([len(h)] + [len(row[k]) for row in rows]) for k, h in enumerate(headers)]
    right = {2, 3, 4, 5, 6, 7}

    def line(cells):
        parts = [cell.rjust(widths[k]) if k in right else cell.ljust(widths[k])
                 for k, cell in enumerate(cells)]
        return "  ".join(parts).rstrip()
    return "\n".join([line(headers)] + [line(row) for row in rows])


# ---------------------------------------------------------------- where trainings run

def train_request(request, address, seed, run=None, checks=True):
    """One training where it runs: the outcome, or the refusal of the check before
    training (made unless ``checks`` is false)."""
    if run is None:
        run = trainer.Run(seed=seed)
    if checks and run.before_training is None:
        run.before_training = request_checks.sample_check(
            reading.point_names_or_none(request))
    try:
        return trainer.train(request, address, run=run)
    except trainer.TrainingRefused as refusal:
        return refusal


class _Running:
    __slots__ = ("job", "run", "started")

    def __init__(self, job, run):
        self.job, self.run, self.started = job, run, time.monotonic()


class LocalPool:
    """Trainings on ``jobs`` threads of this process. The threads are daemons: when the
    fleet is interrupted they are asked to stop and never waited for."""

    def __init__(self, jobs, address, checks=True):
        self.address = address
        self.checks = checks
        self._todo = queue.Queue()
        self._done = queue.Queue()
        self._running = {}
        self._lock = threading.Lock()
        self._stopping = False
        self._threads = [threading.Thread(target=self._work, name="viro-fleet-%d" % k,
                                          daemon=True) for k in range(jobs)]
        for thread in self._threads:
            thread.start()

    def submit(self, job):
        self._todo.put(job)

    def _work(self):
        while True:
            job = self._todo.get()
            if job is None:
                return
            run = trainer.Run(seed=job.seed)
            with self._lock:
                if self._stopping:
                    return
                self._running[job.index] = _Running(job, run)
            try:
                outcome = train_request(job.request, self.address, job.seed, run=run,
                                        checks=self.checks)
            except BaseException as error:  # reported as the job's failure
                outcome = error
            with self._lock:
                del self._running[job.index]
                if self._stopping:
                    return
            self._done.put((job, outcome))

    def finished(self, timeout):
        """The (job, outcome) pairs finished so far, waiting up to ``timeout`` seconds
        for the first."""
        found = []
        try:
            found.append(self._done.get(timeout=timeout))
            while True:
                found.append(self._done.get_nowait())
        except queue.Empty:
            pass
        return found

    def running(self):
        """(job, snapshot, seconds running) of each training under way."""
        now = time.monotonic()
        with self._lock:
            under_way = list(self._running.values())
        return [(r.job, r.run.snapshot(), now - r.started) for r in under_way]

    def stop(self, patience=5.0):
        """Stops every training under way (each ends after the epoch it is in) and waits
        up to ``patience`` seconds for their threads to end, so that none is still
        inside the module when the interpreter exits."""
        with self._lock:
            self._stopping = True
            under_way = list(self._running.values())
        for running in under_way:
            running.run.stop()
        for _ in self._threads:
            self._todo.put(None)
        deadline = time.monotonic() + patience
        for thread in self._threads:
            thread.join(max(0.0, deadline - time.monotonic()))

    def close(self):
        for _ in self._threads:
            self._todo.put(None)


def cluster_training(request, address, seed, key, stop_event, checks=True):
    """A training on a Dask worker: publishes the run's progress to the client every
    half second, stops when the fleet's stop event is set, and returns the outcome
    without what cannot travel. It writes nothing. A stopped training raises
    :class:`TrainingStopped`: the kernel's KeyboardInterrupt would end the worker."""
    from distributed import Event, get_worker

    worker = get_worker()
    run = trainer.Run(seed=seed)
    started = time.monotonic()
    finished = threading.Event()
    stopped = threading.Event()

    def publish():
        stop = Event(stop_event, client=worker.client) if stop_event else None
        while not finished.wait(0.5):
            snapshot = run.snapshot()
            worker.log_event(PROGRESS_TOPIC, {
                "key": key, "phase": snapshot.phase, "epoch_limit": snapshot.epoch_limit,
                "epoch": snapshot.epoch, "error": snapshot.error,
                "change": snapshot.change, "seconds": time.monotonic() - started})
            if stop is not None and stop.is_set():
                stopped.set()
                run.stop()

    reporter = threading.Thread(target=publish, name="viro-progress", daemon=True)
    reporter.start()
    try:
        outcome = train_request(request, address, seed, run=run, checks=checks)
    except KeyboardInterrupt:
        if not stopped.is_set():
            raise
        raise TrainingStopped("the fleet was stopped") from None
    finally:
        finished.set()
    if isinstance(outcome, trainer.Outcome):
        return outcome.portable()
    return outcome


class ClusterPool:
    """Trainings as tasks of a ``dask.distributed`` cluster at ``scheduler``."""

    def __init__(self, scheduler, address, checks=True):
        self.checks = checks
        try:
            from distributed import Client, Event
        except ImportError as error:
            raise FleetError("--scheduler needs dask.distributed: pip install "
                             "'viro-train[cluster]' (%s)" % error)
        try:
            self.client = Client(scheduler, timeout="10s")
        except (OSError, TimeoutError) as error:
            raise FleetError("cannot reach the Dask scheduler at %s: %s" % (scheduler, error))
        self.address = address
        self.token = uuid.uuid4().hex[:12]
        self._stop_name = "viro-stop-" + self.token
        self._stop = Event(self._stop_name, client=self.client)
        self._jobs = {}
        self._futures = {}
        self._started = {}
        self._progress = {}
        self._done = queue.Queue()
        self.client.subscribe_topic(PROGRESS_TOPIC, self._heard)

    def _heard(self, event):
        message = event[1] if isinstance(event, tuple) else event
        if isinstance(message, dict) and message.get("key") in self._jobs:
            self._progress[message["key"]] = message

    def submit(self, job):
        key = "viro-train-%s-%d-%s" % (self.token, job.index, job.name)
        self._jobs[key] = job
        future = self.client.submit(cluster_training, job.request, self.address, job.seed,
                                    key, self._stop_name, self.checks, key=key,
                                    pure=False)
        self._futures[key] = future
        future.add_done_callback(lambda done, key=key: self._done.put(key))

    def finished(self, timeout):
        keys = []
        try:
            keys.append(self._done.get(timeout=timeout))
            while True:
                keys.append(self._done.get_nowait())
        except queue.Empty:
            pass
        found = []
        for key in keys:
            future = self._futures.pop(key)
            try:
                outcome = future.result()
            except BaseException as error:  # the task's own failure, or its worker's
                outcome = error
            self._progress.pop(key, None)
            found.append((self._jobs[key], outcome))
        return found

    def running(self):
        found = []
        for key, message in list(self._progress.items()):
            if key not in self._futures:
                continue
            snapshot = trainer.Snapshot(message["phase"], message["epoch_limit"],
                                        message["epoch"], message["error"],
                                        message["change"])
            found.append((self._jobs[key], snapshot, message["seconds"]))
        return found

    def stop(self):
        try:
            self._stop.set()
            self.client.cancel(list(self._futures.values()))
        except Exception:  # the cluster may be gone already; nothing is left to stop
            pass

    def close(self):
        try:
            self.client.unsubscribe_topic(PROGRESS_TOPIC)
            self.client.close()
        except Exception:  # closing a client whose scheduler went away
            pass


# ---------------------------------------------------------------- the fleet

@dataclasses.dataclass
class Summary:
    results: List[Result]
    interrupted: bool = False

    def count(self, *statuses):
        return sum(1 for result in self.results if result.status in statuses)

    @property
    def ok(self):
        return not self.interrupted and all(result.ok for result in self.results)


def request_problems(job):
    """What the request checks find wrong with a job's request, in one line ("" when
    nothing)."""
    if job.problem is not None:
        return job.problem
    return "; ".join(request_checks.check(job.request).problems)


def run(jobs, pool, display, ledger, force=False):
    """Trains ``jobs`` on ``pool`` (a :class:`LocalPool` or :class:`ClusterPool`),
    writing each model file as its training finishes; returns the :class:`Summary`.
    A request the checks find problems with fails at once unless ``force``, which also
    trains again the requests whose model is already there. On Ctrl-C the trainings are
    stopped and the summary says so."""
    waiting = {}
    for job in jobs:
        if job.problem is None and not force:
            job.problem = request_problems(job) or None
        kept = None if force else already_trained(job)
        if kept is not None:
            ledger.record(kept)
            display.finished(kept)
        elif job.problem is not None:
            failed = Result(job, "failed", message=job.problem)
            ledger.record(failed)
            display.finished(failed)
        else:
            waiting[job.index] = job
    # The largest trainings first, so that the last ones to finish are short.
    for job in sorted(waiting.values(), key=lambda job: -expected_work(job.request)):
        pool.submit(job)
    interrupted = False
    try:
        while waiting:
            for job, outcome in pool.finished(timeout=0.1):
                result = result_of(job, outcome)
                if result.status == "trained":
                    try:
                        model.write(job.output, job.request, outcome)
                    except OSError as error:
                        result = dataclasses.replace(
                            result, status="failed",
                            message="cannot write the model to %s: %s"
                                    % (job.output, error.strerror))
                ledger.record(result)
                del waiting[job.index]
                display.finished(result)
            display.update(pool.running())
    except KeyboardInterrupt:
        interrupted = True
        running = {job.index for job, _, _ in pool.running()}
        pool.stop()
        for index, job in waiting.items():
            status = "interrupted" if index in running else "not started"
            ledger.record(Result(job, status, points=reading.point_count_or_none(job.request)))
    finally:
        pool.close()
        display.close()
        ledger.save()
    results = [ledger.results[job.index] for job in jobs]
    return Summary(results, interrupted)


def expected_work(request):
    """A rough measure of a request's training work per epoch: the samples its periods,
    interval and oversampling give times the network's weights (0 when the request does
    not say)."""
    try:
        span = sum(max(0, times.parse(end) - times.parse(start))
                   for start, end in reading.periods(request))
        step = reading.sampling_period_seconds(request)
        samples = span / step + reading.oversampling_count(request)
        return samples * reading.weight_count(request) if step > 0 else 0.0
    except reading.UNREADABLE:  # a time text that is not one is a ValueError
        return 0.0


def default_jobs(requests):
    """The number of cores, at most the number of requests."""
    return max(1, min(os.cpu_count() or 1, requests))
