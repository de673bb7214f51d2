"""The outbox: every event not yet delivered, once per delivery target, in the store.

An event is put in the outbox in the transaction that raises it, and taken out only
once its target took it, so a watcher that is killed loses none (one delivered just
before a kill is sent again, with the same Idempotency-Key). Events go to a target in
the order they were raised; those of one episode strictly so: only the oldest of them
is tried, and after a failure the next try waits FIRST_WAIT seconds, doubled at each
failure up to LONGEST_WAIT, while the other episodes' events go on.
"""
import json

FIRST_WAIT = 5.0
LONGEST_WAIT = 300.0


def wait_after(attempts, first_wait=FIRST_WAIT):
    """Seconds before the next try of an event that failed ``attempts`` times."""
    return min(first_wait * 2.0 ** (attempts - 1), LONGEST_WAIT)


def put(connection, events, targets):
    """Adds ``events`` for every target key in ``targets`` (inside the caller's
    transaction)."""
    connection.executemany(
        "INSERT INTO watch_outbox(target, episode, event, body) VALUES (?, ?, ?, ?)",
        [(target, found["id"], found["event"], json.dumps(found))
         for found in events for target in targets])


def next_up(connection, targets):
    """The oldest waiting event of each episode for each of ``targets``, oldest first:
    rows with seq, target, episode, event, body, attempts, due."""
    if not targets:
        return []
    marks = ",".join("?" * len(targets))
    return connection.execute(
        "SELECT o.* FROM watch_outbox o JOIN (SELECT MIN(seq) AS seq FROM watch_outbox "
        "WHERE target IN (%s) GROUP BY target, episode) first ON first.seq = o.seq "
        "ORDER BY o.seq" % marks, list(targets)).fetchall()


def waiting(connection, targets):
    """Every waiting event for ``targets``, in the order raised: rows with seq, target,
    episode, event, body, attempts, due."""
    if not targets:
        return []
    marks = ",".join("?" * len(targets))
    return connection.execute(
        "SELECT * FROM watch_outbox WHERE target IN (%s) ORDER BY seq" % marks,
        list(targets)).fetchall()


def taken(connection, seq):
    connection.execute("DELETE FROM watch_outbox WHERE seq = ?", (seq,))


def refused(connection, seq, attempts, error, now, first_wait=FIRST_WAIT):
    """Records a failed try; returns the seconds to the next."""
    wait = wait_after(attempts, first_wait)
    connection.execute("UPDATE watch_outbox SET attempts = ?, due = ?, error = ? "
                       "WHERE seq = ?", (attempts, now + wait, error, seq))
    return wait


def left_for_others(connection, targets):
    """{target: events waiting} for targets not among ``targets``."""
    marks = ",".join("?" * len(targets))
    return dict(connection.execute(
        "SELECT target, COUNT(*) FROM watch_outbox WHERE target NOT IN (%s) "
        "GROUP BY target ORDER BY target" % marks, list(targets)).fetchall())
