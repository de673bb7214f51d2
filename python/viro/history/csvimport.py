"""Import of plant CSV exports into the history store.

Two layouts are read:

- long: one sample a row: ``time, point, value``;
- wide: ``time`` and then one column per point, the header row naming the points.

Times are read in the forms of ``times.reader`` (or the strftime format given), values
as decimal numbers (``numbers``: "." as the decimal mark, or "," when given). An empty
value is no sample (a point not recorded at that time); any other text that is not a
number, a bad time text, a row of the wrong length (in the wide layout: fewer cells
than the header, or more that are not blank), a blank point name or one holding a
control character, or a second value of one point at one time in the same file stops
the import with the file and line. A file that gives no value at all is an error too.
Across files, a later file's value at a time replaces an earlier one, as it replaces a
stored one. The first row is a header when its first cell is not a time text; the wide
layout needs one, the long layout may do without. ``auto`` takes a file of three
columns whose first data row has a non-number in its second column for the long
layout, anything else for the wide one. The cell delimiter is ",", ";" or a tab,
whichever the first line holds most of, unless given (";" or a tab with a decimal
comma). Files are read in the encoding given, or as ``textfile`` recognises it.

Time base (see ``clock``): times without an offset and without a zone are the plant's
own clock and go into a store of that base (``clock.LOCAL``); times with an offset, or
read in the zone given (``timezone``), go into a UTC store. A new store takes the base
of its first import; an import whose times do not fit the store's base is refused. In
a zone, a time the clocks passed twice (the autumn hour) is read in the file's order:
its first pass before the change, and from the row that goes back in time (or repeats
a point's time) on, the second pass; a time the clocks skipped is an error.

All files of one import go into the store in one transaction: when any of them fails,
the store is left as it was (a store the import would have made is not made).
"""
import array
import csv
import dataclasses
import itertools
import os

import numpy

from viro.errors import ViroError
from viro.history import clock, names as point_names, numbers, textfile, times as time_texts

from .store import importing

LAYOUTS = ("auto", "long", "wide")
BATCH = 500_000  # samples held before they are written


class CsvError(ViroError, ValueError):
    pass


@dataclasses.dataclass
class Report:
    files: int = 0
    samples: int = 0
    points: set = dataclasses.field(default_factory=set)
    time_base: str = None


class _Times:
    """The store seconds of the time texts of one import, in its time base: the
    plant's own clock for texts without offset or zone, UTC for the others (the
    import's times are all of one kind, and of the store's)."""

    def __init__(self, time_format, zone_name, store_base):
        self.read = time_texts.reader(time_format)
        self.zone_name = zone_name
        self.zone = None
        if zone_name is not None:
            if store_base == clock.LOCAL:
                raise CsvError("--timezone: the store keeps the plant's own clock without "
                               "a zone; times read in a zone go into a store in UTC (a "
                               "new store)")
            try:
                self.zone = time_texts.zone(zone_name)
            except time_texts.TimeTextError as error:
                raise CsvError("--timezone: %s" % error) from None
        self.store_base = store_base
        self.base = None if self.zone is None else clock.UTC
        self.known = {}  # text: (UTC seconds of the first pass, of the second, how)
        self.passes = {}

    def start_file(self):
        self.passes = {}  # per day of a time passed twice: [pass, latest time, names]

    def is_time(self, text):
        try:
            self.read(text.strip().lstrip("\ufeff"))
            return True
        except time_texts.TimeTextError:
            return False

    def seconds(self, text, where, names):
        """The seconds of a time text of the file's row ``where`` that gives values of
        ``names``."""
        text = text.strip()
        known = self.known.get(text)
        if known is None:
            known = self.known[text] = self._resolve(text, where)
        first, second, how = known
        if how == time_texts.ONCE:
            return first
        return self._pass(first, second, names)

    def _pass(self, first, second, names):
        """A time passed twice: its first pass until the file goes back in time or a
        point repeats its time, from then on in that day its second pass."""
        state = self.passes.get(first // 86400)
        if state is None:
            state = self.passes[first // 86400] = [0, first, set()]
        if state[0] == 0:
            if first < state[1] or (first == state[1] and not state[2].isdisjoint(names)):
                state[0] = 1
            elif first > state[1]:
                state[1], state[2] = first, set(names)
            else:
                state[2].update(names)
        return second if state[0] else first

    def _resolve(self, text, where):
        try:
            moment = self.read(text)
        except time_texts.TimeTextError as error:
            raise CsvError("%s: %s" % (where, error)) from None
        if moment.offset is not None:
            self._kind(clock.UTC, text, where)
            seconds = moment.wall - moment.offset
            return seconds, seconds, time_texts.ONCE
        if self.zone is None:
            self._kind(clock.LOCAL, text, where)
            return moment.wall, moment.wall, time_texts.ONCE
        first, second, how = time_texts.to_utc(moment.wall, self.zone)
        if how == time_texts.SKIPPED:
            raise CsvError("%s: %r is no time in %s: the clocks went forward over it"
                           % (where, text, self.zone_name))
        return first, second, how

    def _kind(self, kind, text, where):
        if self.store_base is not None and kind != self.store_base:
            if kind == clock.LOCAL:
                raise CsvError("%s: %r has no offset and the store keeps UTC: give "
                               "--timezone ZONE, the zone the file's times are in"
                               % (where, text))
            raise CsvError("%s: %r has an offset, but the store keeps the plant's own "
                           "clock without a zone; times in UTC go into a store of their "
                           "own" % (where, text))
        if self.base is None:
            self.base = kind
        elif kind != self.base:
            raise CsvError("%s: %r has %s offset, earlier times %s: give --timezone ZONE "
                           "for the times without one" % (
                               where, text, "no" if kind == clock.LOCAL else "an",
                               "had one" if kind == clock.LOCAL else "had none"))

    def text(self, seconds):
        """A stored time as the import's messages show it."""
        if self.zone is not None:
            text, offset = time_texts.in_zone(seconds, self.zone)
            return text + time_texts.offset_text(offset)
        return time_texts.format(seconds) + (" UTC" if self.base == clock.UTC else "")


class _Sink:
    """Collects samples per point and hands them to the writer in batches."""

    def __init__(self, writer, report):
        self.writer = writer
        self.report = report
        self.pending = {}
        self.count = 0

    def add(self, name, seconds, value):
        entry = self.pending.get(name)
        if entry is None:
            entry = self.pending[name] = (array.array("q"), array.array("d"))
        entry[0].append(seconds)
        entry[1].append(value)
        self.count += 1
        if self.count >= BATCH:
            self.flush()

    def flush(self):
        for name, (seconds, values) in self.pending.items():
            self.writer.add(name, seconds, values)
            self.report.points.add(name)
            self.report.samples += len(seconds)
        self.pending = {}
        self.count = 0


class _FileTimes:
    """Every (point, time) one file gives, with its line, to find a second value of a
    point at a time however far apart the two rows are."""

    def __init__(self):
        self.points = {}
        self.count = 0

    def add(self, name, seconds, line):
        entry = self.points.get(name)
        if entry is None:
            entry = self.points[name] = (array.array("q"), array.array("q"))
        entry[0].append(seconds)
        entry[1].append(line)
        self.count += 1

    def check(self, path, show, hint=""):
        if self.count == 0:
            raise CsvError("%s: no values (a header without data rows, or only empty "
                           "cells)" % path)
        first = None  # (line of the second value, point, seconds, line of the first)
        for name, (seconds, lines) in self.points.items():
            seconds = numpy.frombuffer(seconds, dtype=numpy.int64)
            lines = numpy.frombuffer(lines, dtype=numpy.int64)
            order = numpy.argsort(seconds, kind="stable")
            ordered = seconds[order]
            same = numpy.flatnonzero(ordered[1:] == ordered[:-1])
            if len(same):
                # rows of one time keep their file order: the later line is the second
                later = order[same + 1]
                pick = numpy.argmin(lines[later])
                k = same[pick]
                start = numpy.searchsorted(ordered, ordered[k])
                found = (int(lines[later[pick]]), name, int(ordered[k]),
                         int(lines[order[start]]))
                if first is None or found < first:
                    first = found
        if first is not None:
            line, name, seconds, earlier = first
            raise CsvError("%s:%d: %s has a second value at %s (the first on line %d); a "
                           "file gives one value per point and time%s" % (
                               path, line, point_names.shown(name), show(seconds), earlier,
                               hint))


def _delimiter(first_line, decimal):
    candidates = (";", "\t") if decimal == "," else (",", ";", "\t")
    counts = {d: first_line.count(d) for d in candidates}
    best = max(counts, key=counts.get)
    return best if counts[best] else candidates[0]


class _Reading:
    """What one import reads its files with: the layout, delimiter, encoding, the
    numbers' decimal mark and the time texts."""

    def __init__(self, layout, delimiter, encoding, decimal, times):
        if layout not in LAYOUTS:
            raise CsvError("layout must be one of %s" % ", ".join(LAYOUTS))
        try:
            self.numbers = numbers.Numbers(decimal)
        except numbers.NumberError as error:
            raise CsvError("--decimal: %s" % error) from None
        if delimiter is not None and delimiter == decimal:
            raise CsvError("the delimiter and the decimal mark cannot both be %r" % decimal)
        self.layout = layout
        self.delimiter = delimiter
        self.encoding = encoding
        self.times = times
        self.names = set()  # the names checked

    def name(self, text, where):
        name = text.strip()
        if name not in self.names:
            if not name:
                raise CsvError("%s: blank point name" % where)
            if point_names.has_control(name):
                raise CsvError("%s: point name '%s' holds a control character; names are "
                               "text without control characters" % (
                                   where, point_names.shown(name)))
            self.names.add(name)
        return name


def _read(path, reading, sink):
    try:
        encoding = textfile.encoding_of(path, reading.encoding)
        textfile.check_bytes(path, encoding)
    except textfile.NotText as error:
        raise CsvError("%s: %s" % (path, error)) from None
    reading.times.start_file()
    with open(path, newline="", encoding=encoding) as f:
        first_line = f.readline().lstrip("\ufeff")
        f.seek(0)
        reader = csv.reader(f, delimiter=reading.delimiter or _delimiter(
            first_line, reading.numbers.mark))
        rows = ((reader.line_num, row) for row in reader if any(cell.strip() for cell in row))
        head = next(rows, None)
        if head is None:
            raise CsvError("%s: the file holds no rows" % path)
        line, header = head
        header[0] = header[0].lstrip("\ufeff")
        has_header = not reading.times.is_time(header[0])
        if has_header:
            following = next(rows, None)
            data = itertools.chain([following] if following else [], rows)
        else:
            following = head
            data = itertools.chain([head], rows)
        layout = reading.layout
        if layout == "auto":
            layout = "wide"
            if len(header) == 3 and following is not None:
                sample = following[1]
                if len(sample) >= 2 and sample[1].strip() and not reading.numbers.is_number(
                        sample[1]):
                    layout = "long"
        seen = _FileTimes()
        if layout == "long":
            _read_long(path, data, reading, sink, seen)
        else:
            if not has_header:
                raise CsvError("%s:%d: a wide file starts with a header row: the time "
                               "column, then one column per point" % (path, line))
            _read_wide(path, line, header, data, reading, sink, seen)
        seen.check(path, reading.times.text, "" if reading.times.base == clock.UTC else
                   " (the autumn hour of local times? --timezone ZONE reads it in order)")


def _read_long(path, data, reading, sink, seen):
    value_of = reading.numbers.value
    for line, row in data:
        where = "%s:%d" % (path, line)
        if len(row) < 3 or any(cell.strip() for cell in row[3:]):
            raise CsvError("%s: a long row has three cells (time, point, value), this "
                           "one %d" % (where, len(row)))
        name = reading.name(row[1], where)
        try:
            value = value_of(row[2])
        except numbers.NumberError as error:
            raise CsvError("%s: %s" % (where, error)) from None
        seconds = reading.times.seconds(row[0], where, () if value is None else (name,))
        if value is not None:
            sink.add(name, seconds, value)
            seen.add(name, seconds, line)


def _read_wide(path, header_line, header, data, reading, sink, seen):
    names = [cell.strip() for cell in header[1:]]
    if not names:
        raise CsvError("%s:%d: a wide header names at least one point after the time "
                       "column" % (path, header_line))
    where = "%s:%d" % (path, header_line)
    for column, name in enumerate(names, start=2):
        if not name:
            raise CsvError("%s: column %d of the header has no point name" % (where, column))
        reading.name(name, where)
    named = set()
    for name in names:
        if name in named:
            raise CsvError("%s: point %r heads two columns" % (where, name))
        named.add(name)
    width = len(header)
    value_of = reading.numbers.value
    for line, row in data:
        where = "%s:%d" % (path, line)
        if len(row) < width or any(cell.strip() for cell in row[width:]):
            raise CsvError("%s: %d cell%s, but the header has %d" % (
                where, len(row), "" if len(row) == 1 else "s", width))
        try:
            values = [value_of(cell) for cell in row[1:width]]
        except numbers.NumberError as error:
            raise CsvError("%s: %s" % (where, error)) from None
        seconds = reading.times.seconds(row[0], where, [
            name for name, value in zip(names, values) if value is not None])
        for name, value in zip(names, values):
            if value is not None:
                sink.add(name, seconds, value)
                seen.add(name, seconds, line)


def import_files(store_path, paths, layout="auto", delimiter=None, time_format=None,
                 timezone=None, decimal=".", encoding=None):
    """Imports the CSV files into the store at ``store_path`` (made when missing), all
    in one transaction; returns a Report. Raises CsvError (or OSError) and leaves the
    store unchanged when any file cannot be read. ``time_format`` is a strftime format
    of the time texts, ``timezone`` the IANA zone of the times without an offset,
    ``decimal`` the numbers' decimal mark, ``encoding`` the files' encoding."""
    for path in paths:
        if not os.path.isfile(path):
            raise CsvError("%s: no such file" % path)
    report = Report()
    with importing(store_path) as writer:
        reading = _Reading(layout, delimiter, encoding, decimal,
                           _Times(time_format, timezone, writer.time_base))
        sink = _Sink(writer, report)
        for path in paths:
            try:
                _read(path, reading, sink)
            except csv.Error as error:
                raise CsvError("%s: %s" % (path, error)) from None
            report.files += 1
        sink.flush()
        writer.time_base = reading.times.base
        report.time_base = reading.times.base
    return report
