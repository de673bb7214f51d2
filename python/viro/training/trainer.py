"""VIRO_Train as viro hosts it, and one training run of a request.

viro imports the module the way a host does (the example host modules first on the
path) and never changes it. Each training runs the module's callables as viro's
companion extension ``viro._training`` builds them (the same bodies and line tables, so
the same results, traceback entries and messages) over a namespace of the run's own: a
copy of VIRO_Train's, where these names are the run's:

- ``np``: numpy, with ``np.random`` the run's generator, a
  ``numpy.random.RandomState(seed)``. Its draws are exactly those of
  ``np.random.seed(seed)`` followed by the same calls, so a run gives the model that a
  host seeding numpy gets, whatever else runs on other threads.
- ``smote``: the example host's ``smote``, its own code drawing from the run's generator
  (the host's module is left as it is).
- ``config``: the host's ``config``, with ``_CLEAN_IP`` the run's cleaning service
  when :func:`train` names one.
- ``requests``: ``get`` sends the run's ``headers`` and is recorded (the query URL and
  the answer, whose status and, for a refusal, the service's own message the run tells
  afterwards); a query the service closes without any answer is sent once more.
- ``VIRO``: the run's ``before_training(samples, layer, epochs)`` check runs first, once
  the cleaned (and oversampled) sample matrix is known and before the kernel starts; it
  may refuse the training by raising ``TrainingRefused``.
- ``cur_viro``: the kernel's epoch count and error curve are kept (``spe`` up to the
  last epoch the kernel ran: entries 0 to ``count``; the kernel's array is zero after).
- ``print``: the module's diagnostic lines are kept in the run (``Run.diagnostics``)
  instead of being printed.

Every other name (``Model``, ``VIRO_Fit``, ``json``, ...) is the module's own object,
shared. The watches add no traceback frame, so an error document of a run reads as a
host's. While a run goes on, another thread may watch it: :meth:`Run.snapshot` tells
its phase (querying the service, training, finishing), the epoch limit and, from the
kernel's progress record while it trains, the epochs finished, the last epoch's error
and its change; :meth:`Run.stop` stops it.
"""
import dataclasses
import functools
import json
import logging
import os
import sys
import threading
import time
import types
from typing import Callable, Dict, List, Optional

import numpy
import requests

from viro import host
from viro.errors import ViroError

try:
    from viro import _training  # the companion extension, built with the module
except ImportError as error:  # a build without it: training is unavailable
    _training = None
    _companion_missing = str(error)

log = logging.getLogger(__name__)

_load_lock = threading.Lock()
_module = None


class TrainerUnavailable(ViroError):
    """VIRO_Train or viro's companion extension cannot be imported."""


class TrainingRefused(ViroError):
    """Raised by a run's ``before_training`` check to stop a training before the kernel
    starts; its text is the one-line reason."""


@dataclasses.dataclass
class Run:
    """What one training run on one thread sees and leaves behind. ``headers`` are the
    request headers the run's query to the cleaning service sends (none by default);
    ``diagnostics`` the lines the module printed."""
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
    headers: Dict[str, str] = dataclasses.field(default_factory=dict, repr=False)
    # the runs of the fold models trained beside this one: they stop with it, and its
    # snapshot tells theirs once its own training is done
    companions: List["Run"] = dataclasses.field(default_factory=list, repr=False)

    def __post_init__(self):
        if self.generator is None:
            self.generator = numpy.random.RandomState(self.seed)

    def stop(self):
        """Asks the run's training, and its companions', to stop (from any thread): the
        kernel raises KeyboardInterrupt on each run's thread after the epoch it is in."""
        if self.progress is not None:
            self.progress.stop()
        for companion in list(self.companions):
            companion.stop()

    def snapshot(self):
        """What the run is doing now, safe to read from any thread: a :class:`Snapshot`.
        Once its own training is done while companions still train (the fleet
        waiting for them to work out the validation), the phase is "folds" and the
        epoch the least of theirs."""
        progress = self.progress
        epoch = error = change = None
        if progress is not None and self.phase == "training":
            epoch, error, change = progress.read()
        elif self.phase in ("done", "validation"):
            training = [companion.snapshot() for companion in list(self.companions)
                        if companion.phase in ("training", "finishing")]
            if training:
                epochs = [found.epoch for found in training if found.epoch is not None]
                return Snapshot("folds", self.epoch_limit, min(epochs) if epochs else None)
        return Snapshot(self.phase, self.epoch_limit, epoch, error, change)

    @property
    def answer_status(self):
        """The HTTP status of the service's answer (None before an answer came)."""
        return getattr(self.answer, "status_code", None)

    @property
    def service_message(self):
        """The service's own reason when it refused the query, else None; for a token
        the run sent that the service did not take (401), that the token is not the
        service's (its own message asks for one, as to a query that sent none)."""
        if self.answer_status in (None, 200):
            return None
        if self.answer_status == 401 and self.headers.get("Authorization"):
            return ("the token sent (--token-file) is not this service's token; give "
                    "the token file the service was started with")
        return _service_message(self.answer)


@dataclasses.dataclass(frozen=True)
class Snapshot:
    """A run's state at one moment. ``phase`` is "waiting", "querying" (the cleaning
    service), "training" (the kernel), "finishing" (statistics and the document),
    "folds" (its own training done, its fold models' still going: ``epoch`` is the
    least of theirs), "validation" (the fold models' limits being worked out) or
    "done"; ``epoch_limit`` is known once training starts;
    ``epoch``, ``error`` (the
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
    validation: Optional[dict] = None  # the model file's validation member, when made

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
        callable, the request headers, the service's full response, the progress
        record), for a training that ran on a cluster worker."""
        run = self.run
        answer = None
        if run.answer is not None:
            answer = RecordedAnswer(run.answer_status, getattr(run.answer, "text", ""))
        slim = dataclasses.replace(run, before_training=None, headers={}, answer=answer,
                                   progress=None, companions=[])
        return dataclasses.replace(self, run=slim)


def _service_message(response):
    try:
        message = json.loads(response.text).get("message")
    except (ValueError, AttributeError, TypeError):
        message = None
    return message if isinstance(message, str) else None


class _Overlay:
    """A module as a run sees it: the attributes given here, the module's own for every
    other name (the module itself is not changed)."""

    def __init__(self, module, **own):
        self.__dict__.update(own)
        self.__module = module

    def __getattr__(self, name):
        return getattr(self.__module, name)

    def __repr__(self):
        return "<%r as a training run sees it>" % (self.__module,)


def _drawing_from(function, generator):
    """A host's Python ``function`` with its own code and names, except that its module's
    ``random`` is ``generator``."""
    names = dict(function.__globals__, random=generator)
    return types.FunctionType(function.__code__, names, function.__name__,
                              function.__defaults__, function.__closure__)


def _recording_get(get, run):
    """``requests.get`` as a run's query sends it: with the run's headers, the URL and
    the answer kept in the run."""
    if run.headers:
        get = functools.partial(get, headers=dict(run.headers))

    def before(url, *args, **kwargs):
        run.query_url = url

    def after(response):
        run.answer = response  # read after the run: the module reads the body first

    return _training.Observed(get, before=before, after=after, again_if=_closed_unanswered)


def _closed_unanswered(error):
    """True when a query failed because the service closed the connection before any
    answer (it may have timed the connection out while this process was slow to send):
    the query, a read, is then sent once more."""
    if not isinstance(error, requests.ConnectionError):
        return False
    causes, seen = [error], set()
    while causes:
        cause = causes.pop()
        if id(cause) in seen:
            continue
        seen.add(id(cause))
        if isinstance(cause, ConnectionResetError):
            log.warning("the cleaning service closed the connection without answering; "
                        "the query is sent once more")
            return True
        causes.extend(arg for arg in getattr(cause, "args", ()) if isinstance(arg, BaseException))
        causes.extend(c for c in (cause.__cause__, cause.__context__) if c is not None)
    return False


def _checking_viro(viro, run):
    """``VIRO`` with the run's check of the sample matrix before its body."""

    def before(training_Sample, Nodes, num_epochs):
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

    return _training.Observed(viro, before=before)


def _watched_kernel(cur_viro, run):
    """``cur_viro`` with the run's phase and the kernel's epoch count and error curve."""

    def before(*args, **kwargs):
        run.phase = "training"

    def after(result):
        run.phase = "finishing"
        run.count = int(result[0])
        run.spe = numpy.array(result[1][:run.count + 1], dtype=float, copy=True)

    return _training.Observed(cur_viro, before=before, after=after)


def _namespace(module, run, address):
    """The run's own namespace: VIRO_Train's names with the run's ``np``, ``smote``,
    ``config``, ``requests`` and ``print``, and the companion's callables over it."""
    namespace = dict(vars(module))
    namespace.update(
        np=_Overlay(module.np, random=run.generator),
        smote=_drawing_from(module.smote, run.generator),
        requests=_Overlay(module.requests, get=_recording_get(module.requests.get, run)),
        print=lambda *values: run.diagnostics.append(" ".join(map(str, values))))
    if address is not None:
        namespace["config"] = _Overlay(module.config, _CLEAN_IP=address)
    callables = _training.callables_over(namespace)
    namespace.update(callables)
    namespace["VIRO"] = _checking_viro(callables["VIRO"], run)
    namespace["cur_viro"] = _watched_kernel(callables["cur_viro"], run)
    return namespace


def load(address=None):
    """VIRO_Train, imported as a host imports it (the example host modules first on the
    path); ``address`` (HOST:PORT) points the host's ``config`` at a cleaning service,
    for a caller that goes on to call the module as a host (a training names its own).
    Raises :class:`TrainerUnavailable` when the module or viro's companion extension,
    which every training needs, cannot be imported."""
    global _module
    if _training is None:
        raise TrainerUnavailable(
            "viro's companion extension viro._training cannot be imported (%s); training "
            "needs it: reinstall the project (see the README's set-up)" % _companion_missing)
    with _load_lock:
        if _module is None:
            if host.FOLDER not in sys.path:
                sys.path.insert(0, host.FOLDER)
            if address is not None:
                os.environ["VIRO_CLEAN_IP"] = address
            try:  # imported here, once the host modules' folder is on the path
                import VIRO_Train
            except ImportError as error:
                raise TrainerUnavailable(
                    "the VIRO_Train module cannot be imported (%s); install the project "
                    "(see the README's set-up)" % error) from error
            _module = VIRO_Train
        if address is not None:
            _module.config._CLEAN_IP = address
    return _module


def train(request, address=None, *, seed=0, before_training=None, run=None):
    """Runs ``request`` through ``clearmain`` on the calling thread with a run of its
    own (its generator seeded with ``seed``) and returns the :class:`Outcome`.
    ``address`` (HOST:PORT) is the cleaning service, None for the one the host's
    ``config`` names. A refusal by ``before_training`` is raised as ``TrainingRefused``.
    ``run``, a new :class:`Run` made by the caller, lets another thread watch it
    (``seed`` and ``before_training`` are then the run's own)."""
    if run is None:
        run = Run(seed=seed, before_training=before_training)
    outcome = _run_own(run, address, "querying", "clearmain", request)
    if run.refusal is not None:
        raise run.refusal
    return outcome


def build(samples, layer, epochs, *, seed=0, run=None):
    """The module's own ``VIRO(samples, layer, epochs)`` over a namespace of a run of its
    own (its generator seeded with ``seed``), on the calling thread, as ``clearmain``
    calls it once it has the cleaned samples; returns the :class:`Outcome` (always the
    final document: an error of the module is raised). ``run`` as for :func:`train`."""
    if run is None:
        run = Run(seed=seed)
    return _run_own(run, None, "training", "VIRO", samples, layer, epochs)


def _run_own(run, address, phase, name, *args):
    """Calls the module's callable ``name`` over ``run``'s own namespace (``address``
    its cleaning service, None for the host's) with ``args``, the run in ``phase``
    from the call on and "done" after it; the :class:`Outcome` of the text it returns.
    The run keeps the kernel's progress record it has, else a new one."""
    module = load()
    if run.progress is None:
        run.progress = _training.Progress()
    namespace = _namespace(module, run, address)
    run.phase = phase
    started = time.monotonic()
    try:
        with run.progress:
            text = namespace[name](*args)
    finally:
        # The callables and the namespace hold each other: the run ends the cycle.
        namespace.clear()
        run.phase = "done"
    seconds = time.monotonic() - started
    return Outcome(text=text, document=json.loads(text), run=run, seconds=seconds)
