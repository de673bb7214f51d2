"""The history store under concurrent use and after accidents: readers answered while an
import writes, a second import told the store is busy, an import killed half-way (in
WAL mode, and a store of the old rollback journal) recovered by the next command, a
killed first import leaving no store, a full disk leaving the store as it was, and a
store of the old journal mode keeping its data."""
import json
import os
import signal
import sqlite3
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

from helpers import GOOD, T0, encode, http_get, make_store, viro_environment
from viro.cli import main
from viro.history import store as store_module
from viro.history.store import HistoryStore
from viro.service.server import EmbeddedService

PROMPT = 2.0  # a guard against a hang, not a speed claim


def contents(path):
    """Every point's stored values, for comparing a store before and after."""
    with HistoryStore(path, readonly=True) as store:
        return {name: [a.tolist() for a in store.read(store.point_ids([name])[name], -1e18,
                                                      1e18)]
                for name, *_ in store.points()}


def journal_mode(path):
    connection = sqlite3.connect(path)
    try:
        return connection.execute("PRAGMA journal_mode").fetchone()[0]
    finally:
        connection.close()


def write_csv(path, point, days, start=T0):
    """A long CSV of ``point``, a value a minute for ``days`` days."""
    from viro.history import times

    with open(path, "w") as handle:
        handle.write("time,point,value\n")
        for k in range(days * 1440):
            handle.write("%s,%s,%d\n" % (times.format(start + 60 * k), point, k % 97))
    return str(path)


@pytest.fixture
def history(tmp_path):
    return str(make_store(tmp_path / "history.sqlite"))


class HeldImport:
    """An import that has written a lot (more than SQLite's page cache, so a rollback
    journal store would lock readers out) and waits, its transaction open, until
    released."""

    def __init__(self, path):
        self.path = path
        self.written = threading.Event()
        self.release = threading.Event()
        self.error = None
        self.thread = threading.Thread(target=self._run)
        self.thread.start()
        assert self.written.wait(60)

    def _run(self):
        try:
            with HistoryStore(self.path) as store, store.writer() as writer:
                stamps = T0 + 60 * np.arange(200 * 1440)
                writer.add("NEW", stamps, np.sin(np.arange(len(stamps))))
                self.written.set()
                self.release.wait(60)
        except Exception as error:  # told to the test below
            self.error = error
            self.written.set()

    def done(self):
        self.release.set()
        self.thread.join(60)
        assert self.error is None, self.error


def test_the_store_is_in_wal_mode_and_checkpointed_after_an_import(tmp_path):
    path = str(tmp_path / "h.sqlite")
    assert main(["history", "import", write_csv(tmp_path / "a.csv", "P", 2),
                 "--history", path]) == 0
    assert journal_mode(path) == "wal"
    # the log is moved into the file: nothing of it is left once the import is done
    assert not os.path.exists(path + "-wal") or os.path.getsize(path + "-wal") == 0


def test_a_query_during_an_import_is_answered(history):
    with EmbeddedService(history) as service:
        before = http_get(service.address, encode(GOOD))
        held = HeldImport(history)
        try:
            started = time.monotonic()
            during = http_get(service.address, encode(GOOD), timeout=PROMPT)
            elapsed = time.monotonic() - started
        finally:
            held.done()
    assert during[0] == 200 and during[2] == before[2]  # the committed data, as before
    assert elapsed < PROMPT
    assert "NEW" in contents(history)


def test_a_second_import_is_told_the_store_is_busy(history, tmp_path, capsys, monkeypatch):
    monkeypatch.setattr(store_module, "WRITE_WAIT", 0.3)
    csv_path = write_csv(tmp_path / "b.csv", "OTHER", 1)
    held = HeldImport(history)
    try:
        status = main(["history", "import", csv_path, "--history", history])
    finally:
        held.done()
    assert status == 2
    assert capsys.readouterr().err.splitlines() == [
        "viro history: %s: the store is busy (another import?)" % history]
    assert "OTHER" not in contents(history)
    assert main(["history", "import", csv_path, "--history", history]) == 0


class Unreadable:
    """A store connection whose every statement fails as a damaged disk makes it."""

    def execute(self, *args):
        raise sqlite3.OperationalError("disk I/O error")


def test_the_service_answers_503_when_it_cannot_read(history, monkeypatch):
    with EmbeddedService(history) as service:
        assert http_get(service.address, encode(GOOD))[0] == 200
        monkeypatch.setattr(service.store, "_connection", Unreadable)
        status, _, body = http_get(service.address, encode(GOOD), timeout=30)
        monkeypatch.undo()
        assert http_get(service.address, encode(GOOD))[0] == 200
    assert status == 503, body
    assert json.loads(body) == {"message": "the history store cannot answer just now: %s "
                                           "cannot be read just now: disk I/O error" % history}


KILLED_IMPORT = """
import os, signal, sqlite3, sys
import numpy as np
from viro.history.store import HistoryStore, importing
path, how = sys.argv[1], sys.argv[2]
stamps = 1614556800 + 60 * np.arange(300 * 1440)
if how == "rollback":
    # as an older viro wrote: rollback journal, the change spilled into the file
    connection = sqlite3.connect(path, isolation_level=None)
    connection.execute("PRAGMA journal_mode = DELETE")
    connection.execute("PRAGMA cache_size = 5")
    connection.execute("BEGIN IMMEDIATE")
    connection.execute("DELETE FROM chunk")
    connection.execute("DELETE FROM point")
    os.kill(os.getpid(), signal.SIGKILL)
with importing(path) as writer:
    writer.add("NEW", stamps, np.cos(np.arange(len(stamps))))
    os.kill(os.getpid(), signal.SIGKILL)
"""


def killed_import(path, how):
    done = subprocess.run([sys.executable, "-c", KILLED_IMPORT, path, how], timeout=120,
                          env=viro_environment(), capture_output=True)
    assert done.returncode == -signal.SIGKILL, done.stderr


def to_rollback_journal(path):
    connection = sqlite3.connect(path, isolation_level=None)
    connection.execute("PRAGMA journal_mode = DELETE")
    connection.close()
    assert journal_mode(path) == "delete"


@pytest.mark.parametrize("how", ["wal", "rollback"])
def test_every_command_recovers_after_a_killed_import(history, tmp_path, capsys, how):
    before = contents(history)
    if how == "rollback":
        to_rollback_journal(history)
    killed_import(history, how)
    journal = history + ("-journal" if how == "rollback" else "-wal")
    assert os.path.exists(journal)  # what the killed import left
    # a reading command first: the service, then history info
    with EmbeddedService(history) as service:
        assert http_get(service.address, encode(GOOD))[0] == 200
    capsys.readouterr()
    assert main(["history", "info", "--history", history]) == 0
    assert "NEW" not in capsys.readouterr().out
    assert contents(history) == before
    assert main(["history", "import", write_csv(tmp_path / "c.csv", "LATER", 1),
                 "--history", history]) == 0
    assert set(contents(history)) == set(before) | {"LATER"}


def test_a_journal_this_user_cannot_roll_back_is_one_line(history, capsys, monkeypatch):
    to_rollback_journal(history)
    killed_import(history, "rollback")
    monkeypatch.setattr(store_module.os, "access", lambda path, mode: False)
    assert main(["history", "info", "--history", history]) == 2
    assert capsys.readouterr().err.splitlines() == [
        "viro history: %s holds the journal of an interrupted import, which only a user who "
        "may write the store can roll back: run `viro history info --history %s` as its "
        "owner" % (history, history)]
    monkeypatch.undo()
    assert main(["history", "info", "--history", history]) == 0


def test_a_killed_first_import_leaves_no_store(tmp_path):
    path = str(tmp_path / "first.sqlite")
    killed_import(path, "wal")
    assert not os.path.exists(path)
    assert any(name.endswith(".importing") for name in os.listdir(tmp_path))
    # the next import makes the store and clears the killed one's leftovers
    assert main(["history", "import", write_csv(tmp_path / "d.csv", "P", 1),
                 "--history", path]) == 0
    assert list(contents(path)) == ["P"]
    assert not [name for name in os.listdir(tmp_path) if "importing" in name]


def test_a_failed_first_import_leaves_no_store(tmp_path, capsys):
    bad = tmp_path / "bad.csv"
    bad.write_text("time,point,value\n2021-03-01 00:00:00,P,1\n2021-03-01 00:01:00,P,x\n")
    path = str(tmp_path / "never.sqlite")
    assert main(["history", "import", str(bad), "--history", path]) == 2
    assert os.listdir(tmp_path) == ["bad.csv"]


def test_a_store_of_the_rollback_journal_keeps_its_data(history, tmp_path):
    to_rollback_journal(history)
    before = contents(history)
    with EmbeddedService(history) as service:
        assert http_get(service.address, encode(GOOD))[0] == 200
    assert main(["history", "import", write_csv(tmp_path / "e.csv", "LATER", 1),
                 "--history", history]) == 0
    assert journal_mode(history) == "wal"
    after = contents(history)
    assert {name: after[name] for name in before} == before and "LATER" in after


@pytest.fixture
def small_disk(tmp_path):
    """A tmpfs of 2 MiB mounted for the test (root only)."""
    if os.geteuid() != 0:
        pytest.skip("mounting a small file system needs root")
    folder = tmp_path / "small"
    folder.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", str(folder)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip("cannot mount a tmpfs here: %s" % done.stderr.strip())
    try:
        yield str(folder)
    finally:
        subprocess.run(["umount", "-l", str(folder)], check=True)


def fill(folder, leave):
    """Fills the file system of ``folder`` up to ``leave`` bytes."""
    status = os.statvfs(folder)
    with open(os.path.join(folder, "filler"), "wb") as handle:
        handle.write(b"\0" * max(status.f_bavail * status.f_frsize - leave, 0))


def test_a_full_disk_leaves_the_store_unchanged_in_one_line(small_disk, tmp_path, capsys):
    path = os.path.join(small_disk, "history.sqlite")
    assert main(["history", "import", write_csv(tmp_path / "f.csv", "P", 1),
                 "--history", path]) == 0
    before = contents(path)
    fill(small_disk, 64 * 1024)
    capsys.readouterr()
    assert main(["history", "import", write_csv(tmp_path / "g.csv", "BIG", 30),
                 "--history", path]) == 2
    assert capsys.readouterr().err.splitlines() == [
        "viro history: %s: disk full; the store is unchanged" % path]
    assert contents(path) == before
    # and once there is room again, the store takes the import
    os.remove(os.path.join(small_disk, "filler"))
    assert main(["history", "import", str(tmp_path / "g.csv"), "--history", path]) == 0
    assert set(contents(path)) == {"P", "BIG"}


def test_a_full_disk_on_a_first_import_leaves_no_store(small_disk, tmp_path, capsys):
    fill(small_disk, 64 * 1024)
    path = os.path.join(small_disk, "history.sqlite")
    assert main(["history", "import", write_csv(tmp_path / "h.csv", "BIG", 30),
                 "--history", path]) == 2
    assert capsys.readouterr().err.splitlines() == [
        "viro history: %s: disk full; the store is unchanged" % path]
    assert sorted(os.listdir(small_disk)) == ["filler"]
