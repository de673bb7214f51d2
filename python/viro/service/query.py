"""The five parameters of a cleaning query, decoded from the query string, parsed and
checked.

``ItemsInfo`` and ``SamplingTimePeriods`` come in the printed form of a Python list of
dicts. They are read as literals only (``ast.literal_eval``, after a bound on their
length), never evaluated, and must have exactly the shape the trainer sends::

    ItemsInfo            [{'ItemName': 'P1', 'ClearDeadZone': 'true'}, ...]
    SamplingTimePeriods  [{'StartingTime': '2020-10-14 04:10:28',
                           'TerminalTime': '2020-10-17 14:53:00'}, ...]

``SamplingPeriod`` is the grid step in milliseconds (a decimal number from 1 ms to one
day: a longer step would widen every period's read window by days),
``DCount`` a whole number of at least 1, ``Constraint`` a condition (see
``constraint``). Every fault is a BadRequest naming the parameter.
"""
import ast
import dataclasses
import re
import threading
import urllib.parse

from viro.cleaning.constraint import Constraint, ConstraintError
from viro.history import times as time_texts

MIN_PERIOD_MS = 1.0  # the finest grid step: one millisecond
MAX_PERIOD_MS = 86_400_000.0  # the coarsest: one day
NAMES = ("ItemsInfo", "SamplingTimePeriods", "Constraint", "SamplingPeriod", "DCount")
MAX_ITEMS_TEXT = 200_000
MAX_ITEMS = 2_000
MAX_PERIODS_TEXT = 50_000
MAX_PERIODS = 500
MAX_NAME = 500
MAX_DCOUNT = 1_000_000
_PERIOD = re.compile(r"[0-9]+(?:\.[0-9]+)?")
_COUNT = re.compile(r"[0-9]+")
_SURROGATE = re.compile("[\ud800-\udfff]")


class BadRequest(ValueError):
    pass


@dataclasses.dataclass(frozen=True)
class Item:
    name: str
    dead_zone: bool


@dataclasses.dataclass(frozen=True)
class CleaningQuery:
    items: tuple            # Item per requested point, in the order asked
    periods: tuple          # (start, end) in seconds, in the order asked
    constraint: Constraint
    period_seconds: float   # grid step
    dcount: int

    @property
    def point_names(self):
        """Every point the query reads: the requested ones, then those only the
        constraint names; each once."""
        names = dict.fromkeys(item.name for item in self.items)
        names.update(dict.fromkeys(self.constraint.points))
        return list(names)


def decode(query_string):
    """The five parameters of a raw (percent-encoded) query string, as texts. Each
    value is percent-decoded as UTF-8; a "+" stays a plus sign. Other parameters are
    ignored."""
    raw = query_string.encode("latin-1", errors="replace")  # WSGI's text of the bytes
    found = {}
    for piece in raw.split(b"&"):
        if not piece:
            continue
        key, _, value = piece.partition(b"=")
        try:
            name = urllib.parse.unquote_to_bytes(key).decode("utf-8")
            text = urllib.parse.unquote_to_bytes(value).decode("utf-8")
        except UnicodeDecodeError:
            raise BadRequest("a query parameter is not UTF-8 text once decoded") from None
        if name not in NAMES:
            continue
        if name in found:
            raise BadRequest("%s: given more than once" % name)
        found[name] = text
    missing = [name for name in NAMES if name not in found]
    if missing:
        raise BadRequest("missing parameter%s: %s" % ("s" if len(missing) > 1 else "",
                                                      ", ".join(missing)))
    return found


# One literal read at a time: CPython 3.11's parser keeps its recursion depth where
# threads share it, and two reads at once can end in "SystemError: AST constructor
# recursion depth mismatch" (CPython issue 106905). The reads are short and bounded.
_LITERAL_READ = threading.Lock()


def _literal_list(name, text, limit, count_limit, keys):
    if len(text) > limit:
        raise BadRequest("%s: longer than %d characters" % (name, limit))
    try:
        with _LITERAL_READ:
            value = ast.literal_eval(text)
    except (ValueError, SyntaxError, TypeError, MemoryError, RecursionError):
        raise BadRequest("%s: not a list literal such as %s" % (name, _example(keys))) from None
    if not isinstance(value, list) or not value:
        raise BadRequest("%s: must be a non-empty list such as %s" % (name, _example(keys)))
    if len(value) > count_limit:
        raise BadRequest("%s: more than %d entries" % (name, count_limit))
    for position, entry in enumerate(value, start=1):
        if not isinstance(entry, dict) or set(entry) != set(keys) or not all(
                isinstance(entry[key], str) for key in keys):
            raise BadRequest("%s: entry %d must be a dict with exactly the text members %s"
                             % (name, position, ", ".join(keys)))
    return value


def _example(keys):
    return "[{%s}]" % ", ".join("'%s': '...'" % key for key in keys)


def parse(parameters):
    """A CleaningQuery from the five decoded parameter texts."""
    items = []
    for position, entry in enumerate(_literal_list(
            "ItemsInfo", parameters["ItemsInfo"], MAX_ITEMS_TEXT, MAX_ITEMS,
            ("ItemName", "ClearDeadZone")), start=1):
        name, flag = entry["ItemName"], entry["ClearDeadZone"]
        if len(name) > MAX_NAME:
            raise BadRequest("ItemsInfo: entry %d: point name longer than %d characters"
                             % (position, MAX_NAME))
        if _SURROGATE.search(name):
            raise BadRequest("ItemsInfo: entry %d: point name holds a lone surrogate, which "
                             "is not text" % position)
        if flag not in ("true", "false"):
            raise BadRequest("ItemsInfo: entry %d: ClearDeadZone must be 'true' or 'false', "
                             "not %r" % (position, flag))
        items.append(Item(name, flag == "true"))

    periods = []
    for position, entry in enumerate(_literal_list(
            "SamplingTimePeriods", parameters["SamplingTimePeriods"], MAX_PERIODS_TEXT,
            MAX_PERIODS, ("StartingTime", "TerminalTime")), start=1):
        try:
            start = time_texts.parse(entry["StartingTime"])
            end = time_texts.parse(entry["TerminalTime"])
        except time_texts.TimeTextError as error:
            raise BadRequest("SamplingTimePeriods: period %d: %s" % (position, error)) from None
        if end < start:
            raise BadRequest("SamplingTimePeriods: period %d ends before it starts"
                             % position)
        periods.append((start, end))

    try:
        constraint = Constraint(parameters["Constraint"])
    except ConstraintError as error:
        raise BadRequest("Constraint: %s" % error) from None

    period = parameters["SamplingPeriod"].strip()
    if not _PERIOD.fullmatch(period) or not MIN_PERIOD_MS <= float(period) <= MAX_PERIOD_MS:
        raise BadRequest("SamplingPeriod: must be a number of milliseconds from %g to %d "
                         "(one day), not %r" % (MIN_PERIOD_MS, MAX_PERIOD_MS,
                                                parameters["SamplingPeriod"]))
    dcount = parameters["DCount"].strip()
    digits = dcount.lstrip("0")  # int() refuses texts of more than 4300 digits
    if (not _COUNT.fullmatch(dcount) or len(digits) > len(str(MAX_DCOUNT))
            or not 1 <= int(digits or "0") <= MAX_DCOUNT):
        raise BadRequest("DCount: must be a whole number from 1 to %d, not %r"
                         % (MAX_DCOUNT, parameters["DCount"]))
    return CleaningQuery(tuple(items), tuple(periods), constraint, float(period) / 1000.0,
                         int(digits))
