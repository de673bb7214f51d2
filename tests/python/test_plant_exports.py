"""Plant exports as historians and spreadsheets write them: time forms, time zones and
the daylight-saving hours, decimal commas, encodings, names with control characters,
and the store's time base. Each file is built here and its stored values compared with
a conversion by hand."""
import datetime
import os
import re
import sqlite3
import zoneinfo

import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st

from viro.history import clock, csvimport, times
from viro.history.store import HistoryStore

UTC = datetime.timezone.utc


def epoch(*parts, tz=None):
    """Seconds of a date and time: naive (the plant's clock) or of a fixed offset."""
    moment = datetime.datetime(*parts)
    if tz is None:
        return int((moment - datetime.datetime(1970, 1, 1)).total_seconds())
    return int(moment.replace(tzinfo=tz).timestamp())


def contents(path):
    with HistoryStore(path, readonly=True) as store:
        ids = store.point_ids(store.names())
        return {name: tuple(a.tolist() for a in store.read(i, -2 ** 62, 2 ** 62))
                for name, i in ids.items()}


def time_base(path):
    with HistoryStore(path, readonly=True) as store:
        return store.time_base()


@pytest.fixture
def store(tmp_path):
    return str(tmp_path / "history.sqlite")


def export(tmp_path, data, name="export.csv", encoding="utf-8"):
    path = tmp_path / name
    if isinstance(data, bytes):
        path.write_bytes(data)
    else:
        path.write_text(data, encoding=encoding, newline="")
    return str(path)


PLUS1 = datetime.timezone(datetime.timedelta(hours=1))


@pytest.mark.parametrize("text, options, seconds, base", [
    ("2024-03-29 00:00:00", {}, epoch(2024, 3, 29), clock.LOCAL),
    ("2024-03-29T00:00:00", {}, epoch(2024, 3, 29), clock.LOCAL),
    ("2024-03-29 00:00", {}, epoch(2024, 3, 29), clock.LOCAL),
    ("2024/03/29 00:00:00", {}, epoch(2024, 3, 29), clock.LOCAL),
    ("2024-03-29 00:00:07.930", {}, epoch(2024, 3, 29, 0, 0, 7), clock.LOCAL),
    ("2024-03-29T00:00:00+01:00", {}, epoch(2024, 3, 29, tz=PLUS1), clock.UTC),
    ("2024-03-29T00:00:00+0100", {}, epoch(2024, 3, 29, tz=PLUS1), clock.UTC),
    ("2024-03-29T00:00:00Z", {}, epoch(2024, 3, 29, tz=UTC), clock.UTC),
    ("2024-03-29 00:00:00.5-05:30", {},
     epoch(2024, 3, 29, tz=datetime.timezone(-datetime.timedelta(hours=5, minutes=30))),
     clock.UTC),
    ("29.03.2024 00:00", {"time_format": "%d.%m.%Y %H:%M"}, epoch(2024, 3, 29), clock.LOCAL),
    ("03/29/2024 01:15:00 PM", {"time_format": "%m/%d/%Y %I:%M:%S %p"},
     epoch(2024, 3, 29, 13, 15), clock.LOCAL),
    ("2024-03-29 00:00:00", {"timezone": "Europe/Berlin"}, epoch(2024, 3, 29, tz=PLUS1),
     clock.UTC),
    ("2024-07-01 12:00", {"timezone": "America/New_York"},
     epoch(2024, 7, 1, 16, tz=UTC), clock.UTC),
    # an offset is read as it says, a zone given or not
    ("2024-03-29T00:00:00Z", {"timezone": "Europe/Berlin"}, epoch(2024, 3, 29, tz=UTC),
     clock.UTC),
])
def test_time_forms(tmp_path, store, text, options, seconds, base):
    path = export(tmp_path, "time,P101_FLOW\n%s,242.5\n" % text)
    report = csvimport.import_files(store, [path], **options)
    assert contents(store) == {"P101_FLOW": ([seconds], [242.5])}
    assert report.time_base == base and time_base(store) == base


@pytest.mark.parametrize("text, options, message", [
    ("29.03.2024 00:00", {}, "export.csv:2: bad time text '29.03.2024 00:00': expected"),
    ("2024-03-29 00:00", {"time_format": "%d.%m.%Y %H:%M"},
     "export.csv:2: bad time text '2024-03-29 00:00': expected --time-format '%d.%m.%Y %H:%M'"),
    ("2024-03-29 00:00+25:00", {}, "an offset of at most 23:59"),
    ("2024-03-31 02:30:00", {"timezone": "Europe/Berlin"},
     "export.csv:2: '2024-03-31 02:30:00' is no time in Europe/Berlin: the clocks went "
     "forward over it"),
    ("2024-03-29 00:00", {"timezone": "Europe/Nowhere"}, "unknown time zone 'Europe/Nowhere'"),
])
def test_time_faults_are_one_line(tmp_path, store, text, options, message):
    path = export(tmp_path, "time,P\n%s,2\n" % text)
    with pytest.raises(csvimport.CsvError) as caught:
        csvimport.import_files(store, [path], **options)
    assert message in str(caught.value) and "\n" not in str(caught.value)
    assert not os.path.exists(store)


BERLIN_AUTUMN = [  # the wall clock of 2024-10-27 in Berlin and the UTC it is
    ("01:30", (2024, 10, 26, 23, 30)), ("02:00", (2024, 10, 27, 0, 0)),
    ("02:30", (2024, 10, 27, 0, 30)), ("02:00", (2024, 10, 27, 1, 0)),
    ("02:30", (2024, 10, 27, 1, 30)), ("03:00", (2024, 10, 27, 2, 0)),
]


def test_the_autumn_hour_is_read_in_order_in_the_wide_layout(tmp_path, store):
    text = "time;P101_FLOW;P102\n" + "".join(
        "2024-10-27 %s;%d;%d\n" % (wall, k, 10 * k) for k, (wall, _) in enumerate(BERLIN_AUTUMN))
    csvimport.import_files(store, [export(tmp_path, text)], timezone="Europe/Berlin")
    stamps = [epoch(*utc, tz=UTC) for _, utc in BERLIN_AUTUMN]
    got = contents(store)
    assert got["P101_FLOW"] == (stamps, [float(k) for k in range(6)])
    assert got["P102"] == (stamps, [10.0 * k for k in range(6)])
    # the two values at 02:00 on the wall clock are an hour apart
    assert stamps[3] - stamps[1] == 3600


def test_the_autumn_hour_is_read_in_order_in_the_long_layout(tmp_path, store):
    # hourly values: each point's repeated 02:00 is its second pass; the next autumn
    # starts anew
    text = ("time,point,value\n"
            "2024-10-27 01:00,A,1\n2024-10-27 01:00,B,1\n"
            "2024-10-27 02:00,A,2\n2024-10-27 02:00,B,2\n"
            "2024-10-27 02:00,A,3\n2024-10-27 02:00,B,3\n"
            "2024-10-27 03:00,A,4\n2025-10-26 02:00,A,5\n")
    csvimport.import_files(store, [export(tmp_path, text)], timezone="Europe/Berlin")
    hours = [epoch(2024, 10, 26, 23, tz=UTC) + 3600 * k for k in range(4)]
    got = contents(store)
    assert got["A"] == (hours + [epoch(2025, 10, 26, tz=UTC)], [1.0, 2.0, 3.0, 4.0, 5.0])
    assert got["B"] == (hours[:3], [1.0, 2.0, 3.0])


def test_the_autumn_hour_without_a_zone_is_a_second_value(tmp_path, store):
    text = "time,P101_FLOW\n" + "".join("2024-10-27 %s,%d\n" % (wall, k)
                                        for k, (wall, _) in enumerate(BERLIN_AUTUMN))
    with pytest.raises(csvimport.CsvError, match="P101_FLOW has a second value at "
                                                 "2024-10-27 02:00:00 \\(the first on line 3"
                                                 ".* --timezone ZONE reads it in order"):
        csvimport.import_files(store, [export(tmp_path, text)])


@pytest.mark.parametrize("text, options, expected", [
    ("time;P101_FLOW;P102\n2024-03-29 00:00:00;242,6255;-1,5\n"
     "2024-03-29 00:01:00;1e3;,25\n", {"decimal": ","},
     {"P101_FLOW": [242.6255, 1000.0], "P102": [-1.5, 0.25]}),
    # no header: the commas of the numbers do not make the delimiter
    ("2024-03-29 00:00:00;P101_FLOW;242,6255\n2024-03-29 00:01:00;P101_FLOW;3\n",
     {"decimal": ","}, {"P101_FLOW": [242.6255, 3.0]}),
    ("time\tP101_FLOW\n2024-03-29 00:00:00\t242,6255\n2024-03-29 00:01:00\t7,\n",
     {"decimal": ","}, {"P101_FLOW": [242.6255, 7.0]}),
])
def test_decimal_commas(tmp_path, store, text, options, expected):
    csvimport.import_files(store, [export(tmp_path, text)], **options)
    assert {name: values for name, (_, values) in contents(store).items()} == expected


@pytest.mark.parametrize("text, options, message", [
    ("time;P\n2024-03-29 00:00:00;242,6255\n", {},
     "'242,6255' is not a number (a decimal comma? --decimal , reads it)"),
    ("time;P\n2024-03-29 00:00:00;1,234.5\n", {}, "thousands separators are refused"),
    ("time;P\n2024-03-29 00:00:00;1.234,5\n", {"decimal": ","},
     "'1.234,5' is not a number (thousands separators are refused"),
    ("time;P\n2024-03-29 00:00:00;1.234.567\n", {"decimal": ","}, "thousands separators"),
    ("time;P\n2024-03-29 00:00:00;\"1 234\"\n", {}, "thousands separators"),
    ("time;P\n2024-03-29 00:00:00;2.5\n", {"decimal": ","},
     "'2.5' is not a number (a decimal point, but --decimal , was given)"),
    ("time,P\n2024-03-29 00:00:00,2\n", {"decimal": ",", "delimiter": ","},
     "the delimiter and the decimal mark cannot both be ','"),
])
def test_numbers_that_would_be_misread_are_refused(tmp_path, store, text, options, message):
    with pytest.raises(csvimport.CsvError) as caught:
        csvimport.import_files(store, [export(tmp_path, text)], **options)
    assert message in str(caught.value)


TEXT = "Zeit;Temperatür\n2024-03-29 00:00:00;12,5\n"


@pytest.mark.parametrize("encoding, options", [
    ("utf-16", {}),          # with its byte-order mark, as Windows writes "Unicode"
    ("utf-8-sig", {}),
    ("utf-16-le", {"encoding": "utf-16-le"}),
    ("latin-1", {"encoding": "latin-1"}),
    ("cp1252", {"encoding": "cp1252"}),
])
def test_encodings(tmp_path, store, encoding, options):
    text = TEXT.replace("\n", "\r\n")
    csvimport.import_files(store, [export(tmp_path, text, encoding=encoding)], decimal=",",
                           **options)
    assert contents(store) == {"Temperatür": ([epoch(2024, 3, 29)], [12.5])}


@pytest.mark.parametrize("data, options, message", [
    (TEXT.encode("latin-1"), {}, "export.csv: not UTF-8 text: byte offset 13 (invalid "
                                 "start byte); --encoding names the file's encoding"),
    (TEXT.encode("utf-16-le"), {}, "export.csv: not text: a NUL byte at byte offset 1"),
    (b"\x89PNG\r\n\x1a\n" + bytes(range(256)), {"encoding": "latin-1"},
     "not text: a NUL byte at byte offset 8"),
    (TEXT.encode("utf-8"), {"encoding": "klingon"}, "unknown encoding 'klingon'"),
])
def test_files_that_are_not_text_name_the_byte(tmp_path, store, data, options, message):
    with pytest.raises(csvimport.CsvError) as caught:
        csvimport.import_files(store, [export(tmp_path, data)], decimal=",", **options)
    assert message in str(caught.value)


@pytest.mark.parametrize("text, message", [
    ("time,P101\x1b[2J,Q\n2024-03-29 00:00:00,1,2\n",
     "export.csv:1: point name 'P101\\x1b[2J' holds a control character"),
    ("time,point,value\n2024-03-29 00:00:00,P,1\n2024-03-29 00:00:00,Q\x7f,1\n",
     "export.csv:3: point name 'Q\\x7f' holds a control character"),
    ("time,point,value\n2024-03-29 00:00:00,P\x9bQ,1\n",
     "export.csv:2: point name 'P\\x9bQ' holds a control character"),
])
def test_names_with_control_characters_are_refused(tmp_path, store, text, message):
    csvimport.import_files(store, [export(tmp_path, "time,P\n2024-03-28 00:00:00,5\n",
                                          "first.csv")])
    before = contents(store)
    with pytest.raises(csvimport.CsvError) as caught:
        csvimport.import_files(store, [export(tmp_path, text)], layout="auto")
    assert message in str(caught.value) and "\x1b" not in str(caught.value)
    assert contents(store) == before


def old_store(path):
    """A store as one was made before time bases were recorded."""
    connection = sqlite3.connect(path)
    connection.executescript("""
        CREATE TABLE point (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);
        CREATE TABLE chunk (point_id INTEGER NOT NULL REFERENCES point(id),
            day INTEGER NOT NULL, count INTEGER NOT NULL, times BLOB NOT NULL,
            vals BLOB NOT NULL, PRIMARY KEY (point_id, day)) WITHOUT ROWID;
        PRAGMA user_version = 1;""")
    connection.execute("INSERT INTO point VALUES (1, 'OLD')")
    connection.execute("INSERT INTO chunk VALUES (1, 19811, 1, ?, ?)",
                       ((1711670400).to_bytes(8, "little"), bytes(8)))
    connection.commit()
    connection.close()


def test_a_store_made_before_time_bases_keeps_its_clock(tmp_path, store):
    old_store(store)
    assert time_base(store) == clock.LOCAL
    with sqlite3.connect(store) as connection:
        tables = {row[0] for row in connection.execute(
            "SELECT name FROM sqlite_master WHERE type = 'table'")}
    assert tables == {"point", "chunk"}  # reading it changes nothing
    path = export(tmp_path, "time,NEW\n2024-03-29 00:01:00,1\n")
    csvimport.import_files(store, [path])
    assert contents(store) == {"OLD": ([1711670400], [0.0]),
                               "NEW": ([1711670460], [1.0])}
    with sqlite3.connect(store) as connection:
        assert connection.execute("SELECT value FROM meta WHERE key = 'time_base'"
                                  ).fetchall() == [("local",)]
    with pytest.raises(csvimport.CsvError, match="has an offset, but the store keeps the "
                                                 "plant's own clock"):
        csvimport.import_files(store, [export(tmp_path, "time,NEW\n2024-03-29T00:02Z,1\n")])
    with pytest.raises(csvimport.CsvError, match="--timezone: the store keeps the plant's"):
        csvimport.import_files(store, [path], timezone="Europe/Berlin")


def test_a_utc_store_takes_times_in_utc_only(tmp_path, store):
    csvimport.import_files(store, [export(tmp_path, "time,P\n2024-03-29T00:00Z,1\n")])
    assert time_base(store) == clock.UTC
    naive = export(tmp_path, "time,P\n2024-03-29 01:00,2\n")
    with pytest.raises(csvimport.CsvError, match="export.csv:2: '2024-03-29 01:00' has no "
                                                 "offset and the store keeps UTC: give "
                                                 "--timezone ZONE"):
        csvimport.import_files(store, [naive])
    csvimport.import_files(store, [naive], timezone="Europe/Berlin")  # 01:00+01:00
    assert contents(store) == {"P": ([epoch(2024, 3, 29, tz=UTC)], [2.0])}


def test_one_import_has_times_of_one_kind(tmp_path, store):
    text = "time,P\n2024-03-29T00:00Z,1\n2024-03-29 01:00,2\n"
    with pytest.raises(csvimport.CsvError, match="export.csv:3: '2024-03-29 01:00' has no "
                                                 "offset, earlier times had one"):
        csvimport.import_files(store, [export(tmp_path, text)])
    assert not os.path.exists(store)


def test_unknown_points_get_the_stored_name_of_another_case(tmp_path, store):
    csvimport.import_files(store, [export(tmp_path, "time,P101_FLOW,P102\n2024-03-29 00:00,1,2\n")])
    with HistoryStore(store, readonly=True) as opened:
        with pytest.raises(LookupError) as caught:
            opened.point_ids(["p101_flow", "P102", "XYZ"])
    assert str(caught.value) == ("unknown points: 'p101_flow' (nearest stored: 'P101_FLOW'), "
                                 "'XYZ'")


@pytest.mark.parametrize("asked, distinct, told", [
    # a list of points, each another: a misspelt one is not offered the others it names
    (["P101_FLOW", "P102_FLOX"], ["P101_FLOW", "P102_FLOX"],
     "unknown point: 'P102_FLOX' (nearest stored: 'P102_FLOW', 'P103_FLOW')"),
    # a condition may name a listed point again: its names may mean any stored one
    (["P101_FLOW", "P102_FLOX"], ["P101_FLOW"],
     "unknown point: 'P102_FLOX' (nearest stored: 'P102_FLOW', 'P103_FLOW', 'P101_FLOW')"),
    # a name stored in another case is offered even when the list names that point too
    (["P101_FLOW", "p101_flow"], ["P101_FLOW", "p101_flow"],
     "unknown point: 'p101_flow' (nearest stored: 'P101_FLOW')"),
])
def test_an_unknown_point_of_a_list_is_not_offered_the_lists_other_points(
        tmp_path, store, asked, distinct, told):
    csvimport.import_files(store, [export(tmp_path, "time,P101_FLOW,P102_FLOW,P103_FLOW\n"
                                                    "2024-03-29 00:00,1,2,3\n")])
    with HistoryStore(store, readonly=True) as opened:
        with pytest.raises(LookupError) as caught:
            opened.point_ids(asked, distinct=distinct)
    assert str(caught.value) == told


DAY = 86400


@pytest.mark.parametrize("first, last, holds", [
    (0, 12 * 3600, True),                              # its first value, at the end
    (13 * 3600, 3 * DAY + 11 * 3600, False),           # days between two values
    (13 * 3600, 3 * DAY + 12 * 3600, True),            # the later value, at the end
    (13 * 3600, 6 * DAY, True),                        # a day inside holds one
    (9 * DAY, 10 * DAY, False),                        # after every value
])
def test_a_store_tells_whether_a_point_has_values_in_a_span(store, first, last, holds):
    with HistoryStore(store) as opened:
        with opened.writer() as writer:
            writer.add("P", [12 * 3600, 3 * DAY + 12 * 3600, 5 * DAY], [1.0, 2.0, 3.0])
        point_id = opened.point_ids(["P"])["P"]
        assert opened.holds_values(point_id, first, last) is holds


CHANGES = [  # (zone, a UTC instant at which its clocks change, by how many seconds)
    ("Europe/Berlin", "2024-10-27 01:00", 3600), ("Europe/Berlin", "2024-03-31 01:00", 3600),
    ("America/New_York", "2024-11-03 06:00", 3600),
    ("America/New_York", "2024-03-10 07:00", 3600),
    ("Australia/Sydney", "2024-04-06 16:00", 3600),
    ("Australia/Sydney", "2024-10-05 16:00", 3600),
    ("Australia/Lord_Howe", "2024-04-06 15:00", 1800), ("Asia/Kolkata", "2024-01-01 00:00", 0),
    ("UTC", "2024-01-01 00:00", 0)]


@settings(max_examples=50, deadline=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(change=st.sampled_from(CHANGES), before=st.integers(0, 300),
       steps=st.lists(st.sampled_from([60, 900, 1800, 3600]), min_size=1, max_size=40),
       form=st.sampled_from(["%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M", "%Y/%m/%d %H:%M:%S.000"]))
def test_local_times_of_a_zone_written_in_order_read_back_as_their_utc(
        tmp_path_factory, change, before, steps, form):
    """Times written on a zone's wall clock in time order, from up to 5 h before one of
    its changes on, are read back as the UTC times they were: a repeated stretch in
    order. (A file that starts inside the second pass of a repeated stretch, or steps
    over its whole first pass, cannot be told from one in the first pass.)"""
    zone, instant, shift = change
    steps = [step for step in steps if not shift or step <= shift]
    where = zoneinfo.ZoneInfo(zone)
    first = epoch(*map(int, re.split("[- :]", instant)), tz=UTC) - 60 * before
    wall = datetime.datetime.fromtimestamp(first, where).replace(tzinfo=None)
    assume(wall.replace(tzinfo=where, fold=0).utcoffset() ==
           wall.replace(tzinfo=where, fold=1).utcoffset())  # shown once by the clock
    instants = [first + sum(steps[:k]) for k in range(len(steps) + 1)]
    walls = [datetime.datetime.fromtimestamp(t, where).strftime(form) for t in instants]
    folder = tmp_path_factory.mktemp("zone")
    text = "time,P\n" + "".join("%s,%d\n" % (wall, k) for k, wall in enumerate(walls))
    store = str(folder / "h.sqlite")
    csvimport.import_files(store, [export(folder, text)], timezone=zone)
    assert contents(store)["P"] == (instants, [float(k) for k in range(len(instants))])


@settings(max_examples=200, deadline=None)
@given(moment=st.datetimes(min_value=datetime.datetime(1900, 1, 1),
                           max_value=datetime.datetime(2200, 12, 31)),
       offset=st.integers(-14 * 60, 14 * 60))
def test_every_built_in_form_reads_the_seconds_it_names(moment, offset):
    moment = moment.replace(microsecond=0)
    wall = int((moment - datetime.datetime(1970, 1, 1)).total_seconds())
    read = times.reader()
    tz = "%s%02d:%02d" % ("-" if offset < 0 else "+", abs(offset) // 60, abs(offset) % 60)
    for text in (moment.strftime("%Y-%m-%d %H:%M:%S"), moment.strftime("%Y-%m-%dT%H:%M:%S"),
                 moment.strftime("%Y/%m/%d %H:%M:%S.123456")):
        assert read(text) == (wall, None)
        assert read(text + tz) == (wall, 60 * offset)
    assert read(moment.strftime("%Y-%m-%dT%H:%M") + "Z") == (wall - moment.second, 0)
    assert times.parse(moment.strftime("%Y-%m-%d %H:%M:%S")) == wall
