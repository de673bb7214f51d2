"""The watcher: each cycle scores every model's new final rows, advances its episodes
and puts the events they raise in the outbox, in one transaction per block of rows;
``deliver`` then hands waiting events to their targets."""
import contextlib
import json
import sys
import time as wall

from viro.history.store import HistoryStore
from viro.monitoring import observations
from viro.monitoring.watch import episodes, outbox, rows, state
from viro.monitoring.watch.delivery import DeliveryError


def model_name(path):
    """A model's name in events: its file's name without ``.model.json``."""
    base = path.replace("\\", "/").rsplit("/", 1)[-1]
    for end in (".model.json", ".json"):
        if base.endswith(end) and len(base) > len(end):
            return base[:-len(end)]
    return base


def event_line(found, shown=str):
    """The printed line of an event, its times as ``shown`` gives a store time text."""
    where = found["point"] or "the process"
    span = (" (%s .. %s)" % (shown(found["start"]), shown(found["end"]))
            if found["event"] == "closed" else "")
    return "%s %s %s episode %s of %s: %s%s" % (shown(found["time"]), found["event"],
                                               found["kind"], found["id"], found["model"],
                                               where, span)


class Watcher:
    """Watches ``models`` ({name: Model}) over the history store file ``store_path``.
    ``start``: the first row (store seconds) of a model without stored state (None:
    after the data stored so far). ``targets``: Notify / Exec objects. ``guarded``: a
    context manager around each write, which a stop waits for."""

    def __init__(self, store_path, models, *, start=None, persistence=3, close_after=3,
                 targets=(), first_wait=outbox.FIRST_WAIT, guarded=contextlib.nullcontext,
                 out=None, err=None, clock=wall.time, shown=str):
        self.models = dict(models)
        self.start = start
        self.persistence = persistence
        self.close_after = close_after
        self.targets = {target.key: target for target in targets}
        self.first_wait = first_wait
        self.guarded = guarded
        self.out = out or sys.stdout
        self.err = err or sys.stderr
        self.clock = clock
        self.shown = shown  # a store time text -> the text a printed line shows
        self.store = HistoryStore(store_path, readonly=True)
        self.connection = state.connect(store_path)
        self._waiting = set()

    def close(self):
        self.connection.close()
        self.store.close()

    def say(self, line, to=None):
        print(line, file=to or self.out, flush=True)

    def cycle(self):
        """One cycle over every model; returns the events raised."""
        raised = []
        for name, model in self.models.items():
            raised += self.cycle_model(name, model)
        return raised

    def cycle_model(self, name, model):
        until = rows.final_time(model, self.store.last_times(observations.names_read(model)))
        found = state.model_row(self.connection, name)
        if found is None:
            if self.start is None and until is None:
                if name not in self._waiting:
                    self._waiting.add(name)
                    self.say("viro watch: %s waits for values of all its points" % name,
                             self.err)
                return []
            step = model.sampling_period_seconds
            anchor = self.start if self.start is not None else rows.grid_after(0, step, until)
            with self.guarded(), state.transaction(self.connection):
                self.connection.execute(
                    "INSERT INTO watch_model(model, anchor) VALUES (?, ?)", (name, anchor))
            found = state.model_row(self.connection, name)
        raised = []
        last_scored = found["last_scored"]
        while until is not None:
            new = rows.score_new(model, self.store, found["anchor"], last_scored, until,
                                 self.persistence)
            if new is None:
                break
            raised += self.record(name, new)
            last_scored = int(new.times[-1])
        with self.guarded(), state.transaction(self.connection):
            self.connection.execute("UPDATE watch_model SET cycle_at = ? WHERE model = ?",
                                    (self.clock(), name))
        return raised

    def record(self, name, new):
        """Writes the rows ``new`` of model ``name``: its episodes, the events and its
        last scored row, in one transaction; prints the events once written."""
        with self.guarded():
            with state.transaction(self.connection):
                opened = state.open_episodes(self.connection, name)
                changed, raised = episodes.advance(name, opened, new, self.close_after)
                self.connection.executemany(
                    "INSERT OR REPLACE INTO watch_episode(id, model, kind, point, grp, start, "
                    "last, end, quiet, fault, corrected) VALUES (:id, :model, :kind, :point, "
                    ":grp, :start, :last, :end, :quiet, :fault, :corrected)",
                    [dict(found, grp=json.dumps(found["group"])) for found in changed])
                outbox.put(self.connection, raised, list(self.targets))
                self.connection.execute(
                    "UPDATE watch_model SET last_scored = ?, latest = ?, scored_at = ? "
                    "WHERE model = ?", (int(new.times[-1]), json.dumps(new.latest()),
                                        self.clock(), name))
            for found in raised:
                self.say(event_line(found, self.shown))
        return raised

    def deliver(self):
        """Tries every waiting event that is due, in the order raised, per target; an
        event not due or not taken holds back the later ones of its episode for that
        target. Returns the number delivered."""
        delivered, held = 0, set()
        for row in outbox.waiting(self.connection, list(self.targets)):
            episode = (row["target"], row["episode"])
            now = self.clock()
            if episode in held or row["due"] > now:
                held.add(episode)
                continue
            try:
                self.targets[row["target"]].send(row["body"].encode("utf-8"),
                                                 "%s:%s" % (row["episode"], row["event"]))
            except DeliveryError as error:
                with self.guarded(), state.transaction(self.connection):
                    wait = outbox.refused(self.connection, row["seq"], row["attempts"] + 1,
                                          str(error), now, self.first_wait)
                self.say("viro watch: %s %s:%s not delivered to %s: %s; next try in %g s"
                         % (row["target"].split(" ", 1)[0], row["episode"], row["event"],
                            row["target"].split(" ", 1)[1], error, wait), self.err)
                held.add(episode)
                continue
            with self.guarded(), state.transaction(self.connection):
                outbox.taken(self.connection, row["seq"])
            delivered += 1
        return delivered

    def next_due(self):
        """The wall time of the next try of a waiting event, None without one."""
        due = [row["due"] for row in outbox.next_up(self.connection, list(self.targets))]
        return min(due) if due else None
