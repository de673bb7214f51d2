"""The summary of a scoring run: per point (with its unit and description when the
store has them) the share of scored rows in warn and in alarm and the episodes in which
it was the suspect, and the rows judged a process change; as a JSON-ready object and
as text. Its times are on the clock given (the store's time base, or a zone)."""

import numpy as np

from viro.history import clock as clocks, names
from viro.monitoring import scoring

BRIDGE = 4  # suspect runs apart by at most BRIDGE x persistence rows are one episode


def _episode(observations, mask, first, last, clock):
    """An episode's first and last time, its length in hours and how many of its rows
    are in ``mask`` (joined runs may hold a few rows that are not)."""
    start, end = int(observations.times[first]), int(observations.times[last])
    return {"first": clock.text(start), "last": clock.text(end),
            "rows": int(mask[first:last + 1].sum()),
            "hours": round((end - start) / 3600.0, 2)}


def _median(values):
    values = values[np.isfinite(values)]
    return float(np.median(values)) if len(values) else None


def _suspect_episode(model, observations, scores, j, first, last, clock):
    """A suspect episode of point j, with the names of its ambiguity group (empty when
    it has none), the points named with it as a pair on its rows (``with``) and the
    median fault estimate and corrected value over its rows."""
    named = scores.named(j)
    found = _episode(observations, named, first, last, clock)
    rows = slice(first, last + 1)
    groups = model.validation.groups if model.validation is not None else []
    group = [members for members in groups if j in members]
    corrected = scores.corrected_of(j)[rows][named[rows]]
    partners = np.where(scores.suspect == j, scores.partner,
                        scores.suspect)[rows][named[rows]]
    found.update(group=[model.points[k] for k in group[0]] if group else [],
                 fault=_median(scores.values[rows, j][named[rows]] - corrected),
                 corrected=_median(corrected),
                 **{"with": [model.points[k] for k in np.unique(partners[partners >= 0])
                             if k != j]})
    return found


def summarise(model, observations, scores, persistence, clock=None, info=None):
    """The summary object (plain JSON types); ``clock`` shows its times (by default the
    store's own clock), ``info`` holds the points' {name: (unit, description)}."""
    clock = clock or clocks.Clock(clocks.LOCAL)
    info = info or {}
    scored = scores.scored
    count = int(scored.sum())
    verdicts = {name: int((scores.verdict == code).sum())
                for code, name in scoring.VERDICTS.items()}
    points = []
    for j, name in enumerate(model.points):
        state = scores.state[scored, j]
        found = scoring.episodes(scores, j, bridge=BRIDGE * persistence)
        points.append({
            "point": name,
            "unit": info.get(name, ("", ""))[0],
            "description": info.get(name, ("", ""))[1],
            "warn": float((state == scoring.WARN).mean()) if count else 0.0,
            "alarm": float((state == scoring.ALARM).mean()) if count else 0.0,
            "suspect_rows": int(scores.named(j).sum()),
            "validation_r2": None if model.validation is None
            else float(model.validation.r2[j]),
            "episodes": [_suspect_episode(model, observations, scores, j, a, b, clock)
                         for a, b in found],
        })
    changed = scores.verdict == scoring.PROCESS
    process = scoring.episodes_of(changed, bridge=BRIDGE * persistence)
    return {
        "source": observations.source,
        "from": clock.text(int(observations.times[0])),
        "to": clock.text(int(observations.times[-1])),
        "times": clock.label,
        "rows": int(len(scored)),
        "scored": count,
        "persistence": int(persistence),
        "verdicts": verdicts,
        "ambiguous_rows": int(scores.ambiguous.sum()),
        "pair_rows": int((scores.partner >= 0).sum()),
        "points": points,
        "process": {"rows": verdicts["process"],
                    "episodes": [_episode(observations, changed, a, b, clock)
                                 for a, b in process]},
    }


def span_text(episode):
    """An episode as "FIRST .. LAST  (H h, N rows)", and "with B" for a point named
    with another as a pair."""
    rows = episode["rows"]
    partners = episode.get("with")
    return "%s .. %s  (%.1f h, %d row%s)%s" % (
        episode["first"], episode["last"], episode["hours"], rows, "" if rows == 1 else "s",
        "  with " + ", ".join(map(names.shown, partners)) if partners else "")


def text(summary, most=8):
    """The summary as lines for a terminal; at most ``most`` episodes per point."""
    v = summary["verdicts"]
    lines = ["note: %s" % summary["notice"]] if summary.get("notice") else []
    lines += [
        "scored %d of %d rows from %s to %s (%s), persistence %d; times: %s" % (
            summary["scored"], summary["rows"], summary["from"], summary["to"],
            summary["source"], summary["persistence"], summary["times"]),
        "  normal %d, sensor fault %d, process change %d, not scored %d" % (
            v["normal"], v["sensor"], v["process"], v["not scored"]),
    ]
    if summary.get("pair_rows"):
        lines.append("  of the sensor faults, %d rows name two faulty points at once"
                     % summary["pair_rows"])
    lines += [""]
    labels = [names.shown(p["point"]) + (" (%s)" % names.shown(p["unit"]) if p["unit"] else "")
              for p in summary["points"]]
    width = max([len("point")] + [len(label) for label in labels])
    lines.append("  %-*s %7s %7s   %s" % (width, "point", "warn", "alarm",
                                        "suspect (episodes)"))
    for label, point in zip(labels, summary["points"]):
        episodes = point["episodes"]
        head = "  %-*s %6.1f%% %6.1f%%   " % (width, label, 100 * point["warn"],
                                             100 * point["alarm"])
        if not episodes:
            lines.append(head + "-")
            continue
        lines.append(head + span_text(episodes[0]))
        for episode in episodes[1:most]:
            lines.append(" " * len(head) + span_text(episode))
        if len(episodes) > most:
            lines.append(" " * len(head) + "... and %d more episodes (%d rows in all)" % (
                len(episodes) - most, point["suspect_rows"]))
    process = summary["process"]
    lines.append("")
    if process["rows"]:
        lines.append("process change / outside the training envelope: %d rows in %d "
                     "episodes" % (process["rows"], len(process["episodes"])))
        for episode in process["episodes"][:most]:
            lines.append("  " + span_text(episode))
        if len(process["episodes"]) > most:
            lines.append("  ... and %d more episodes" % (len(process["episodes"]) - most))
    else:
        lines.append("process change / outside the training envelope: none")
    return "\n".join(lines)
