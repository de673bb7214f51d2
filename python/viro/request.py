"""A training request read as VIRO_Train reads it.

The module's request format is fixed, quirks included: the condition's member is spelt
``conditon``; ``Train_Data.interval`` is both the sampling period in milliseconds and
the epoch limit; the per-point lists are texts split at commas (the bound pairs at
``;``); only the text ``"1"`` sets a flag; a bound pair is used only when both of its
values are digits once every ``-`` is removed; a lone ``=`` in the condition is read as
``==``. Everything here computes what the module computes from a request, so the rest
of viro never splits a request's texts itself:

- :func:`point_names`, :func:`bounded_points`, :func:`periods`,
  :func:`sampling_period_seconds`;
- :func:`condition` and :func:`constraint` (the condition as sent to the cleaning
  service) and :func:`query_parameters`, the five parameters of the query;
- :func:`oversampling` (what the module hands to ``smote``) and
  :func:`oversampling_count`;
- :func:`weight_count` of the network;
- :func:`seed`, viro's own ``seed`` member;
- :func:`new_request`, a request in the module's format.

The functions raise what the module's own reading raises on a request it cannot read
(KeyError, IndexError, TypeError, AttributeError, ValueError: :data:`UNREADABLE`); the
``*_or_none`` forms give None instead.
"""
import dataclasses
import json
import re
from typing import Tuple

# What reading a request the module cannot read raises.
UNREADABLE = (KeyError, IndexError, TypeError, AttributeError, ValueError)
LARGEST_SEED = 2 ** 32 - 1
_LONE_EQUALS = re.compile(r"(?<![=!<>])=(?!=)")
# The cleaning service's dead-zone run length by sampling period; 4 for any other.
_DEAD_ZONE_COUNTS = ((10000, 60), (100000, 6), (300000, 5))
_OTHER_DEAD_ZONE_COUNT = 4


def point_names(request):
    """The point names, in the network's column order."""
    return request["Train_Data"]["points"].split(",")


def point_names_or_none(request):
    try:
        return point_names(request)
    except UNREADABLE:
        return None


def point_count_or_none(request):
    names = point_names_or_none(request)
    return None if names is None else len(names)


def periods(request):
    """The training periods, (start, end) time texts each."""
    spans = []
    for period in request["Train_Data"]["time"].split(";"):
        pieces = period.split(",")
        spans.append((pieces[0], pieces[1]))
    return spans


def sampling_period_seconds(request):
    """The grid step in seconds (the request's interval is in milliseconds)."""
    return float(request["Train_Data"]["interval"]) / 1000.0


def is_bound_value(text):
    """The module's test of a bound value: digits once every '-' is removed."""
    return text.replace("-", "").isdigit()


def bounded_points(request):
    """(point, lower, upper) texts for each point whose bound pair the module uses, in
    order."""
    data = request["Train_Data"]
    points = point_names(request)
    limits = data["limit"].split(",")
    pairs = data["uplow"].split(";")
    found = []
    for k, name in enumerate(points):
        if limits[k] == "1":
            values = pairs[k].split(",")
            if all(is_bound_value(value) for value in values):
                found.append((name, values[0], values[1]))
    return found


def condition(request):
    """The request's condition as the module sends it: a lone "=" read as "==", line
    feeds as blanks."""
    return _LONE_EQUALS.sub("==", request["conditon"]).replace("\n", " ")


def constraint(request):
    """The whole constraint of the query: a term pair for each bounded point (or 1==1),
    then the condition in brackets, on one line."""
    terms = ["[%s]>%s and [%s]<%s" % (name, lower, name, upper)
             for name, lower, upper in bounded_points(request)]
    joined = " and ".join(terms) + " " if terms else "1==1"
    text = joined + " and (" + _LONE_EQUALS.sub("==", request["conditon"]) + ")"
    return text.replace("\n", " ")


def dead_zone_count(interval):
    """The dead-zone run length the service is asked for at this sampling period."""
    for period, count in _DEAD_ZONE_COUNTS:
        if interval == period:
            return count
    return _OTHER_DEAD_ZONE_COUNT


def query_parameters(request):
    """The five parameters of the module's query to the cleaning service, decoded."""
    data = request["Train_Data"]
    points = point_names(request)
    dead = data["dead"].split(",")
    items = [{"ItemName": name, "ClearDeadZone": "true" if dead[k] == "1" else "false"}
             for k, name in enumerate(points)]
    made = constraint(request)
    spans = [{"StartingTime": start, "TerminalTime": end} for start, end in periods(request)]
    interval = data["interval"]
    return {"ItemsInfo": str(items), "SamplingTimePeriods": str(spans), "Constraint": made,
            "SamplingPeriod": str(interval), "DCount": str(dead_zone_count(interval))}


@dataclasses.dataclass(frozen=True)
class Oversampling:
    """What the module hands to ``smote`` after the cleaned samples: for each checked
    entry of ``smote_config``, the point's column, the samples to add and the range."""
    columns: Tuple[int, ...]
    numbers: Tuple[int, ...]
    highest: Tuple[float, ...]
    lowest: Tuple[float, ...]


def oversampling(request):
    """The module's :class:`Oversampling` of a request, or None when it oversamples
    nothing (``smote`` missing or false, ``smote_config`` missing, an entry without a
    member the module looks up, or no entry checked). Raises what the module raises on
    an entry it cannot convert."""
    if not request.get("smote", False):
        return None
    points = point_names(request)
    try:
        # four passes, in the module's order, each over the checked entries afresh
        columns = tuple(points.index(entry["pointId"])
                        for entry in _checked(request))
        numbers = tuple(int(entry["number"]) for entry in _checked(request))
        highest = tuple(float(entry["max"]) for entry in _checked(request))
        lowest = tuple(float(entry["min"]) for entry in _checked(request))
    except KeyError:
        return None
    if not numbers:
        return None
    return Oversampling(columns, numbers, highest, lowest)


def _checked(request):
    return [entry for entry in request["smote_config"] if entry["LAY_CHECKED"]]


def oversampling_count(request):
    """The samples the request asks the oversampling to add (0 when none); smote adds
    fewer for a point with fewer than two samples in its range."""
    chosen = oversampling(request)
    return 0 if chosen is None else sum(chosen.numbers)


def weights(points, layer):
    """The number of weights of the network for this many points and these layers."""
    sizes = [points] + [int(size) for size in layer] + [points]
    return sum(a * b for a, b in zip(sizes, sizes[1:]))


def weight_count(request):
    """The number of weights of the request's network."""
    return weights(len(point_names(request)), request["layer"][:3])


def seed(request, default):
    """The seed of a request's initial weights: its own ``seed`` member (viro's, the
    module does not read it), else ``default``; and the problem with a seed member that
    is not one (None when there is none)."""
    if not isinstance(request, dict) or "seed" not in request:
        return default, None
    value = request["seed"]
    if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value <= LARGEST_SEED:
        return default, "the request's seed must be a whole number from 0 to %d, not %s" % (
            LARGEST_SEED, json.dumps(value))
    return value, None


def new_request(points, periods, period, layer, condition, dead=True):
    """A training request in the module's format: ``periods`` as (start, end) time
    texts, ``period`` the sampling period in milliseconds (also the epoch limit),
    dead-zone cleaning on for every point when ``dead``, no bounds."""
    return {
        "Train_Data": {
            "time": ";".join("%s,%s" % pair for pair in periods),
            "points": ",".join(points),
            "interval": period,
            "dead": ",".join(["1" if dead else "0"] * len(points)),
            "limit": ",".join(["0"] * len(points)),
            "uplow": ";".join(["null,null"] * len(points)),
        },
        "conditon": condition,
        "layer": list(layer),
    }
