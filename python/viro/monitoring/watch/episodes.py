"""Episodes: a stretch of rows in which a model names the same finding, a sensor
(per suspect point, or per ambiguity group: points it cannot tell apart, the episode's
point then its latest suspect among them) or a process change.

An episode opens on the first scored row with its finding and closes once
``close_after`` consecutive scored rows have gone without it (rows not scored, a
missing value or the condition false, neither hold nor close it: nothing is seen of the
plant then); its end is its last row with the finding. States already hold only after
the scoring's persistence, so a single spike opens nothing. Each episode's id is made
from the model, the finding and the start, so the same rows always give the same id.
"""
import hashlib
import json

from viro.monitoring.watch.state import text


def episode_id(model, kind, group, start):
    key = json.dumps([model, kind, list(group), int(start)])
    return hashlib.sha256(key.encode("utf-8")).hexdigest()[:16]


def event(found, name, time):
    """The event ``name`` ("opened" or "closed") of an episode, raised at row ``time``."""
    return {"id": found["id"], "event": name, "model": found["model"],
            "kind": found["kind"], "point": found["point"], "group": list(found["group"]),
            "start": text(found["start"]), "end": text(found["end"]),
            "fault": found["fault"], "corrected": found["corrected"], "time": text(time)}


def advance(model, opened, rows, close_after):
    """Runs the NewRows ``rows`` of ``model`` over its open episodes ``opened``: returns
    (the episodes changed, the events raised, in row order)."""
    by_finding = {(found["kind"], tuple(found["group"])): found for found in opened}
    changed, events = {}, []
    for row in range(len(rows.times)):
        if not rows.scored[row]:
            continue
        time = int(rows.times[row])
        finding = rows.finding(row)
        key = None if finding is None else (finding[0], tuple(finding[2]))
        for held_key, found in list(by_finding.items()):
            if held_key == key:
                continue
            found["quiet"] += 1
            changed[found["id"]] = found
            if found["quiet"] >= close_after:
                found["end"] = found["last"]
                events.append(event(found, "closed", time))
                del by_finding[held_key]
        if key is None:
            continue
        found = by_finding.get(key)
        if found is None:
            kind, point, group = finding
            found = by_finding[key] = {
                "id": episode_id(model, kind, group, time), "model": model,
                "kind": kind, "point": point, "group": list(group), "start": time,
                "end": None, "last": time, "quiet": 0, "fault": None, "corrected": None}
            opening = True
        else:
            opening = False
        found.update(point=finding[1], last=time, quiet=0, fault=rows.fault(row),
                     corrected=rows.corrected_value(row))
        changed[found["id"]] = found
        if opening:
            events.append(event(found, "opened", time))
    return list(changed.values()), events
