"""Files in the forms the import has always read give the same stored values, byte for
byte: a store built from them is pinned to a digest of its chunks (point names, days,
counts, time and value blobs) taken before the import learnt other forms."""
import hashlib
import sqlite3

from viro.history import csvimport

FILES = {
    "long.csv": "time,point,value\n2021-03-01 23:58:00,P,1.5\n2021-03-01 23:59:00,P,2\n"
                "2021-03-01 23:58:00,Q,-3\n2021-03-02 00:00:10,Q,1.2e3\n",
    "bare.csv": "2021-03-01 23:57:00, P ,0.25\n\n2021-03-01 23:56:00,P, -.5\n"
                "2021-03-01 23:58:00,R,+7\n2021-03-01 23:59:00,R,\n",
    "semicolon.csv": "Time;Tag;Value\r\n2021-06-01 12:00:00;S;242.6255\r\n"
                     "2021-06-01 12:01:00;S;242.7\r\n",
    "tab.csv": "\ufefftime\tpoint\tvalue\n2020-10-25 02:30:00\tT\t1\n"
               "2020-10-25 03:30:00\tT\t2\n",
    "wide.csv": "time,W1,W2\n2024-02-29 00:00:00,1.5,-3\n2024-02-29 00:01:00,2,\n"
                "1969-12-31 23:59:59,4,5\n",
    "quoted.csv": '"time","X","Y"\n"2021-03-01 23:58:00","1.5","-3"\n'
                  '"2021-03-01 23:59:00","2",""\n',
}
DIGEST = "38c63e6556b7ca91f8bc6000dc7ce315d8c24d9c883f834018ce27af41283b8b"


def store_digest(path):
    digest = hashlib.sha256()
    connection = sqlite3.connect(path)
    rows = connection.execute(
        "SELECT p.name, c.day, c.count, c.times, c.vals FROM chunk c JOIN point p "
        "ON p.id = c.point_id ORDER BY p.name, c.day").fetchall()
    connection.close()
    for name, day, count, stamps, values in rows:
        digest.update(b"%s|%d|%d|" % (name.encode("utf-8"), day, count))
        digest.update(stamps)
        digest.update(values)
    return digest.hexdigest()


def test_todays_forms_store_the_same_values(tmp_path):
    paths = []
    for name, text in FILES.items():
        (tmp_path / name).write_text(text, encoding="utf-8", newline="")
        paths.append(str(tmp_path / name))
    store = str(tmp_path / "history.sqlite")
    csvimport.import_files(store, paths)
    assert store_digest(store) == DIGEST
