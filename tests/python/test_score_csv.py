"""The score CSV read back by a CSV reader: point names holding the delimiter, quotes or
a line break come back whole, in the header and in the suspect and group columns."""
import csv
import types

import numpy as np
import pytest

from viro.monitoring import score_csv, scoring

NAMES = ["feed, left", 'say "hi"', "two\nlines", "plain"]


def scored_rows(points, suspects, partners=None):
    """Scores of rows naming ``suspects`` (-1: none), each with the pair's second
    point in ``partners`` (-1: alone); a pair's corrected value and fault are NaN, as
    scoring leaves them."""
    rows, width = len(suspects), len(points)
    partners = np.full(rows, -1) if partners is None else np.array(partners)
    values = np.arange(rows * width, dtype=float).reshape(rows, width)
    verdicts = [scoring.SENSOR if s >= 0 else scoring.NORMAL for s in suspects]
    single = (np.array(suspects) >= 0) & (partners < 0)
    return types.SimpleNamespace(
        values=values, estimate=values + 0.5, residual=np.full((rows, width), -0.5),
        state=np.full((rows, width), scoring.OK), verdict=np.array(verdicts),
        suspect=np.array(suspects), corrected=np.where(single, 1.25, np.nan),
        fault=np.where(single, -0.75, np.nan),
        group=np.where(np.isin(suspects, [0, 1]), 0, -1), partner=partners)


@pytest.mark.parametrize("block", [score_csv.BLOCK, 2])
def test_names_with_commas_quotes_and_line_breaks_read_back_whole(tmp_path, monkeypatch,
                                                                   block):
    monkeypatch.setattr(score_csv, "BLOCK", block)
    # the first two points cannot be told apart: an ambiguity group
    model = types.SimpleNamespace(points=NAMES, validation=types.SimpleNamespace(groups=[[0, 1]]))
    suspects = [0, 1, -1, 2, 3]
    observations = types.SimpleNamespace(times=np.arange(len(suspects)) * 60 + 1609459200)
    path = tmp_path / "scores.csv"
    score_csv.write(str(path), model, observations, scored_rows(NAMES, suspects))
    with open(path, newline="", encoding="utf-8") as f:
        header, *rows = list(csv.reader(f))
    expected = ["time"]
    for name in NAMES:
        expected += [name, name + ":estimate", name + ":residual", name + ":state"]
    assert header == expected + ["verdict", "suspect", "group", "corrected", "fault"]
    assert len(rows) == len(suspects) and all(len(row) == len(header) for row in rows)
    column = header.index("suspect")
    assert [row[column] for row in rows] == [NAMES[s] if s >= 0 else "" for s in suspects]
    both = NAMES[0] + "|" + NAMES[1]
    assert [row[column + 1] for row in rows] == [both, both, "", "", ""]
    assert [row[column + 3] for row in rows] == ["-0.75", "-0.75", "", "-0.75", "-0.75"]
    assert [row[0] for row in rows][:2] == ["2021-01-01 00:00:00", "2021-01-01 00:01:00"]
    assert [row[header.index('say "hi":estimate')] for row in rows][:2] == ["1.5", "5.5"]


def test_a_pair_is_one_suspect_cell_and_its_members_groups_single_rows_unchanged(tmp_path):
    # the first two points form an ambiguity group; rows: a pair with a grouped member,
    # a pair without groups, a single suspect of the group, a normal row
    model = types.SimpleNamespace(points=NAMES, validation=types.SimpleNamespace(groups=[[0, 1]]))
    suspects, partners = [0, 2, 1, -1], [3, 3, -1, -1]
    observations = types.SimpleNamespace(times=np.arange(len(suspects)) * 60 + 1609459200)
    path = tmp_path / "scores.csv"
    score_csv.write(str(path), model, observations, scored_rows(NAMES, suspects, partners))
    with open(path, newline="", encoding="utf-8") as f:
        header, *rows = list(csv.reader(f))
    column = header.index("suspect")
    assert [row[column:] for row in rows] == [
        [NAMES[0] + "+plain", NAMES[0] + "|" + NAMES[1] + "+plain", "", ""],
        [NAMES[2] + "+plain", "", "", ""],
        [NAMES[1], NAMES[0] + "|" + NAMES[1], "1.25", "-0.75"],
        ["", "", "", ""]]
    assert [row[header.index("verdict")] for row in rows] == ["sensor"] * 3 + ["normal"]
