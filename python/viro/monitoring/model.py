"""The model file: a trained network together with what using it later needs.

A model file is one JSON object (UTF-8)::

    {"format": "viro-model", "version": 1,
     "points": [...],                 # point names, in the network's column order
     "request": {...},                # the training request as trained
     "seed": 0,                       # seed of the initial weights
     "sampling_period_seconds": 300.0,
     "package": "0.1.0",              # version of the package that trained it
     "training_curve": {"epochs": [...], "spe": [...]},
     "document": "...",               # the trainer's final document, the very text
     "trained": {"at": "2026-12-23T14:00:00Z", "seconds": 3.2},
     "validation": {...}}             # out-of-fold figures and alarm limits (optional)

``document`` holds the final document's text as a JSON string, so it comes back byte
for byte. ``training_curve`` is the kernel's error per epoch, thinned evenly to at most
``CURVE_POINTS`` epochs (the first and the last always kept). Everything but
``trained`` depends only on the request, the seed and the data: two trainings of the
same request and seed on the same history give the same file up to that member.
``validation`` (see :mod:`viro.monitoring.validation`) is there when fold models were
trained; without it a model scores by the module's own QCUL lines.

:func:`write` writes a file atomically (a temporary file in the same folder, then a
rename); :func:`load_model` reads one into a :class:`Model`, which reconstructs new
samples with the network and scores them.
"""
import datetime
from importlib.metadata import version
import json
import math
import os
import stat

import numpy as np

from viro import atomic, request as reading
from viro.errors import ViroError
from viro.monitoring import onset, pairs, scoring
from viro.monitoring.network import passes
from viro.monitoring.validation import Validation

FORMAT = "viro-model"
VERSION = 1
CURVE_POINTS = 2000


class ModelFileError(ViroError, ValueError):
    """A file that is not a model file this package reads; the text says why."""


def package_version():
    try:
        return version("viro-train")
    except Exception:  # not installed as a distribution (a plain source checkout)
        return "unknown"


def thinned_curve(spe, count):
    """(epochs, values) of the error curve ``spe`` (entries 0..count), at most
    CURVE_POINTS of them, evenly spread, first and last epochs kept."""
    spe = np.asarray(spe, dtype=float)
    last = min(int(count), len(spe) - 1) if len(spe) else -1
    if last < 0:
        return [], []
    if last + 1 <= CURVE_POINTS:
        epochs = np.arange(last + 1)
    else:
        epochs = np.unique(np.round(np.linspace(0, last, CURVE_POINTS)).astype(np.int64))
    return epochs.tolist(), spe[epochs].tolist()


def contents(request, outcome, *, trained_at=None, validation=None):
    """The model file's object for a training ``outcome`` of ``request`` (the final
    document, not the error document), with the ``validation`` member when given."""
    if not outcome.trained:
        raise ValueError("the training ended with the error document; there is no model")
    run = outcome.run
    epochs, values = thinned_curve(run.spe if run.spe is not None else [],
                                   run.count if run.count is not None else -1)
    if trained_at is None:
        trained_at = datetime.datetime.now(datetime.timezone.utc)
    found = {
        "format": FORMAT,
        "version": VERSION,
        "points": reading.point_names(request),
        "request": request,
        "seed": run.seed,
        "sampling_period_seconds": reading.sampling_period_seconds(request),
        "package": package_version(),
        "training_curve": {"epochs": epochs, "spe": values},
        "document": outcome.text,
        "trained": {"at": trained_at.strftime("%Y-%m-%dT%H:%M:%SZ"),
                    "seconds": round(float(outcome.seconds), 3)},
    }
    if validation is not None:
        found["validation"] = validation
    return found


def write(path, request, outcome, *, trained_at=None, validation=None):
    """Writes the model file of ``outcome`` to ``path`` atomically: a temporary file in
    the same folder, renamed over ``path`` once complete. OSError when it cannot."""
    text = json.dumps(contents(request, outcome, trained_at=trained_at,
                               validation=validation),
                      ensure_ascii=False, indent=1)
    atomic.write_bytes(path, (text + "\n").encode("utf-8"))


class Model:
    """A trained network read from a model file.

    ``points`` the point names in column order; ``q95`` and ``q99`` the per-point limits
    on the absolute residual (``QCUL_95_line``, ``QCUL_99_line``); ``train_min`` and
    ``train_max`` the training range (``Train_X_min``, ``Train_X_max``); ``document``
    the final document (parsed) and ``text`` its exact text."""

    def __init__(self, contents, path=None):
        self.path = path
        self.contents = contents
        self.text = contents["document"]
        self.document, arrays = checked_network(self.text, len(contents["points"]))
        self.points = tuple(contents["points"])
        self.request = contents["request"]
        self.seed = contents["seed"]
        self.sampling_period_seconds = float(contents["sampling_period_seconds"])
        self.curve_epochs = np.asarray(contents["training_curve"]["epochs"], dtype=np.int64)
        self.curve_spe = np.asarray(contents["training_curve"]["spe"], dtype=float)
        self.trained = contents.get("trained", {})
        self.package = contents.get("package")
        self.q95 = arrays["QCUL_95_line"]
        self.q99 = arrays["QCUL_99_line"]
        self.train_min = arrays["Train_X_min"]
        self.train_max = arrays["Train_X_max"]
        self.maxdata = arrays["maxdata"]
        self.mindata = arrays["mindata"]
        self.v1, self.w1, self.v2, self.w2 = (arrays[name] for name in ("v1", "w1", "v2", "w2"))
        self.span = self.maxdata - self.mindata
        self._middle = self.maxdata + self.mindata
        flat = [self.points[k] for k in np.flatnonzero(self.span == 0)]
        if flat:
            raise ModelFileError("its document's maxdata equals its mindata (a zero span) "
                                 "for %s" % ", ".join(flat))
        self.validation = None
        if "validation" in contents:
            self.validation = _validation(contents["validation"], self.points)

    @property
    def limit95(self):
        """The residual limits isolation judges "inside" by: out-of-fold when the model
        has them, else ``QCUL_95_line``."""
        return self.q95 if self.validation is None else self.validation.residual_95

    @property
    def condition(self):
        """The request's condition as the trainer sends it to the cleaning service: a
        lone "=" read as "==", line feeds as blanks."""
        return reading.condition(self.request)

    def scale(self, X):
        """Samples in engineering units to the network's units (-1 .. +1 over the
        training range), as training scaled them."""
        return (2.0 * np.asarray(X, dtype=float) - self._middle) / self.span

    def unscale(self, M):
        return (M * self.span + self._middle) / 2.0

    def forward(self, M):
        """The network's output for scaled rows ``M`` (rows x points)."""
        return passes(self, M)[3]

    def reconstruct(self, X):
        """The network's estimate of every row of ``X`` (rows x points, engineering
        units), in engineering units."""
        X = np.asarray(X, dtype=float)
        if X.ndim != 2 or X.shape[1] != len(self.points):
            raise ValueError("reconstruct takes rows of the model's %d points, not an "
                             "array of shape %s" % (len(self.points), X.shape))
        return self.unscale(self.forward(self.scale(X)))

    def score(self, X, scored=None, persistence=3, with_pairs=False):
        """Scores rows ``X`` (rows x points, in time order, one grid step apart): see
        :func:`viro.monitoring.scoring.score`."""

        return scoring.score(self, X, scored=scored, persistence=persistence,
                             with_pairs=with_pairs)


# What a model file may be: a regular file of at most MAX_BYTES. A model of a thousand
# points and layers of a thousand is about 40 MB of JSON.
MAX_BYTES = 256 * 1024 * 1024
# The sampling periods a model may have, in seconds: those the cleaning service grids.
PERIODS = (0.001, 86400.0)
_LIMITS = ("QCUL_95_line", "QCUL_99_line", "Train_X_min", "Train_X_max", "maxdata",
           "mindata")


def _read_bounded(path):
    """The bytes of the file at ``path``: a regular file (not a FIFO, a device or a
    folder: opened without blocking, then looked at) of at most MAX_BYTES."""
    descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    try:
        status = os.fstat(descriptor)
        if not stat.S_ISREG(status.st_mode):
            raise ModelFileError("%s is not a model file (not a regular file)" % path)
        if status.st_size > MAX_BYTES:
            raise ModelFileError("%s is not a model file (%d bytes, more than a model file's "
                                 "%d)" % (path, status.st_size, MAX_BYTES))
        with open(descriptor, "rb", closefd=False) as f:
            raw = f.read(MAX_BYTES + 1)
    finally:
        os.close(descriptor)
    if len(raw) > MAX_BYTES:
        raise ModelFileError("%s is not a model file (more than %d bytes)" % (path, MAX_BYTES))
    return raw


class _NotANumber(ValueError):
    pass


def _json(text, what, fault):
    """The JSON value of ``text``; ModelFileError ``fault`` when it is not JSON or nests
    too deep for the parser, and one saying so when it holds NaN or Infinity (which
    JSON does not have; ``what`` names the text)."""
    def refuse(name):
        raise _NotANumber(name)
    try:
        return json.loads(text, parse_constant=refuse)
    except _NotANumber as error:
        raise ModelFileError("%s holds %s, which is not a JSON number" % (what, error)) \
            from None
    except (ValueError, RecursionError, MemoryError):
        raise ModelFileError(fault) from None


def _numbers(info, name, shape):
    """``info[name]`` as a float array of ``shape`` (None: any size of at least 1),
    every value a finite number; ModelFileError naming the fault."""
    if name not in info:
        raise ModelFileError("its document lacks %r" % name)
    try:
        array = np.asarray(info[name])
    except (ValueError, TypeError, OverflowError, RecursionError, MemoryError):
        array = None
    if array is None or array.dtype.kind not in "iuf":
        raise ModelFileError("its document's %s is not an array of numbers" % name)
    wanted = tuple(array.shape[k] if size is None and k < array.ndim else size
                   for k, size in enumerate(shape))
    if array.shape != wanted or 0 in array.shape:
        raise ModelFileError("its document's %s has the shape %s, not %s" % (
            name, array.shape, "x".join("n" if size is None else str(size) for size in shape)))
    array = array.astype(np.float64)
    if not np.isfinite(array).all():
        raise ModelFileError("its document's %s holds a value that is not a finite number"
                             % name)
    return array


def checked_network(text, width):
    """The parsed final document ``text`` and its network's and limits' arrays (by
    their names in Model_info), each checked for its type, its shape against the
    model's ``width`` points and the layers before it, and finite values;
    ModelFileError (without the file's name) at the first fault."""
    document = _json(text, "its document", "its document is not JSON")
    info = document.get("Model_info") if isinstance(document, dict) else None
    if not isinstance(info, dict):
        raise ModelFileError("its document has no Model_info object")
    arrays = {name: _numbers(info, name, (width,)) for name in _LIMITS}
    arrays["v1"] = _numbers(info, "v1", (width, None))
    arrays["w1"] = _numbers(info, "w1", (arrays["v1"].shape[1], None))
    arrays["v2"] = _numbers(info, "v2", (arrays["w1"].shape[1], None))
    arrays["w2"] = _numbers(info, "w2", (arrays["v2"].shape[1], width))
    return document, arrays


def _number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def check_contents(contents):
    """Checks a model file's parsed object member by member (its network is checked
    by :func:`checked_network` when the Model is made); ModelFileError (without the
    file's name) saying what is wrong."""
    for key, kind in (("points", list), ("request", dict), ("document", str),
                      ("training_curve", dict)):
        if not isinstance(contents.get(key), kind):
            raise ModelFileError("%r missing or of the wrong kind" % key)
    points = contents["points"]
    if not points or not all(isinstance(name, str) and name for name in points):
        raise ModelFileError("'points' is not a list of point names")
    if not isinstance(contents["request"].get("conditon"), str):
        raise ModelFileError("its request has no condition text ('conditon')")
    period = contents.get("sampling_period_seconds")
    if not _number(period) or not PERIODS[0] <= period <= PERIODS[1]:
        raise ModelFileError("sampling period %r s; a model's is %g s to %g s (one day)"
                             % (period, *PERIODS))
    curve = contents["training_curve"]
    epochs, spe = curve.get("epochs"), curve.get("spe")
    if not (isinstance(epochs, list) and isinstance(spe, list) and len(epochs) == len(spe)
            and all(isinstance(e, int) and not isinstance(e, bool) and 0 <= e < 2 ** 62
                    for e in epochs)
            and all(_number(v) and math.isfinite(v) for v in spe)):
        raise ModelFileError("'training_curve' is not two lists of as many epochs and "
                             "finite errors")
    for key, kind in (("seed", int), ("trained", dict), ("package", str)):
        if key in contents and not isinstance(contents[key], kind):
            raise ModelFileError("%r is of the wrong kind" % key)
    if "seed" not in contents:
        raise ModelFileError("'seed' missing")


def _validation(member, points):
    """The read ``validation`` member; ModelFileError naming what is wrong in it."""
    if not isinstance(member, dict):
        raise ModelFileError("its validation is not an object")
    try:
        found = Validation(member, points)
    except KeyError as error:
        raise ModelFileError("its validation lacks %s" % error) from None
    except (pairs.PairsError, onset.OnsetError) as error:
        raise ModelFileError(str(error)) from None
    except (TypeError, ValueError):
        raise ModelFileError("its validation holds values that are not numbers of its "
                             "points") from None
    width = len(points)
    for name in ("r2", "residual_95", "residual_99", "fault_95", "fault_99"):
        values = getattr(found, name)
        if values.shape != (width,):
            raise ModelFileError("its validation's %s is not of its %d points" % (name, width))
        if name != "r2" and not (np.all(np.isfinite(values)) and np.all(values > 0)):
            raise ModelFileError("its validation's %s holds a limit that is not a positive "
                                 "finite number" % name)
    if found.redundancy is not None and (found.redundancy.shape != (width,)
                                         or not np.all(np.isfinite(found.redundancy))):
        raise ModelFileError("its validation's redundancy is not a finite number for "
                             "each of its %d points" % width)
    if found.conditioning is not None and (found.conditioning.shape != (width,)
                                           or not np.all(np.isfinite(found.conditioning))
                                           or not np.all(found.conditioning >= 0)):
        raise ModelFileError("its validation's conditioning is not a finite number of at "
                             "least 0 for each of its %d points" % width)
    if found.left_99 is not None and (found.left_99.shape != (width, width)
                                      or not np.all(np.isfinite(found.left_99))
                                      or not np.all(found.left_99 >= 0)):
        raise ModelFileError("its validation's left_99 is not a finite limit of at least 0 "
                             "for each pair of its %d points" % width)
    width = found.bottleneck_mean.shape
    if not np.isfinite(found.t2_limit) or found.t2_limit <= 0 \
            or found.bottleneck_covariance.shape != width * 2 \
            or not np.all(np.isfinite(found.bottleneck_covariance)) \
            or not np.all(np.isfinite(found.bottleneck_mean)):
        raise ModelFileError("its validation's bottleneck is not a finite mean, covariance "
                             "and positive T2 limit")
    return found


def network(document, points):
    """A :class:`Model` of a bare final document (text) of these points, for the
    network alone (fold models, benchmarks)."""
    return Model({"points": list(points), "request": {"conditon": ""}, "seed": 0,
                  "sampling_period_seconds": 1.0, "document": document,
                  "training_curve": {"epochs": [], "spe": []}})


def read_contents(path):
    """The checked object of a model file; ModelFileError (or OSError) when it is not
    one this package reads."""
    raw = _read_bounded(path)
    contents = _json(raw, path, "%s is not a model file (not JSON)" % path)
    if not isinstance(contents, dict) or contents.get("format") != FORMAT:
        hint = ""
        if isinstance(contents, dict) and "Model_info" in contents:
            hint = " (it is a bare final document; train again with `viro train`)"
        raise ModelFileError("%s is not a model file%s" % (path, hint))
    if contents.get("version") != VERSION:
        raise ModelFileError("%s is a model file of version %r; this viro reads version %d"
                             % (path, contents.get("version"), VERSION))
    try:
        check_contents(contents)
    except ModelFileError as error:
        raise ModelFileError("%s is a damaged model file: %s" % (path, error)) from None
    return contents


def load_model(path):
    """The :class:`Model` of the model file at ``path``. ModelFileError when the file
    is not a model file of this version, OSError when it cannot be read."""
    contents = read_contents(path)
    try:
        return Model(contents, path=path)
    except ModelFileError as error:
        raise ModelFileError("%s is a damaged model file: %s" % (path, error)) from None
