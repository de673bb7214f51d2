"""Where a fleet's trainings run: on threads of this process (:class:`LocalPool`) or as
tasks of a Dask cluster (:class:`ClusterPool`). A pool takes jobs (``submit``), hands
back each job with its :class:`Finished` as it completes (``completed``), tells what is
under way (``running``) and what befell the cluster (``notices``), and stops its
trainings (``stop``).

Local trainings run on threads: the kernel runs without the interpreter lock, and
threads measured as fast as worker processes here (see bench/fleet.py), with each
training's progress record at hand and the module loaded once. A cluster worker only
returns the outcome; the model files are written where the fleet is led, so a task that
runs twice (its worker died) never writes anything twice.
"""
import concurrent.futures
import threading
import time
import uuid

from viro import request as reading
from viro.training import checks, folds, trainer

from .jobs import FleetError
from .ledger import Finished

PROGRESS_TOPIC = "viro-progress"
CLUSTER_TOPIC = "all"     # where the scheduler tells of workers that come and go
PUBLISH_EVERY = 0.5       # seconds between two progress messages of a cluster training
STOP_PATIENCE = 5.0       # seconds a stopped local pool waits for its trainings to end


class TrainingStopped(Exception):
    """A training that ended early because its fleet was stopped."""


def train_request(request, address, seed, run=None, force=False, fold_count=folds.FOLDS):
    """One training where it runs, checked before the kernel starts, with
    ``fold_count`` fold models beside it (none for 0) whose validation its outcome
    carries: its :class:`Finished`. The check refuses a training whose cleaned samples
    are of no use (the refusal is the outcome); with ``force`` it only tells, and fold
    models that are not usable are told too, the model going without them. A ``run``
    made by the caller may carry a ``before_training`` check of its own, made first."""
    if run is None:
        run = trainer.Run(seed=seed)
    told = []
    first = run.before_training
    check = checks.sample_check(reading.point_names_or_none(request))

    def before_training(samples, layer, epochs):
        if first is not None:
            first(samples, layer, epochs)
        try:
            check(samples, layer, epochs)
        except trainer.TrainingRefused as refusal:
            if not force:
                raise
            told.append("warning (--force): %s" % refusal)

    run.before_training = before_training
    beside = None
    if fold_count:
        beside = run.before_training = folds.Beside(fold_count, seed, check=before_training,
                                                    run=run)
    try:
        outcome = trainer.train(request, address, run=run)
        if beside is not None and outcome.trained:
            run.phase = "validation"
            try:
                outcome.validation = beside.validation(request, outcome)
            except folds.FoldError as error:
                if not force:
                    raise
                told.append("warning (--force): %s; the model alarms by its QCUL lines"
                            % error)
    except trainer.TrainingRefused as refusal:
        outcome = refusal
    finally:
        if beside is not None:
            beside.stop()
    return Finished(outcome, tuple(told))


class LocalPool:
    """Trainings on ``jobs`` threads of this process, each query sending ``headers``
    (the service's access token).

    The executor's threads schedule the trainings; each training itself runs on a
    daemon thread of its own that its executor thread waits for. A stopped pool waits
    STOP_PATIENCE seconds for its trainings, then lets its executor threads go: the
    interpreter joins those at exit, and a training that cannot stop at once (a query
    to a service that does not answer) must not hold the exit for its timeout."""

    def __init__(self, jobs, address, force=False, headers=None, fold_count=folds.FOLDS):
        self.address = address
        self.force = force
        self.fold_count = fold_count
        self.headers = dict(headers or {})
        self._executor = concurrent.futures.ThreadPoolExecutor(
            max_workers=jobs, thread_name_prefix="viro-fleet")
        self._futures = {}
        self._running = {}
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._abandoned = threading.Event()

    def submit(self, job):
        self._futures[self._executor.submit(self._train, job)] = job

    def _train(self, job):
        run = trainer.Run(seed=job.seed, before_training=self._unless_stopping,
                          headers=self.headers)
        done = []
        ended = threading.Event()

        def train():
            try:
                done.append(train_request(job.request, self.address, job.seed, run=run,
                                          force=self.force, fold_count=self.fold_count))
            except BaseException as error:  # the job's failure, told in its row
                done.append(Finished(error))
            finally:
                ended.set()

        with self._lock:
            if self._stopping.is_set():
                return Finished(TrainingStopped("the fleet was stopped"))
            self._running[job.index] = (job, run, time.monotonic())
        try:
            threading.Thread(target=train, name="viro-training-%d" % job.index,
                             daemon=True).start()
            while not ended.wait(0.1):
                if self._abandoned.is_set():
                    return Finished(TrainingStopped("the fleet was stopped"))
            return done[0]
        finally:
            with self._lock:
                del self._running[job.index]

    def _unless_stopping(self, samples, layer, epochs):
        if self._stopping.is_set():
            raise trainer.TrainingRefused("the fleet was stopped")

    def completed(self):
        """(job, :class:`Finished`) of each training submitted, as each completes."""
        for future in concurrent.futures.as_completed(self._futures):
            yield self._futures[future], future.result()

    def running(self):
        """(job, snapshot, seconds running) of each training under way."""
        now = time.monotonic()
        with self._lock:
            under_way = list(self._running.values())
        return [(job, run.snapshot(), now - started) for job, run, started in under_way]

    def notices(self):
        return []

    def stop(self):
        """Stops every training: those not started never start, those under way end
        after the epoch they are in (or before the kernel starts). Waits up to
        STOP_PATIENCE seconds for them, so that none is left inside the module, then
        lets go of those still running."""
        with self._lock:
            self._stopping.set()
        self._executor.shutdown(wait=False, cancel_futures=True)
        deadline = time.monotonic() + STOP_PATIENCE
        while time.monotonic() < deadline:
            with self._lock:
                under_way = [run for _, run, _ in self._running.values()]
            if not under_way:
                break
            for run in under_way:  # again until it ends: a run asked before its kernel
                run.stop()         # started may not have heard
            time.sleep(0.05)
        self._abandoned.set()

    def close(self):
        self._executor.shutdown(wait=False)


def _worker_is_closing(worker):
    # dask.distributed is optional (the extra "cluster"): this runs on a cluster worker
    from distributed.core import Status

    return worker.status not in (Status.running, Status.paused)


def cluster_training(request, address, seed, key, stop_name, force=False,
                     fold_count=folds.FOLDS):
    """A training on a Dask worker: publishes the run's progress to the client every
    PUBLISH_EVERY seconds, stops when the fleet's stop event is set, and returns its
    :class:`Finished` without what cannot travel. It writes nothing. A stopped training
    raises :class:`TrainingStopped`: the kernel's KeyboardInterrupt would end the
    worker. When the worker shuts down (SIGTERM), the training stops after the epoch it
    is in, so that the worker need not wait for it, and the progress ends quietly; the
    scheduler gives the training to another worker."""
    # dask.distributed is optional (the extra "cluster"): this runs on a cluster worker
    from distributed import Event, get_worker

    worker = get_worker()
    run = trainer.Run(seed=seed)
    started = time.monotonic()
    finished = threading.Event()
    stopped = threading.Event()
    closing = threading.Event()
    stop = Event(stop_name, client=worker.client)

    def publish():
        snapshot = run.snapshot()
        worker.log_event(PROGRESS_TOPIC, {
            "key": key, "worker": worker.address, "phase": snapshot.phase,
            "epoch_limit": snapshot.epoch_limit, "epoch": snapshot.epoch,
            "error": snapshot.error, "change": snapshot.change,
            "seconds": time.monotonic() - started})
        if stop.is_set():
            stopped.set()
            run.stop()

    def shut_down():
        closing.set()
        run.stop()

    def report():
        while not finished.wait(PUBLISH_EVERY):
            if _worker_is_closing(worker):
                return shut_down()
            try:
                publish()
            except Exception:
                if _worker_is_closing(worker):  # its client went while we told it
                    return shut_down()
                raise

    reporter = threading.Thread(target=report, name="viro-progress", daemon=True)
    reporter.start()
    try:
        done = train_request(request, address, seed, run=run, force=force,
                             fold_count=fold_count)
    except KeyboardInterrupt:
        if closing.is_set():
            raise TrainingStopped("the worker shut down") from None
        if not stopped.is_set():
            raise
        raise TrainingStopped("the fleet was stopped") from None
    finally:
        finished.set()
    if isinstance(done.outcome, trainer.Outcome):
        return Finished(done.outcome.portable(), done.warnings)
    return done


class ClusterPool:
    """Trainings as tasks of a ``dask.distributed`` cluster at ``scheduler``."""

    def __init__(self, scheduler, address, force=False, fold_count=folds.FOLDS):
        try:
            # dask.distributed is optional (the extra "cluster"): imported for a cluster
            from distributed import Client, Event
        except ImportError as error:
            raise FleetError("--scheduler needs dask.distributed: pip install "
                             "'viro-train[cluster]' (%s)" % error)
        try:
            self.client = Client(scheduler, timeout="10s")
        except (OSError, TimeoutError) as error:
            raise FleetError("cannot reach the Dask scheduler at %s: %s" % (scheduler, error))
        self.address = address
        self.force = force
        self.fold_count = fold_count
        self.token = uuid.uuid4().hex[:12]
        self._stop_name = "viro-stop-" + self.token
        self._stop = Event(self._stop_name, client=self.client)
        self._jobs = {}
        self._futures = {}
        self._progress = {}
        self._notices = []
        self._lock = threading.Lock()
        self.client.subscribe_topic(PROGRESS_TOPIC, self._heard)
        self.client.subscribe_topic(CLUSTER_TOPIC, self._cluster_changed)

    def _heard(self, event):
        message = event[1] if isinstance(event, tuple) else event
        if isinstance(message, dict) and message.get("key") in self._jobs:
            with self._lock:
                if message["key"] in self._futures:
                    self._progress[message["key"]] = message

    def _cluster_changed(self, event):
        message = event[1] if isinstance(event, tuple) else event
        if not isinstance(message, dict) or message.get("action") != "remove-worker":
            return
        with self._lock:
            lost = sorted(self._jobs[key].name for key in message.get("processing-tasks", ())
                          if key in self._futures)
            for key, heard in list(self._progress.items()):
                if heard.get("worker") == message.get("worker"):
                    del self._progress[key]
            self._notices.append("worker %s left the cluster%s" % (
                message.get("worker"), "; %s start%s again on another worker" % (
                    ", ".join(lost), "s" if len(lost) == 1 else "") if lost else ""))

    def submit(self, job):
        key = "viro-train-%s-%d-%s" % (self.token, job.index, job.name)
        self._jobs[key] = job
        with self._lock:
            self._futures[key] = self.client.submit(
                cluster_training, job.request, self.address, job.seed, key, self._stop_name,
                self.force, self.fold_count, key=key, pure=False)

    def completed(self):
        """(job, :class:`Finished`) of each training submitted, as each completes."""
        # dask.distributed is optional (the extra "cluster"): imported for a cluster
        from distributed import as_completed

        for future in as_completed(list(self._futures.values())):
            try:
                done = future.result()
            except BaseException as error:  # the task's own failure, or its worker's
                done = Finished(error)
            with self._lock:
                self._progress.pop(future.key, None)
                del self._futures[future.key]
            yield self._jobs[future.key], done

    def running(self):
        with self._lock:
            heard = list(self._progress.items())
        return [(self._jobs[key], trainer.Snapshot(
                    message["phase"], message["epoch_limit"], message["epoch"],
                    message["error"], message["change"]), message["seconds"])
                for key, message in heard]

    def notices(self):
        """What befell the cluster since last asked (a worker that left), one line each."""
        with self._lock:
            told, self._notices = self._notices, []
        return told

    def stop(self):
        try:
            self._stop.set()
            self.client.cancel(list(self._futures.values()))
        except Exception:  # the cluster may be gone already; nothing is left to stop
            pass

    def close(self):
        try:
            self.client.unsubscribe_topic(PROGRESS_TOPIC)
            self.client.unsubscribe_topic(CLUSTER_TOPIC)
            self.client.close()
        except Exception:  # closing a client whose scheduler went away
            pass
