"""The checks of a training request as users write it: those made before anything is
queried or trained, the check of the cleaned samples made before the kernel starts,
and the position of a service's condition error in the condition the user wrote.

The module reads a request as it is (see :mod:`viro.request`); a request that
it would fail on obscurely, or train into a useless model, is told here in the user's
terms:

- :func:`check` returns :class:`Findings`: ``problems`` (the request will fail or does
  not say what its author meant; each names the member and the fix) and ``warnings``
  (what the trainer ignores). ``Findings.raise_for_problems()`` raises
  :class:`RequestError`.
- :func:`sample_check` gives the ``before_training`` check of
  :func:`viro.training.trainer.train`: too few samples for the network, or a constant
  point, raises ``TrainingRefused``.
- :func:`condition_position` maps a character position in the constraint the module
  sends back into the request's ``conditon``.
"""
import dataclasses
import difflib
import re

import numpy

from viro import request as reading
from viro.errors import ViroError
from viro.history import times as time_texts

from .trainer import TrainingRefused

# "seed" is viro's own: the seed of the initial weights
TOP = ("Train_Data", "conditon", "layer", "smote", "smote_config", "type", "epoch", "seed")
REQUIRED_TOP = ("Train_Data", "conditon", "layer")
TRAIN = ("time", "points", "interval", "dead", "limit", "uplow")
OVERSAMPLING_ENTRY = ("LAY_CHECKED", "pointId", "number", "max", "min")
_WHOLE = re.compile(r"-?[0-9]+")
_DECIMAL = re.compile(r"[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?")
_NOT_OPERATORS = {"=>": ">=", "=<": "<="}


class RequestError(ViroError, ValueError):
    """A request with problems; ``problems`` holds one line each."""

    def __init__(self, problems):
        self.problems = tuple(problems)
        super().__init__("\n".join(self.problems))


@dataclasses.dataclass(frozen=True)
class Findings:
    problems: tuple = ()
    warnings: tuple = ()

    def raise_for_problems(self):
        if self.problems:
            raise RequestError(self.problems)


def _kind(value):
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        return "the number %r" % value
    if isinstance(value, str):
        return "a text"
    if isinstance(value, list):
        return "a list"
    if isinstance(value, dict):
        return "an object"
    return type(value).__name__


def _plural(count, word, words=None):
    return "%d %s" % (count, word if count == 1 else (words or word + "s"))


def _is_whole_number(value):
    return isinstance(value, int) and not isinstance(value, bool)


def _is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


class _Checker:
    def __init__(self):
        self.problems = []
        self.warnings = []

    def problem(self, text):
        self.problems.append(text)

    def warn(self, text):
        self.warnings.append(text)

    def members(self, holder, known, required, where):
        """Unknown members (with the nearest known name), then missing ones."""
        prefix = where + "." if where else ""
        matched = set()
        for name in holder:
            if name in known:
                continue
            guess = [k for k in known if k.lower() == str(name).lower()] or \
                difflib.get_close_matches(str(name), known, n=1, cutoff=0.6)
            if guess:
                matched.add(guess[0])
                self.problem("`%s%s`: did you mean `%s`?%s" % (
                    prefix, name, guess[0],
                    " (the trainer reads the condition from `conditon`, spelt without the "
                    "second i)" if guess[0] == "conditon" else ""))
            elif where == "" and name in TRAIN:
                self.problem("`%s` belongs inside `Train_Data`" % name)
            elif where == "Train_Data" and name in TOP:
                self.problem("`Train_Data.%s` belongs at the top level of the request"
                             % name)
            else:
                self.warn("`%s%s` is not read by the trainer" % (prefix, name))
        for name in required:
            if name not in holder and name not in matched:
                self.problem("`%s%s` is missing" % (prefix, name))

    def text(self, holder, name, where, fix):
        if name not in holder:
            return None
        value = holder[name]
        if not isinstance(value, str):
            self.problem("`%s%s` is %s; %s" % (where, name, _kind(value), fix))
            return None
        return value


def _check_periods(c, text):
    for k, period in enumerate(text.split(";"), start=1):
        pieces = period.split(",")
        if len(pieces) < 2:
            c.problem("`Train_Data.time` period %d %r has no ','; write each period as "
                      "START,END and separate periods by ';'" % (k, period))
            continue
        if len(pieces) > 2:
            c.problem("`Train_Data.time` period %d %r has %d commas; write it as START,END "
                      "and separate periods by ';'" % (k, period, len(pieces) - 1))
            continue
        try:
            start, end = (time_texts.parse(piece) for piece in pieces)
        except time_texts.TimeTextError as error:
            c.problem("`Train_Data.time` period %d: %s" % (k, error))
            continue
        if end < start:
            c.problem("`Train_Data.time` period %d %r ends before it starts" % (k, period))


def _check_points(c, text):
    names = text.split(",")
    for k, name in enumerate(names, start=1):
        if not name.strip():
            c.problem("`Train_Data.points` entry %d is empty; separate the names by single "
                      "commas" % k)
        elif name != name.strip():
            c.problem("`Train_Data.points` entry %d %r has blanks around it; the names are "
                      "split at ',' only, so write them without blanks" % (k, name))
    repeated = sorted({n for n in names if names.count(n) > 1 and n.strip()})
    if repeated:
        c.warn("`Train_Data.points` names %s more than once; each copy is trained as a "
               "point of its own" % ", ".join(repeated))
    return names


def _check_flags(c, name, text, count):
    flags = text.split(",")
    if len(flags) != count:
        c.problem("`Train_Data.%s` has %s for %s; give one flag per point, "
                  "separated by ','" % (name, _plural(len(flags), "entry", "entries"), _plural(count, "point")))
    for k, flag in enumerate(flags, start=1):
        if flag not in ("0", "1"):
            c.problem("`Train_Data.%s` entry %d is %r; a flag is \"1\" (set) or \"0\" "
                      "(not set), and anything else counts as not set" % (name, k, flag))
    return flags


def _check_bounds(c, text, points, limits):
    pairs = text.split(";")
    if len(pairs) != len(points):
        c.problem("`Train_Data.uplow` has %s for %s; give one LOWER,UPPER pair per "
                  "point (null,null for none), separated by ';'"
                  % (_plural(len(pairs), "pair"), _plural(len(points), "point")))
    for k, (name, flag) in enumerate(zip(points, limits)):
        if flag != "1" or k >= len(pairs):
            continue
        pair = pairs[k]
        values = pair.split(",")
        where = "`Train_Data.uplow` pair %d %r" % (k + 1, pair)
        if len(values) < 2:
            c.problem("%s needs two values, LOWER,UPPER" % where)
            continue
        lower, upper = values[0], values[1]
        if all(reading.is_bound_value(v) for v in values):
            wrong = [v for v in (lower, upper) if not _WHOLE.fullmatch(v)]
            if wrong:
                c.problem("%s: %r is not a whole number; write the bound as digits with "
                          "at most one leading '-'" % (where, wrong[0]))
            elif int(lower) >= int(upper):
                c.problem("%s: the lower bound %s is not below the upper bound %s, so no "
                          "sample of %s could pass" % (where, lower, upper, name))
        elif all(_DECIMAL.fullmatch(v.strip()) for v in (lower, upper)):
            c.warn("%s: decimal bounds are ignored (the trainer uses whole-number bounds "
                   "only), so %s is not bounded; round them to whole numbers, or write "
                   "[%s]>%s and [%s]<%s into `conditon`" % (where, name, name, lower.strip(),
                                                           name, upper.strip()))
        else:
            c.warn("`Train_Data.limit` is set for %s but its pair %r holds no "
                   "whole-number bounds, so the point is not bounded" % (name, pair))


def _check_condition(c, text):
    if not text.strip():
        c.problem("`conditon` is empty; write a condition such as [POINT]>0, or 1==1 for "
                  "none")
    for wrong, right in _NOT_OPERATORS.items():
        if wrong in text:
            c.problem("`conditon` %r: `%s` is not an operator: write `%s`"
                      % (text, wrong, right))


def _check_layer(c, layer):
    if not isinstance(layer, list):
        c.problem("`layer` is %s; write the three layer sizes as a list, e.g. [5, 2, 5]"
                  % _kind(layer))
        return
    if len(layer) != 3:
        c.problem("`layer` has %s; it holds three sizes (mapping, bottleneck, "
                  "de-mapping), e.g. [5, 2, 5]" % _plural(len(layer), "entry", "entries"))
    for k, size in enumerate(layer, start=1):
        if not _is_whole_number(size) or size < 1:
            c.problem("`layer` entry %d is %s; a layer size is a whole number of at least "
                      "1" % (k, size if _is_number(size) else _kind(size)))


def _check_oversampling(c, request, points):
    if "smote" not in request or not request["smote"]:
        if "smote_config" in request:
            c.warn("`smote_config` is not read: `smote` is not true")
        return
    if request["smote"] == "false":
        c.warn("`smote` is the text 'false', which counts as true; write false (no "
               "quotes) to switch oversampling off")
    if "smote_config" not in request:
        c.warn("no oversampling: `smote_config` is missing")
        return
    entries = request["smote_config"]
    if not isinstance(entries, list):
        c.problem("`smote_config` is %s; write a list of objects with LAY_CHECKED, "
                  "pointId, number, max and min" % _kind(entries))
        return
    skipped = None
    for k, entry in enumerate(entries, start=1):
        where = "`smote_config` entry %d" % k
        if not isinstance(entry, dict):
            c.problem("%s is %s, not an object" % (where, _kind(entry)))
            continue
        sub = _Checker()
        sub.members(entry, OVERSAMPLING_ENTRY, (), "")
        for text in sub.problems:
            c.problem("%s: %s" % (where, text))
        for text in sub.warnings:
            c.warn("%s: %s" % (where, text))
        if "LAY_CHECKED" not in entry:
            skipped = skipped or "%s has no `LAY_CHECKED`" % where
            continue
        if not entry["LAY_CHECKED"]:
            continue
        missing = [m for m in OVERSAMPLING_ENTRY[1:] if m not in entry]
        if missing:
            skipped = skipped or "%s has no `%s`" % (where, missing[0])
        if "pointId" in entry and (points is None or entry["pointId"] not in points):
            if points is not None:
                c.problem("%s: pointId %r is not one of the points" % (where,
                                                                       entry["pointId"]))
        if "number" in entry:
            try:
                int(entry["number"])
            except (TypeError, ValueError):
                c.problem("%s: number %r is not a whole number" % (where, entry["number"]))
        for member in ("max", "min"):
            if member in entry:
                try:
                    float(entry[member])
                except (TypeError, ValueError):
                    c.problem("%s: %s %r is not a number" % (where, member, entry[member]))
    if skipped:
        c.warn("no oversampling: %s (the trainer then trains on the cleaned samples "
               "alone)" % skipped)


def check(request):
    """The problems and warnings of a parsed training request (it is not changed)."""
    c = _Checker()
    if not isinstance(request, dict):
        c.problem("the request is %s, not a JSON object" % _kind(request))
        return Findings(tuple(c.problems), tuple(c.warnings))
    c.members(request, TOP, REQUIRED_TOP, "")
    points = None
    train = request.get("Train_Data")
    if "Train_Data" in request and not isinstance(train, dict):
        c.problem("`Train_Data` is %s; it is an object holding %s"
                  % (_kind(train), ", ".join(TRAIN)))
    elif isinstance(train, dict):
        c.members(train, TRAIN, TRAIN, "Train_Data")
        where = "Train_Data."
        text = c.text(train, "time", where, "write START,END;START,END in one text")
        if text is not None:
            _check_periods(c, text)
        text = c.text(train, "points", where,
                      "write the names in one text separated by commas, e.g. \"A,B,C\"")
        if text is not None:
            points = _check_points(c, text)
        if "interval" in train:
            interval = train["interval"]
            if not _is_number(interval):
                c.problem("`Train_Data.interval` is %s; write the sampling period in "
                          "milliseconds as a number without quotes, e.g. 300000"
                          % _kind(interval))
            elif interval < 1:
                c.problem("`Train_Data.interval` is %r; the sampling period (and epoch "
                          "limit) is at least 1 millisecond" % interval)
        flags = {}
        for name in ("dead", "limit"):
            text = c.text(train, name, where, "write one flag per point in one text, "
                                              "e.g. \"1,0,1\"")
            if text is not None and points is not None:
                flags[name] = _check_flags(c, name, text, len(points))
        text = c.text(train, "uplow", where, "write LOWER,UPPER pairs separated by ';' in "
                                             "one text, e.g. \"0,100;null,null\"")
        if text is not None and points is not None and "limit" in flags:
            _check_bounds(c, text, points, flags["limit"])
    text = c.text(request, "conditon", "",
                  "write the condition as one text, e.g. \"[POINT]>20\"")
    if text is not None:
        _check_condition(c, text)
    if "layer" in request:
        _check_layer(c, request["layer"])
    _check_oversampling(c, request, points)
    if "type" in request and request["type"] != "VIRO":
        c.warn("`type` is not read: a VIRO model is trained whatever it says")
    if "epoch" in request:
        limit = train.get("interval") if isinstance(train, dict) else None
        c.warn("`epoch` is not read: the epoch limit is `Train_Data.interval`%s, which "
               "is also the sampling period" % (" (%s)" % limit if limit is not None else ""))
    return Findings(tuple(c.problems), tuple(c.warnings))


def sample_check(points=None):
    """The ``before_training(samples, layer, epochs)`` check for a request of these
    point names (None: the points are named by their place): refuses
    (``TrainingRefused``) fewer samples than the network has weights, a point with
    one value in every sample (its model would be -1), a value that is not a finite
    number, and an answer of another number of columns than the request has points."""

    def before_training(samples, layer, epochs):
        samples = numpy.asarray(samples)
        if samples.ndim != 2:
            return
        rows, columns = samples.shape
        if points and columns != len(points):
            raise TrainingRefused(
                "the cleaning service answered %s for the request's %s" % (
                    _plural(columns, "column"), _plural(len(points), "point")))
        bad = ~numpy.isfinite(samples.astype(float)).all(axis=0)
        if bad.any():
            k = int(numpy.flatnonzero(bad)[0])
            name = points[k] if points and k < len(points) else "point %d" % (k + 1)
            raise TrainingRefused(
                "the samples of %s hold a value that is not a finite number (%d of %d rows)"
                % (name, int((~numpy.isfinite(samples[:, k].astype(float))).sum()), rows))
        needed = reading.weights(columns, layer)
        if rows < needed:
            raise TrainingRefused(
                "%s, but a network of %s and layers %s has %d weights and needs at least "
                "%d samples; widen the periods or loosen the condition" % (
                    _plural(rows, "sample"), _plural(columns, "point"),
                    list(layer), needed, needed))
        spread = numpy.ptp(samples, axis=0)
        constant = [k for k in range(columns) if spread[k] == 0]
        if constant:
            k = constant[0]
            name = points[k] if points and k < len(points) else "point %d" % (k + 1)
            raise TrainingRefused(
                "%s is constant (%s) in all %d samples, so its model would be -1; drop it "
                "from the points or choose periods in which it moves%s" % (
                    name, numpy.format_float_positional(samples[0, k], trim="-"), rows,
                    " (%d more constant points)" % (len(constant) - 1)
                    if len(constant) > 1 else ""))

    return before_training


def condition_position(request, constraint, position):
    """The 1-based position in the request's ``conditon`` of the character at 1-based
    ``position`` of ``constraint`` (the module's text: the bound terms, " and (", the
    rewritten condition, ")"), or None when it lies outside the condition."""
    condition = request.get("conditon") if isinstance(request, dict) else None
    if not isinstance(condition, str) or not constraint.endswith(")"):
        return None
    try:
        sent = reading.constraint(request)
        prefix = sent[:len(sent) - len(reading.condition(request)) - 1]
    except reading.UNREADABLE:
        return None
    if not constraint.startswith(prefix):
        return None
    written = constraint[len(prefix):-1]
    index = position - 1 - len(prefix)
    if not 0 <= index < len(written):
        return None
    typed = condition.replace("\n", " ")
    for tag, i1, i2, j1, j2 in difflib.SequenceMatcher(None, typed, written,
                                                       autojunk=False).get_opcodes():
        if j1 <= index < j2:
            if tag in ("equal", "replace"):
                return min(i1 + index - j1, max(i2 - 1, i1)) + 1
            return max(i1, 1)  # a character the rewriting added: the one before it
    return None
