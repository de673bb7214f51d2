"""The scored rows as a CSV file: ``time``; for each point P in model order ``P``,
``P:estimate``, ``P:residual``, ``P:state``; then ``verdict``, ``suspect``, ``group``
(the names of the suspect's ambiguity group joined by ``|``, empty when it has none),
``corrected`` and ``fault`` (the suspect's value minus its corrected value, in the
point's units). A row naming two faulty points at once has the suspect ``A+B`` and the
group of each member (or the member alone) joined by ``+``, ``A|A2+B``, empty when
neither has a group; its ``corrected`` and ``fault`` are empty (there are two).
Numbers are written with up to DECIMALS decimals (shortest form), an empty cell where
there is no value. A text cell (a point's name in the header, as the
suspect or in a group) that starts with "=", "+", "-" or "@" (or a tab or carriage
return) and is not a number gets a leading apostrophe, so that a spreadsheet shows it as
the text it is instead of running it as a formula: ``=HYPERLINK(...)`` is written
``'=HYPERLINK(...)``; number cells are never changed. The file is written atomically, BLOCK rows at a
time, so that a year of rows never stands in memory as text all at once."""
import re

import numpy as np
import orjson

from viro import atomic
from viro.monitoring import pairs, scoring

DECIMALS = 6
BLOCK = 8192


def _numbers(values):
    """The cells of a float column (shortest form after rounding), b"" where NaN."""
    values = np.round(np.asarray(values, dtype=np.float64), DECIMALS)
    text = orjson.dumps(np.ascontiguousarray(values), option=orjson.OPT_SERIALIZE_NUMPY)
    cells = text[1:-1].split(b",") if len(values) else []
    for index in np.flatnonzero(~np.isfinite(values)):
        cells[index] = b""
    return cells


def _labels(codes, names):
    table = np.array([names[code].encode("ascii") for code in sorted(names)], dtype=object)
    return table[np.asarray(codes) - min(names)].tolist()


def _time_texts(seconds, clock):
    if clock is not None and clock.zone is not None:
        return [clock.stamp(t).encode("ascii") for t in seconds.tolist()]
    stamps = np.asarray(seconds, dtype="datetime64[s]")
    return [text.replace("T", " ").encode("ascii")
            for text in np.datetime_as_string(stamps, unit="s").tolist()]


def columns(model):
    names = ["time"]
    for point in model.points:
        names += [point, point + ":estimate", point + ":residual", point + ":state"]
    return names + ["verdict", "suspect", "group", "corrected", "fault"]


_FORMULA = ("=", "+", "-", "@", "\t", "\r")  # what spreadsheets take for a formula
_NUMBER = re.compile(r"[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?")


def _quoted(name):
    """A text as a CSV cell: shown as text by a spreadsheet, quoted where needed."""
    if name.startswith(_FORMULA) and not _NUMBER.fullmatch(name):
        name = "'" + name
    if any(c in name for c in ',"\n\r'):
        return '"%s"' % name.replace('"', '""')
    return name


def _lines(model, observations, scores, rows, names, groups, clock):
    """The CSV lines of the rows ``rows`` (a slice), each ending in a newline."""
    cells = [_time_texts(observations.times[rows], clock)]
    for j in range(len(model.points)):
        cells.append(_numbers(scores.values[rows, j]))
        cells.append(_numbers(scores.estimate[rows, j]))
        cells.append(_numbers(scores.residual[rows, j]))
        cells.append(_labels(scores.state[rows, j], scoring.STATES))
    cells.append(_labels(scores.verdict[rows], scoring.VERDICTS))
    suspect = scores.suspect[rows]
    suspects = names[np.where(suspect >= 0, suspect, -1)].tolist()
    grouped = groups[scores.group[rows]].tolist()
    partner = scores.partner[rows]
    for row in np.flatnonzero(partner >= 0):
        suspects[row], grouped[row] = pair_cells(model, suspect[row], partner[row])
    cells.append(suspects)
    cells.append(grouped)
    cells.append(_numbers(scores.corrected[rows]))
    cells.append(_numbers(scores.fault[rows]))
    return b"".join(b",".join(row) + b"\n" for row in zip(*cells))


def pair_cells(model, first, second):
    """The suspect and group cells of a row naming a pair of points."""
    members = model.validation.groups
    return (_quoted(pairs.pair_text(model.points, first, second)).encode("utf-8"),
            _quoted(pairs.pair_group_text(model.points, members, first, second))
            .encode("utf-8"))


def write(path, model, observations, scores, clock=None):
    """Writes the CSV; its times are the store's, or with a zone's ``clock`` (a
    ``history.clock.Clock``) that zone's wall clock with its offset."""
    names = np.array([_quoted(p).encode("utf-8") for p in model.points] + [b""], dtype=object)
    members = model.validation.groups if model.validation is not None else []
    groups = np.array([_quoted("|".join(model.points[k] for k in group)).encode("utf-8")
                       for group in members] + [b""], dtype=object)
    header = ",".join(_quoted(name) for name in columns(model)).encode("utf-8")
    with atomic.replacing(path) as f:
        f.write(header + b"\n")
        for first in range(0, len(observations.times), BLOCK):
            f.write(_lines(model, observations, scores, slice(first, first + BLOCK), names,
                           groups, clock))
