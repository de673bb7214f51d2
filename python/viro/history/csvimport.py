"""Import of plant CSV exports into the history store.

Two layouts are read:

- long: one sample a row: ``time, point, value``;
- wide: ``time`` and then one column per point, the header row naming the points.

Times are "YYYY-MM-DD HH:MM:SS" texts in plant local time, values decimal numbers
("12.5", "-3", "1.2e3"). An empty value is no sample (a point not recorded at that
time); any other text that is not a number, a bad time text, a row of the wrong length
(in the wide layout: fewer cells than the header, or more that are not blank), a blank
point name, or a second value of one point at one time in the same file stops the import
with the file and line. A file that gives no value at all is an error too. Across files,
a later file's value at a time replaces an earlier one, as it replaces a stored one. The first row is a
header when its first cell is not a time text; the wide layout needs one, the long
layout may do without. ``auto`` takes a file of three columns whose first data row
has a non-number in its second column for the long layout, anything else for the
wide one. The cell delimiter is ",", ";" or a tab, whichever the first line holds most
of, unless given. Files are read as UTF-8 (a leading byte-order mark is skipped).

All files of one import go into the store in one transaction: when any of them fails,
the store is left as it was (a store the import created is removed again).
"""
import array
import csv
import dataclasses
import itertools
import os
import re

import numpy

from viro.history import times as time_texts

from .store import HistoryStore

LAYOUTS = ("auto", "long", "wide")
BATCH = 500_000  # samples held before they are written
_NUMBER = re.compile(r"[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?")


class CsvError(ValueError):
    pass


@dataclasses.dataclass
class Report:
    files: int = 0
    samples: int = 0
    points: set = dataclasses.field(default_factory=set)


def _value(text, where):
    text = text.strip()
    if not text:
        return None
    if not _NUMBER.fullmatch(text):
        raise CsvError("%s: %r is not a number" % (where, text))
    value = float(text)
    if value != value or value in (float("inf"), float("-inf")):
        raise CsvError("%s: %r is not a finite number" % (where, text))
    return value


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

    def check(self, path):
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
                           "file gives one value per point and time" % (
                               path, line, name, time_texts.format(seconds), earlier))


def _delimiter(first_line):
    counts = {d: first_line.count(d) for d in (",", ";", "\t")}
    best = max(counts, key=counts.get)
    return best if counts[best] else ","


def _is_time(text):
    try:
        time_texts.parse(text.strip())
        return True
    except time_texts.TimeTextError:
        return False


def _read(path, layout, delimiter, sink):
    with open(path, newline="", encoding="utf-8-sig") as f:
        first_line = f.readline()
        f.seek(0)
        reader = csv.reader(f, delimiter=delimiter or _delimiter(first_line))
        rows = ((reader.line_num, row) for row in reader if any(cell.strip() for cell in row))
        head = next(rows, None)
        if head is None:
            raise CsvError("%s: the file holds no rows" % path)
        line, header = head
        has_header = not _is_time(header[0])
        if has_header:
            following = next(rows, None)
            data = itertools.chain([following] if following else [], rows)
        else:
            following = head
            data = itertools.chain([head], rows)
        if layout == "auto":
            layout = "wide"
            if len(header) == 3 and following is not None:
                sample = following[1]
                if len(sample) >= 2 and sample[1].strip() and not _NUMBER.fullmatch(
                        sample[1].strip()):
                    layout = "long"
        seen = _FileTimes()
        if layout == "long":
            _read_long(path, data, sink, seen)
        else:
            if not has_header:
                raise CsvError("%s:%d: a wide file starts with a header row: the time "
                               "column, then one column per point" % (path, line))
            _read_wide(path, line, header, data, sink, seen)
        seen.check(path)


def _time(text, where, cache):
    text = text.strip()
    if text != cache[0]:
        try:
            cache[1] = time_texts.parse(text)
        except time_texts.TimeTextError as error:
            raise CsvError("%s: %s" % (where, error)) from None
        cache[0] = text
    return cache[1]


def _read_long(path, data, sink, seen):
    cache = [None, None]
    for line, row in data:
        where = "%s:%d" % (path, line)
        if len(row) < 3 or any(cell.strip() for cell in row[3:]):
            raise CsvError("%s: a long row has three cells (time, point, value), this "
                           "one %d" % (where, len(row)))
        seconds = _time(row[0], where, cache)
        name = row[1].strip()
        if not name:
            raise CsvError("%s: blank point name" % where)
        value = _value(row[2], where)
        if value is not None:
            sink.add(name, seconds, value)
            seen.add(name, seconds, line)


def _read_wide(path, header_line, header, data, sink, seen):
    names = [cell.strip() for cell in header[1:]]
    if not names:
        raise CsvError("%s:%d: a wide header names at least one point after the time "
                       "column" % (path, header_line))
    for column, name in enumerate(names, start=2):
        if not name:
            raise CsvError("%s:%d: column %d of the header has no point name"
                           % (path, header_line, column))
    named = set()
    for name in names:
        if name in named:
            raise CsvError("%s:%d: point %r heads two columns" % (path, header_line, name))
        named.add(name)
    cache = [None, None]
    width = len(header)
    for line, row in data:
        where = "%s:%d" % (path, line)
        if len(row) < width or any(cell.strip() for cell in row[width:]):
            raise CsvError("%s: %d cell%s, but the header has %d" % (
                where, len(row), "" if len(row) == 1 else "s", width))
        seconds = _time(row[0], where, cache)
        for name, cell in zip(names, row[1:]):
            value = _value(cell, where)
            if value is not None:
                sink.add(name, seconds, value)
                seen.add(name, seconds, line)


def import_files(store_path, paths, layout="auto", delimiter=None):
    """Imports the CSV files into the store at ``store_path`` (made when missing), all
    in one transaction; returns a Report. Raises CsvError (or OSError) and leaves the
    store unchanged when any file cannot be read."""
    if layout not in LAYOUTS:
        raise CsvError("layout must be one of %s" % ", ".join(LAYOUTS))
    for path in paths:
        if not os.path.isfile(path):
            raise CsvError("%s: no such file" % path)
    existed = os.path.exists(store_path)
    report = Report()
    store = HistoryStore(store_path)
    try:
        with store.writer() as writer:
            sink = _Sink(writer, report)
            for path in paths:
                try:
                    _read(path, layout, delimiter, sink)
                except UnicodeDecodeError as error:
                    raise CsvError("%s: not UTF-8 text (%s)" % (path, error.reason)) from None
                except csv.Error as error:
                    raise CsvError("%s: %s" % (path, error)) from None
                report.files += 1
            sink.flush()
    except BaseException:
        store.close()
        if not existed:
            os.remove(store_path)
        raise
    store.close()
    return report
