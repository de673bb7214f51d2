"""VIRO_Train as viro hosts it, and one training run of a request.

viro imports the module the way a host does (the example host modules first on the
path) and wraps a few of the names the module looks up at each use, so that every
training run on a thread has a context of its own:

- ``np``: numpy, except that ``np.random`` draws from the run's own generator, a
  ``numpy.random.RandomState(seed)``. Its draws are exactly those of
  ``np.random.seed(seed)`` followed by the same calls, so a run gives the model a seeded
  run on its own gives, whatever else runs on other threads. The example ``smote``
  draws through the same generator.
- ``requests``: ``get`` is recorded (the query URL and the answer, whose status and,
  for a refusal, the service's own message the run tells afterwards), and sends the
  run's own request headers (``Run.headers``: the service's access token).
- ``VIRO``: the run's ``before_training(samples, layer, epochs)`` check runs first, once
  the cleaned (and oversampled) sample matrix is known and before the kernel starts; it
  may refuse the training by raising ``TrainingRefused``.
- ``cur_viro``: the kernel's epoch count and error curve are kept (``spe`` up to the
  last epoch the kernel ran: entries 0 to ``count``; the kernel's array is zero after).

While a run goes on, another thread may watch it: :meth:`Run.snapshot` tells its phase
(querying the service, training, finishing), the epoch limit and, from the kernel while
it trains, the epochs finished, the last epoch's error and its change; :meth:`Run.stop`
stops it. For this the run's kernel is the module's own ``cur_viro`` body run by viro's
companion extension ``viro._training`` with a progress record; its results are the
module's, bit for bit.

Outside a run (a thread that is not training through :func:`train`) every wrapped name
behaves exactly as the original. The module's diagnostic lines on standard output are
kept in the run (``Outcome.diagnostics``) instead of being printed.
"""
import contextlib
import dataclasses
import json
import os
import sys
import threading
import time
from typing import Callable, List, Optional

import numpy

from viro.errors import ViroError

try:
    from viro import _training  # the kernel with a progress record, built with the module
except ImportError:  # a build without it: runs are not watched while they train
    _training = None

_local = threading.local()
_install_lock = threading.Lock()
_module = None


class TrainerUnavailable(ViroError):
    """VIRO_Train cannot be imported."""


class TrainingRefused(ViroError):
    """Raised by a run's ``before_training`` check to stop a training before the kernel
    starts; its text is the one-line reason."""


@dataclasses.dataclass
class Run:
    """What one training run on one thread sees and leaves behind."""
    seed: int
    before_training: Optional[Callable] = None
    generator: numpy.random.RandomState = None
    query_url: Optional[str] = None
    answer: object = None
    samples_shape: Optional[tuple] = None
    refusal: Optional[TrainingRefused] = None
    count: Optional[int] = None
    spe: Optional[numpy.ndarray] = None
    diagnostics: List[str] = dataclasses.field(default_factory=list)
    phase: str = "waiting"
    epoch_limit: Optional[int] = None
    progress: object = None  # the kernel's progress record while it trains, if it has one
    headers: dict = dataclasses.field(default_factory=dict, repr=False)  # sent with the query

    def __post_init__(self):
        if self.generator is None:
            self.generator = numpy.random.RandomState(self.seed)

    def stop(self):
        """Asks the run's training to stop (from any thread): the kernel raises
        KeyboardInterrupt on the run's thread after the epoch it is in."""
        if self.progress is not None:
            self.progress.stop()

    def snapshot(self):
        """What the run is doing now, safe to read from any thread: a :class:`Snapshot`."""
        progress = self.progress
        epoch = error = change = None
        if progress is not None and self.phase == "training":
            epoch, error, change = progress.read()
        return Snapshot(self.phase, self.epoch_limit, epoch, error, change)

    @property
    def answer_status(self):
        """The HTTP status of the service's answer (None before an answer came)."""
        return getattr(self.answer, "status_code", None)

    @property
    def service_message(self):
        """The service's own reason when it refused the query, else None."""
        if self.answer_status in (None, 200):
            return None
        return _service_message(self.answer)


@dataclasses.dataclass(frozen=True)
class Snapshot:
    """A run's state at one moment. ``phase`` is "waiting", "querying" (the cleaning
    service), "training" (the kernel), "finishing" (statistics and the document) or
    "done"; ``epoch_limit`` is known once training starts; ``epoch``, ``error`` (the
    last finished epoch's mean error) and ``change`` (its difference from the epoch
    before) are None where the kernel does not publish them."""
    phase: str
    epoch_limit: Optional[int] = None
    epoch: Optional[int] = None
    error: Optional[float] = None
    change: Optional[float] = None


@dataclasses.dataclass(frozen=True)
class RecordedAnswer:
    """The part of the service's answer a run keeps when it travels to another process."""
    status_code: Optional[int]
    text: str


@dataclasses.dataclass
class Outcome:
    """The result of :func:`train`: the module's answer and what the run recorded."""
    text: str
    document: object
    run: Run
    seconds: float

    @property
    def trained(self):
        """True for the final document, False for the error document."""
        return isinstance(self.document, dict)

    @property
    def error_text(self):
        """The error document's traceback text ("" for the final document)."""
        if self.trained:
            return ""
        first = self.document[0] if self.document else {}
        return first.get("msg", "") if isinstance(first, dict) else ""

    def portable(self):
        """This outcome without what cannot or need not leave the process (the check
        callable, the service's full response, the progress record), for a training
        that ran on a cluster worker."""
        run = self.run
        answer = None
        if run.answer is not None:
            answer = RecordedAnswer(run.answer_status, getattr(run.answer, "text", ""))
        slim = dataclasses.replace(run, before_training=None, answer=answer, progress=None)
        return dataclasses.replace(self, run=slim)


def current_run():
    """The run of the calling thread, or None."""
    return getattr(_local, "run", None)


class _RandomForRun:
    """``np.random`` as the module sees it: the run's generator on a training thread,
    numpy's global one elsewhere (and for anything the generator does not have)."""

    def __getattr__(self, name):
        run = current_run()
        if run is not None:
            found = getattr(run.generator, name, None)
            if found is not None:
                return found
        return getattr(numpy.random, name)


class _NumpyForRun:
    """``np`` as the module sees it: numpy itself, with ``random`` per run."""
    random = _RandomForRun()

    def __getattr__(self, name):
        return getattr(numpy, name)

    def __repr__(self):
        return "<numpy, drawing per training run>"


class _RequestsForRun:
    """``requests`` as the module sees it: the same, with ``get`` recorded in the run."""

    def __init__(self, requests):
        self._requests = requests

    def __getattr__(self, name):
        return getattr(self._requests, name)

    def get(self, url, *args, **kwargs):
        run = current_run()
        if run is not None:
            run.query_url = url
            if run.headers:
                kwargs["headers"] = dict(kwargs.get("headers") or {}, **run.headers)
        response = self._requests.get(url, *args, **kwargs)
        if run is not None:
            run.answer = response  # read after the run: the module reads the body first
        return response


def _service_message(response):
    try:
        message = json.loads(response.text).get("message")
    except (ValueError, AttributeError, TypeError):
        message = None
    return message if isinstance(message, str) else None


class _RoutedStdout:
    """Standard output that keeps the writes of a training thread in its run."""

    def __init__(self, target):
        self.target = target

    def write(self, text):
        run = current_run()
        if run is None:
            return self.target.write(text)
        run.diagnostics.append(text)
        return len(text)

    def flush(self):
        if current_run() is None:
            self.target.flush()

    def __getattr__(self, name):
        return getattr(self.target, name)


_routing = {"count": 0, "stream": None}
_routing_lock = threading.Lock()


@contextlib.contextmanager
def _routed_stdout():
    with _routing_lock:
        if _routing["count"] == 0:
            _routing["stream"] = _RoutedStdout(sys.stdout)
            sys.stdout = _routing["stream"]
        _routing["count"] += 1
    try:
        yield
    finally:
        with _routing_lock:
            _routing["count"] -= 1
            if _routing["count"] == 0:
                if sys.stdout is _routing["stream"]:
                    sys.stdout = _routing["stream"].target
                _routing["stream"] = None


def _wrap(module):
    original_viro = module.VIRO
    original_kernel = module.cur_viro

    def VIRO(training_Sample, Nodes, num_epochs):
        run = current_run()
        if run is not None:
            run.samples_shape = tuple(numpy.shape(training_Sample))
            try:
                run.epoch_limit = int(num_epochs)
            except (TypeError, ValueError):
                run.epoch_limit = None
            if run.before_training is not None:
                try:
                    run.before_training(training_Sample, Nodes, num_epochs)
                except TrainingRefused as refusal:
                    run.refusal = refusal
                    raise
        return original_viro(training_Sample, Nodes, num_epochs)

    watched_kernel = _training.cur_viro_over(module) if _training is not None else None

    def cur_viro(mm, nn, num_epochs, Nodes, mdata):
        run = current_run()
        if run is not None:
            run.phase = "training"
        if run is not None and watched_kernel is not None and run.progress is not None:
            # the module's own body, publishing to the run's progress record
            with run.progress:
                result = watched_kernel(mm, nn, num_epochs, Nodes, mdata)
        else:
            result = original_kernel(mm, nn, num_epochs, Nodes, mdata)
        if run is not None:
            run.phase = "finishing"
            run.count = int(result[0])
            run.spe = numpy.array(result[1][:run.count + 1], dtype=float, copy=True)
        return result

    module.np = _NumpyForRun()
    module.requests = _RequestsForRun(module.requests)
    module.VIRO = VIRO
    module.cur_viro = cur_viro


def load(address=None):
    """VIRO_Train, imported as a host imports it (the example host modules first on the
    path) with viro's per-run wrappers installed; ``address`` (HOST:PORT) points the
    host's ``config`` at a cleaning service."""
    global _module
    with _install_lock:
        if _module is None:
            import viro.host

            if viro.host.FOLDER not in sys.path:
                sys.path.insert(0, viro.host.FOLDER)
            if address is not None:
                os.environ["VIRO_CLEAN_IP"] = address
            try:
                import VIRO_Train
            except ImportError as error:
                raise TrainerUnavailable(
                    "the VIRO_Train module cannot be imported (%s); install the project "
                    "(see the README's set-up)" % error) from error
            import smote as host_smote

            _wrap(VIRO_Train)
            host_smote.random = _NumpyForRun.random
            _module = VIRO_Train
        if address is not None:
            _module.config._CLEAN_IP = address
    return _module


def train(request, address=None, *, seed=0, before_training=None, run=None):
    """Runs ``request`` through ``clearmain`` on the calling thread with a run of its
    own (its generator seeded with ``seed``) and returns the :class:`Outcome`.
    ``address`` (HOST:PORT) is the cleaning service, None for the one ``config``
    already names. A refusal by ``before_training`` is raised as ``TrainingRefused``.
    ``run``, a new :class:`Run` made by the caller, lets another thread watch it
    (``seed`` and ``before_training`` are then the run's own)."""
    module = load(address)
    if run is None:
        run = Run(seed=seed, before_training=before_training)
    if run.progress is None and _training is not None:
        run.progress = _training.Progress()
    previous = current_run()
    _local.run = run
    run.phase = "querying"
    started = time.monotonic()
    try:
        with _routed_stdout():
            text = module.clearmain(request)
    finally:
        _local.run = previous
        run.phase = "done"
    seconds = time.monotonic() - started
    if run.refusal is not None:
        raise run.refusal
    return Outcome(text=text, document=json.loads(text), run=run, seconds=seconds)
