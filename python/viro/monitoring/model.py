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
     "trained": {"at": "2026-12-23T14:00:00Z", "seconds": 3.2}}

``document`` holds the final document's text as a JSON string, so it comes back byte
for byte. ``training_curve`` is the kernel's error per epoch, thinned evenly to at most
``CURVE_POINTS`` epochs (the first and the last always kept). Everything but
``trained`` depends only on the request, the seed and the data: two trainings of the
same request and seed on the same history give the same file up to that member.

:func:`write` writes a file atomically (a temporary file in the same folder, then a
rename); :func:`load_model` reads one into a :class:`Model`, which reconstructs new
samples with the network and scores them.
"""
import datetime
from importlib.metadata import version
import json

import numpy as np

from viro import atomic
from viro.errors import ViroError
from viro.monitoring import scoring
from viro.training import request as reading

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


def contents(request, outcome, *, trained_at=None):
    """The model file's object for a training ``outcome`` of ``request`` (the final
    document, not the error document)."""
    if not outcome.trained:
        raise ValueError("the training ended with the error document; there is no model")
    run = outcome.run
    epochs, values = thinned_curve(run.spe if run.spe is not None else [],
                                   run.count if run.count is not None else -1)
    if trained_at is None:
        trained_at = datetime.datetime.now(datetime.timezone.utc)
    return {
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


def write(path, request, outcome, *, trained_at=None):
    """Writes the model file of ``outcome`` to ``path`` atomically: a temporary file in
    the same folder, renamed over ``path`` once complete. OSError when it cannot."""
    text = json.dumps(contents(request, outcome, trained_at=trained_at),
                      ensure_ascii=False, indent=1)
    atomic.write_bytes(path, (text + "\n").encode("utf-8"))


def _sigmoid(z):
    np.negative(z, out=z)
    np.exp(z, out=z)
    z += 1.0
    np.reciprocal(z, out=z)
    return z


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
        self.document = json.loads(self.text)
        info = self.document["Model_info"]
        self.points = tuple(contents["points"])
        self.request = contents["request"]
        self.seed = contents["seed"]
        self.sampling_period_seconds = float(contents["sampling_period_seconds"])
        self.curve_epochs = np.asarray(contents["training_curve"]["epochs"], dtype=np.int64)
        self.curve_spe = np.asarray(contents["training_curve"]["spe"], dtype=float)
        self.trained = contents.get("trained", {})
        self.package = contents.get("package")
        self.q95 = np.asarray(info["QCUL_95_line"], dtype=float)
        self.q99 = np.asarray(info["QCUL_99_line"], dtype=float)
        self.train_min = np.asarray(info["Train_X_min"], dtype=float)
        self.train_max = np.asarray(info["Train_X_max"], dtype=float)
        self.maxdata = np.asarray(info["maxdata"], dtype=float)
        self.mindata = np.asarray(info["mindata"], dtype=float)
        self.v1 = np.asarray(info["v1"], dtype=float)
        self.w1 = np.asarray(info["w1"], dtype=float)
        self.v2 = np.asarray(info["v2"], dtype=float)
        self.w2 = np.asarray(info["w2"], dtype=float)
        self._span = self.maxdata - self.mindata
        self._middle = self.maxdata + self.mindata
        width = len(self.points)
        shapes = [len(self.q95), len(self.q99), len(self.train_min), len(self.train_max),
                  len(self.maxdata), len(self.mindata), self.v1.shape[0], self.w2.shape[-1]]
        if any(size != width for size in shapes):
            raise ModelFileError("the model's network and limits are not of its %d points"
                                 % width)

    @property
    def condition(self):
        """The request's condition as the trainer sends it to the cleaning service: a
        lone "=" read as "==", line feeds as blanks."""
        return reading.condition(self.request)

    def scale(self, X):
        """Samples in engineering units to the network's units (-1 .. +1 over the
        training range), as training scaled them."""
        return (2.0 * np.asarray(X, dtype=float) - self._middle) / self._span

    def unscale(self, M):
        return (M * self._span + self._middle) / 2.0

    def forward(self, M):
        """The network's output for scaled rows ``M`` (rows x points)."""
        mapping = _sigmoid(M @ self.v1)
        demapping = _sigmoid((mapping @ self.w1) @ self.v2)
        return demapping @ self.w2

    def reconstruct(self, X):
        """The network's estimate of every row of ``X`` (rows x points, engineering
        units), in engineering units."""
        X = np.asarray(X, dtype=float)
        if X.ndim != 2 or X.shape[1] != len(self.points):
            raise ValueError("reconstruct takes rows of the model's %d points, not an "
                             "array of shape %s" % (len(self.points), X.shape))
        return self.unscale(self.forward(self.scale(X)))

    def score(self, X, scored=None, persistence=3):
        """Scores rows ``X`` (rows x points, in time order, one grid step apart): see
        :func:`viro.monitoring.scoring.score`."""

        return scoring.score(self, X, scored=scored, persistence=persistence)


def read_contents(path):
    """The checked object of a model file; ModelFileError (or OSError) when it is not
    one this package reads."""
    with open(path, "rb") as f:
        raw = f.read()
    try:
        contents = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        raise ModelFileError("%s is not a model file (not JSON)" % path) from None
    if not isinstance(contents, dict) or contents.get("format") != FORMAT:
        hint = ""
        if isinstance(contents, dict) and "Model_info" in contents:
            hint = " (it is a bare final document; train again with `viro train`)"
        raise ModelFileError("%s is not a model file%s" % (path, hint))
    if contents.get("version") != VERSION:
        raise ModelFileError("%s is a model file of version %r; this viro reads version %d"
                             % (path, contents.get("version"), VERSION))
    for key, kind in (("points", list), ("request", dict), ("document", str),
                      ("training_curve", dict), ("sampling_period_seconds", (int, float))):
        if not isinstance(contents.get(key), kind):
            raise ModelFileError("%s is a damaged model file: %r missing or of the wrong "
                                 "kind" % (path, key))
    if not isinstance(contents["request"].get("conditon"), str):
        raise ModelFileError("%s is a damaged model file: its request has no condition "
                             "text ('conditon')" % path)
    period = contents["sampling_period_seconds"]
    if isinstance(period, bool) or not 0 < period < float("inf"):
        raise ModelFileError("%s is a damaged model file: sampling period %r s"
                             % (path, period))
    return contents


def load_model(path):
    """The :class:`Model` of the model file at ``path``. ModelFileError when the file
    is not a model file of this version, OSError when it cannot be read."""
    contents = read_contents(path)
    try:
        return Model(contents, path=path)
    except (KeyError, TypeError, ValueError) as error:
        if isinstance(error, ModelFileError):
            raise
        raise ModelFileError("%s is a damaged model file: its document lacks %s"
                             % (path, error)) from None
