"""Point units and descriptions from a points file: CSV with a header naming the
columns ``point``, ``unit`` and ``description`` (in any order and letter case; other
columns are ignored), one point a row, read in the encoding given or as ``textfile``
recognises it, the delimiter as the first line shows (",", ";" or a tab)."""
import csv

from viro.errors import ViroError
from viro.history import names, textfile

COLUMNS = ("point", "unit", "description")


class PointInfoError(ViroError, ValueError):
    pass


def read(path, encoding=None):
    """{point: (unit, description)} of the file at ``path``; PointInfoError names the
    file and line of a fault."""
    try:
        chosen = textfile.encoding_of(path, encoding)
        textfile.check_bytes(path, chosen)
    except textfile.NotText as error:
        raise PointInfoError("%s: %s" % (path, error)) from None
    with open(path, newline="", encoding=chosen) as f:
        first_line = f.readline().lstrip("\ufeff")
        f.seek(0)
        counts = {d: first_line.count(d) for d in (",", ";", "\t")}
        reader = csv.reader(f, delimiter=max(counts, key=counts.get))
        header = [cell.strip().lstrip("\ufeff").lower() for cell in next(reader, [])]
        missing = [column for column in COLUMNS if column not in header]
        if missing:
            raise PointInfoError("%s:1: the header names the columns point, unit and "
                                 "description (missing: %s)" % (path, ", ".join(missing)))
        where = [header.index(column) for column in COLUMNS]
        found = {}
        for row in reader:
            if not any(cell.strip() for cell in row):
                continue
            line = "%s:%d" % (path, reader.line_num)
            if len(row) <= max(where):
                raise PointInfoError("%s: %d cells, but the columns reach to %d"
                                     % (line, len(row), max(where) + 1))
            point, unit, description = (row[k].strip() for k in where)
            if not point:
                raise PointInfoError("%s: blank point name" % line)
            for text in (point, unit, description):
                if names.has_control(text):
                    raise PointInfoError("%s: '%s' holds a control character"
                                         % (line, names.shown(text)))
            if point in found:
                raise PointInfoError("%s: point %r is described twice" % (line, point))
            found[point] = (unit, description)
    if not found:
        raise PointInfoError("%s: no points described" % path)
    return found
