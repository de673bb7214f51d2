"""The history store and the CSV import: range reads, replacing values, both CSV
layouts, faults with their line, and an import failing half-way leaving the store as
it was."""
import os
import sqlite3

import numpy as np
import pytest

from viro.history import csvimport, times
from viro.history.store import HistoryStore, StoreError, UnknownPoints

T0 = times.parse("2021-03-01 23:58:00")


def contents(path):
    """Everything a store holds: {point: (times, values)}."""
    with HistoryStore(path, readonly=True) as store:
        ids = store.point_ids([name for name, *_ in store.points()])
        return {name: tuple(a.tolist() for a in store.read(i, -2 ** 62, 2 ** 62))
                for name, i in ids.items()}


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "history.sqlite")


def write(path, name, stamps, values):
    with HistoryStore(path) as store, store.writer() as writer:
        writer.add(name, stamps, values)


def test_range_reads_across_days_are_inclusive(path):
    stamps = T0 + np.arange(0, 600, 60)  # crosses midnight
    write(path, "P", stamps[::-1], np.arange(10.0)[::-1])
    with HistoryStore(path, readonly=True) as store:
        (point,) = store.point_ids(["P"]).values()
        got_times, got_values = store.read(point, T0 + 60, T0 + 240)
        assert (got_times - T0).tolist() == [60, 120, 180, 240]
        assert got_values.tolist() == [1.0, 2.0, 3.0, 4.0]
        assert store.read(point, T0 + 601, T0 + 10 ** 6)[0].size == 0
        assert store.points() == [("P", 10, T0, T0 + 540)]


def test_a_value_at_a_stored_time_replaces_it(path):
    write(path, "P", [T0, T0 + 60, T0 + 120], [1.0, 2.0, 3.0])
    write(path, "P", [T0 + 60, T0 + 180, T0 + 60], [20.0, 4.0, 21.0])
    assert contents(path) == {"P": ([T0, T0 + 60, T0 + 120, T0 + 180], [1.0, 21.0, 3.0, 4.0])}


def test_unknown_points_are_named(path):
    write(path, "P", [T0], [1.0])
    with HistoryStore(path, readonly=True) as store:
        with pytest.raises(UnknownPoints, match="unknown points: 'Q', 'R'"):
            store.point_ids(["P", "Q", "R", "Q"])


@pytest.mark.parametrize("name, values, message", [
    ("", [1.0], "not blank"),
    ("P", [float("nan")], "finite"),
    ("P", [float("inf")], "finite"),
])
def test_bad_samples_are_refused(path, name, values, message):
    with pytest.raises(StoreError, match=message):
        write(path, name, [T0], values)


def test_a_file_that_is_not_a_history_store_is_refused(path):
    sqlite3.connect(path).executescript("CREATE TABLE other (x); INSERT INTO other VALUES (1);")
    with pytest.raises(StoreError, match="not a history store"):
        HistoryStore(path)


def test_a_store_open_for_reading_cannot_be_written(path):
    write(path, "P", [T0], [1.0])
    with HistoryStore(path, readonly=True) as store:
        with pytest.raises(StoreError, match="reading only"):
            with store.writer():
                pass


def test_a_missing_store_is_not_made_for_reading(path):
    with pytest.raises(StoreError, match="no history store"):
        HistoryStore(path, readonly=True)
    assert not os.path.exists(path)


LONG = {"P": ([T0, T0 + 60], [1.5, 2.0]), "Q": ([T0], [-3.0])}
WIDE = LONG  # the same samples, written in the other layout


@pytest.mark.parametrize("text, layout, expected", [
    ("time,point,value\n2021-03-01 23:58:00,P,1.5\n2021-03-01 23:59:00,P,2\n"
     "2021-03-01 23:58:00,Q,-3\n", "auto", LONG),
    # no header, blanks around cells, blank lines, a value left empty
    ("2021-03-01 23:58:00, P ,1.5\n\n2021-03-01 23:59:00,P, 2.0\n2021-03-01 23:58:00,Q,-3e0\n"
     "2021-03-01 23:59:00,Q,\n", "auto", LONG),
    ("Time;Tag;Value\r\n2021-03-01 23:58:00;P;1.5\r\n2021-03-01 23:59:00;P;2\r\n"
     "2021-03-01 23:58:00;Q;-3\r\n", "auto", LONG),
    ("\ufefftime\tpoint\tvalue\n2021-03-01 23:58:00\tP\t1.5\n2021-03-01 23:59:00\tP\t2\n"
     "2021-03-01 23:58:00\tQ\t-3\n", "long", LONG),
    ("time,P,Q\n2021-03-01 23:58:00,1.5,-3\n2021-03-01 23:59:00,2,\n", "auto", WIDE),
    ("time;P;Q\n2021-03-01 23:58:00;1.5;-3\n2021-03-01 23:59:00;2;\n", "wide", WIDE),
    ('"time","P","Q"\n"2021-03-01 23:58:00","1.5","-3"\n"2021-03-01 23:59:00","2",""\n',
     "auto", WIDE),
    ("time,P\n2021-03-01 23:58:00,1.5\n2021-03-01 23:59:00,2\n", "auto", {"P": LONG["P"]}),
    # a point with a numeric name in the long layout needs --layout long
    ("time,point,value\n2021-03-01 23:58:00,1001,1.5\n", "long", {"1001": ([T0], [1.5])}),
])
def test_csv_layouts(path, tmp_path, text, layout, expected):
    csv_path = tmp_path / "export.csv"
    csv_path.write_text(text, encoding="utf-8")
    report = csvimport.import_files(path, [str(csv_path)], layout=layout)
    assert contents(path) == expected
    assert report.points == set(expected) and report.files == 1
    assert report.samples == sum(len(t) for t, _ in expected.values())


@pytest.mark.parametrize("text, layout, message", [
    ("time,point,value\n2021-03-01 23:58:00,P,1.5\n2021-02-30 00:00:00,P,2\n", "auto",
     "export.csv:3: bad time text '2021-02-30 00:00:00'"),
    ("time,point,value\n01.03.2021 23:58,P,1.5\n", "long", "export.csv:2: bad time text"),
    ("time,point,value\n2021-03-01 23:58:00,P,1.5\n2021-03-01 23:59:00,P,Bad Input\n",
     "auto", "export.csv:3: 'Bad Input' is not a number"),
    ("time,point,value\n2021-03-01 23:58:00,P,nan\n", "long", "export.csv:2: 'nan' is not"),
    ("time,point,value\n2021-03-01 23:58:00, ,1\n", "long", "export.csv:2: blank point name"),
    ("time,point,value\n2021-03-01 23:58:00,P\n", "long", "export.csv:2: a long row has three"),
    ("time,P,Q\n2021-03-01 23:58:00,1,2,3\n", "wide", "export.csv:2: 4 cells, but the header"),
    ("time,P,P\n2021-03-01 23:58:00,1,2\n", "wide", "export.csv:1: point 'P' heads two"),
    ("time,P,\n2021-03-01 23:58:00,1,2\n", "wide", "column 3 of the header has no point"),
    ("time\n2021-03-01 23:58:00\n", "auto", "names at least one point"),
    ("2021-03-01 23:58:00,1.5,2\n", "wide", "export.csv:1: a wide file starts with a header"),
    ("", "auto", "holds no rows"),
    ("time,P\n2021-03-01 23:58:00,1e999\n", "auto", "not a finite number"),
    # a short row: the values would land in the wrong columns' places
    ("time,P,Q\n2021-03-01 23:58:00,1,2\n2021-03-01 23:59:00,1\n", "auto",
     "export.csv:3: 2 cells, but the header has 3"),
    ("time;P;Q\n2021-03-01 23:58:00\n", "wide", "export.csv:2: 1 cell, but the header has 3"),
    # two values of one point at one time in one file
    ("time,P,Q\n2021-03-01 23:58:00,1,2\n2021-03-01 23:59:00,3,4\n2021-03-01 23:58:00,,5\n",
     "auto", "export.csv:4: Q has a second value at 2021-03-01 23:58:00 (the first on line 2)"),
    ("time,point,value\n2021-03-01 23:59:00,P,1\n2021-03-01 23:58:00,P,2\n"
     "2021-03-01 23:58:00,Q,2\n2021-03-01 23:59:00,P,3\n", "auto",
     "export.csv:5: P has a second value at 2021-03-01 23:59:00 (the first on line 2)"),
    # files without values
    ("time,P,Q\n", "auto", "export.csv: no values"),
    ("time,P\n2021-03-01 23:58:00,\n", "auto", "export.csv: no values"),
    ("time,point,value\n", "long", "export.csv: no values"),
])
def test_csv_faults_name_the_line(path, tmp_path, text, layout, message):
    csv_path = tmp_path / "export.csv"
    csv_path.write_text(text, encoding="utf-8")
    with pytest.raises(csvimport.CsvError) as caught:
        csvimport.import_files(path, [str(csv_path)], layout=layout)
    assert message in str(caught.value)


def test_a_file_that_is_not_utf8_is_a_fault(path, tmp_path):
    csv_path = tmp_path / "export.csv"
    csv_path.write_bytes("time,Temp\xe9rature\n2021-03-01 23:58:00,1\n".encode("latin-1"))
    with pytest.raises(csvimport.CsvError, match="not UTF-8"):
        csvimport.import_files(path, [str(csv_path)])


def test_an_import_failing_half_way_leaves_the_store_as_it_was(path, tmp_path, monkeypatch):
    write(path, "P", [T0, T0 + 60], [1.0, 2.0])
    before = contents(path)
    good = tmp_path / "good.csv"
    good.write_text("time,P,NEW\n" + "".join(
        "%s,%d,%d\n" % (times.format(T0 + 60 * k), 100 + k, k) for k in range(50)))
    bad = tmp_path / "bad.csv"
    bad.write_text("time,point,value\n" + "".join(
        "%s,OTHER,%d\n" % (times.format(T0 + 60 * k), k) for k in range(30))
        + "2021-03-02 00:30:00,OTHER,oops\n")
    monkeypatch.setattr(csvimport, "BATCH", 7)  # values are written before the fault
    with pytest.raises(csvimport.CsvError, match="bad.csv:32: 'oops' is not a number"):
        csvimport.import_files(path, [str(good), str(bad)])
    assert contents(path) == before


def test_a_failed_import_into_a_new_store_leaves_no_store(path, tmp_path):
    bad = tmp_path / "bad.csv"
    bad.write_text("time,P\n2021-03-01 23:58:00,1\n2021-03-01 23:59:00,x\n")
    with pytest.raises(csvimport.CsvError):
        csvimport.import_files(path, [str(bad)])
    assert not os.path.exists(path)


def test_several_files_in_one_import(path, tmp_path):
    first, second = tmp_path / "a.csv", tmp_path / "b.csv"
    first.write_text("time,P\n2021-03-01 23:58:00,1\n")
    second.write_text("time,P\n2021-03-01 23:59:00,2\n2021-03-01 23:58:00,3\n")
    report = csvimport.import_files(path, [str(first), str(second)])
    assert (report.files, report.samples) == (2, 3)
    assert contents(path) == {"P": ([T0, T0 + 60], [3.0, 2.0])}


def test_a_second_value_is_found_across_written_batches(path, tmp_path, monkeypatch):
    text = "time,point,value\n" + "".join(
        "%s,P,%d\n" % (times.format(T0 + 60 * k), k) for k in range(20))
    text += "%s,P,99\n" % times.format(T0 + 60 * 3)
    csv_path = tmp_path / "export.csv"
    csv_path.write_text(text)
    monkeypatch.setattr(csvimport, "BATCH", 4)
    with pytest.raises(csvimport.CsvError, match="export.csv:22: P has a second value at "
                                                 "2021-03-02 00:01:00 \\(the first on line 5\\)"):
        csvimport.import_files(path, [str(csv_path)])
    assert not os.path.exists(path)
