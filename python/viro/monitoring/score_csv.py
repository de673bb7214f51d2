"""The scored rows as a CSV file: ``time``; for each point P in model order ``P``,
``P:estimate``, ``P:residual``, ``P:state``; then ``verdict``, ``suspect`` and
``corrected``. Numbers are written with up to DECIMALS decimals (shortest form), an
empty cell where there is no value. The file is written atomically."""
import numpy as np
import orjson

from viro import atomic
from viro.monitoring import scoring

DECIMALS = 6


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


def _time_texts(seconds):
    stamps = np.asarray(seconds, dtype="datetime64[s]")
    return [text.replace("T", " ").encode("ascii")
            for text in np.datetime_as_string(stamps, unit="s").tolist()]


def columns(model):
    names = ["time"]
    for point in model.points:
        names += [point, point + ":estimate", point + ":residual", point + ":state"]
    return names + ["verdict", "suspect", "corrected"]


def _quoted(name):
    if any(c in name for c in ',"\n\r'):
        return '"%s"' % name.replace('"', '""')
    return name


def write(path, model, observations, scores):
    cells = [_time_texts(observations.times)]
    for j in range(len(model.points)):
        cells.append(_numbers(scores.values[:, j]))
        cells.append(_numbers(scores.estimate[:, j]))
        cells.append(_numbers(scores.residual[:, j]))
        cells.append(_labels(scores.state[:, j], scoring.STATES))
    cells.append(_labels(scores.verdict, scoring.VERDICTS))
    names = np.array([_quoted(p).encode("utf-8") for p in model.points] + [b""], dtype=object)
    cells.append(names[np.where(scores.suspect >= 0, scores.suspect, -1)].tolist())
    cells.append(_numbers(scores.corrected))
    header = ",".join(_quoted(name) for name in columns(model)).encode("utf-8")
    body = b"\n".join(b",".join(row) for row in zip(*cells))
    atomic.write_bytes(path, header + b"\n" + body + (b"\n" if body else b""))
