"""docs/plant-data.md: every example export on the page imports with the command shown
beside it, giving the values and times a conversion by hand gives."""
import datetime
import os
import re
import shlex

import pytest

from viro.cli import main
from viro.history.store import HistoryStore

PAGE = os.path.join(os.path.dirname(__file__), "..", "..", "docs", "plant-data.md")
UTC = datetime.timezone.utc


def seconds(text, tz=None):
    moment = datetime.datetime.fromisoformat(text)
    if tz is None:
        return int((moment - datetime.datetime(1970, 1, 1)).total_seconds())
    return int(moment.replace(tzinfo=tz).timestamp())


LOCAL = [seconds("2024-03-29 00:00:00"), seconds("2024-03-29 00:01:00")]
EXPECTED = {  # file: the stored times of P101_FLOW
    "plain.csv": LOCAL, "iso.csv": LOCAL, "dayfirst.csv": LOCAL, "comma.csv": LOCAL,
    "unicode.csv": LOCAL, "latin1.csv": LOCAL,
    "berlin.csv": [seconds("2024-10-26 23:59:00", UTC), seconds("2024-10-27 00:00:00", UTC),
                   seconds("2024-10-27 01:00:00", UTC)],
    "offset.csv": [seconds("2024-03-28 23:00:00", UTC), seconds("2024-03-28 23:01:00", UTC)],
}


def examples():
    with open(PAGE, encoding="utf-8") as f:
        text = f.read()
    files = re.findall(r"```csv file=(\S+)(?: encoding=(\S+))?\n(.*?)```", text, re.S)
    commands = re.findall(r"```sh\n(viro history import .*?)\n```", text)
    assert len(files) == len(commands) == len(EXPECTED)
    return [(name, encoding, body, command)
            for (name, encoding, body), command in zip(files, commands)]


@pytest.mark.parametrize("name, encoding, body, command", examples())
def test_each_example_imports_as_shown(tmp_path, capsys, monkeypatch, name, encoding, body,
                                       command):
    words = shlex.split(command)
    assert words[:3] == ["viro", "history", "import"] and words[3] == name
    with open(tmp_path / name, "w", encoding=encoding or "utf-8",
              newline="\r\n" if encoding else "\n") as f:
        f.write(body)
    store = str(tmp_path / "history.sqlite")
    monkeypatch.chdir(tmp_path)
    assert main(["history", "import", *words[3:], "--history", store]) == 0
    assert capsys.readouterr().err == ""
    with HistoryStore(store, readonly=True) as opened:
        (point,) = opened.point_ids(["P101_FLOW"]).values()
        stamps, values = opened.read(point, -2 ** 62, 2 ** 62)
    assert stamps.tolist() == EXPECTED[name]
    assert values.tolist()[:2] == [242.6255, 243.1]


def test_the_info_json_shown_is_what_info_prints(tmp_path, capsys, monkeypatch):
    with open(PAGE, encoding="utf-8") as f:
        text = f.read()
    (berlin,) = [body for name, _, body, _ in examples() if name == "berlin.csv"]
    (points,) = re.findall(r"```\n(point;unit;description.*?)```", text, re.S)
    (shown,) = re.findall(r"```json\n(.*?)```", text, re.S)
    (tmp_path / "berlin.csv").write_text(berlin, encoding="utf-8")
    (tmp_path / "points.csv").write_text(points, encoding="utf-8")
    monkeypatch.chdir(tmp_path)
    store = str(tmp_path / "plant.sqlite")
    assert main(["history", "import", "berlin.csv", "--timezone", "Europe/Berlin",
                 "--history", store]) == 0
    assert main(["history", "describe", "points.csv", "--history", store]) == 0
    capsys.readouterr()
    assert main(["history", "info", "--json", "--history", store]) == 0
    assert capsys.readouterr().out == shown.replace("/home/you/plant.sqlite", store)
