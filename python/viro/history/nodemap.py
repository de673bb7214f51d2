"""The map of an OPC UA server's nodes to the store's points: a CSV file with the
columns ``point,node`` (a header row naming them, then one row a point), the node ids
as OPC UA writes them (``ns=2;s=P101.FLOW``, ``i=2258``, ``ns=3;g=...``).

A point name is checked as the CSV import checks it (not blank, no control character);
each point and each node may appear once. Every fault is a MapError naming the file
and line."""
import csv

from asyncua import ua

from viro.errors import ViroError
from viro.history import names as point_names, textfile

COLUMNS = ("point", "node")


class MapError(ViroError):
    pass


def read(path, encoding=None):
    """{point name: node id text} of the map file ``path``, in the file's order; read
    in ``encoding`` or as ``textfile`` recognises it."""
    try:
        encoding = textfile.encoding_of(path, encoding)
        textfile.check_bytes(path, encoding)
        with open(path, encoding=encoding, newline="") as f:
            text = f.read()
    except textfile.NotText as error:
        raise MapError("%s: %s" % (path, error)) from None
    except OSError as error:
        raise MapError("%s: %s" % (path, error.strerror or error)) from None
    rows = csv.reader(text.splitlines())
    header = [cell.strip().lower() for cell in next(rows, [])]
    if header != list(COLUMNS):
        raise MapError("%s line 1: expected the header %s" % (path, ",".join(COLUMNS)))
    mapping, lines = {}, {}
    for number, row in enumerate(rows, start=2):
        if not any(cell.strip() for cell in row):
            continue
        where = "%s line %d" % (path, number)
        if len(row) != 2:
            raise MapError("%s: expected 2 cells (point,node), found %d" % (where, len(row)))
        point, node = row[0].strip(), row[1].strip()
        if not point:
            raise MapError("%s: the point name is blank" % where)
        if point_names.has_control(point):
            raise MapError("%s: point name '%s' holds a control character; names are text "
                           "without control characters" % (where, point_names.shown(point)))
        try:
            ua.NodeId.from_string(node)
        except (ValueError, TypeError, IndexError, ua.UaError):
            raise MapError("%s: %r is not an OPC UA node id (e.g. ns=2;s=P101.FLOW)"
                           % (where, node)) from None
        if point in mapping:
            raise MapError("%s: point %s is mapped already on line %d"
                           % (where, point_names.shown(point), lines[point]))
        if node in mapping.values():
            first = next(name for name, known in mapping.items() if known == node)
            raise MapError("%s: node %s is mapped already to %s on line %d"
                           % (where, node, point_names.shown(first), lines[first]))
        mapping[point], lines[point] = node, number
    if not mapping:
        raise MapError("%s: no points in the map" % path)
    return mapping
