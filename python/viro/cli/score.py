"""``viro score``: a model's points between two times, from the history store or a CSV
export, scored by the model: estimates, residuals, states, the verdict of each row and
the suspect sensor, written as CSV, with a summary."""
import argparse
import json
import sys

from viro.errors import ExitStatus
from viro.history import clock, csvimport
from viro.monitoring import observations, score_csv, scoring, summary
from viro.monitoring.model import load_model

from .common import CommandError, existing_history, writable_file
from .history import add_csv_reading, csv_reading

# The rows --fail-on counts: a point at warn or over, a point at alarm, a row naming a
# suspect sensor, a row of a process change.
FAIL_ON = {
    "warn": lambda scores: (scores.state >= scoring.WARN).any(axis=1),
    "alarm": lambda scores: (scores.state == scoring.ALARM).any(axis=1),
    "sensor": lambda scores: scores.verdict == scoring.SENSOR,
    "process": lambda scores: scores.verdict == scoring.PROCESS,
}


def options():
    """What `viro score` and `viro report` both take: the model, the time range, the
    data's source and the persistence."""
    parent = argparse.ArgumentParser(add_help=False)
    parent.add_argument("model", metavar="MODEL", help="a model file written by `viro train`")
    parent.add_argument("--from", dest="start", required=True, metavar='"YYYY-MM-DD HH:MM:SS"',
                        help="first time to score (in the store's time base, or in "
                             "--timezone)")
    parent.add_argument("--to", dest="end", required=True, metavar='"YYYY-MM-DD HH:MM:SS"',
                        help="last time to score")
    parent.add_argument("--timezone", metavar="ZONE",
                        help="take and show times in this IANA zone (a store in UTC)")
    parent.add_argument("--csv", metavar="FILE",
                        help="read the samples from a CSV export (the layouts of `viro "
                             "history import`) instead of the history store")
    parent.add_argument("--layout", choices=csvimport.LAYOUTS, default="auto",
                        help="the CSV's layout (default: %(default)s)")
    add_csv_reading(parent)
    parent.add_argument("--persistence", type=int, default=3, metavar="K",
                        help="rows a warn or alarm must hold before it counts "
                             "(default: %(default)d)")
    parent.add_argument("--max-rows", type=int, default=observations.MAX_ROWS, metavar="N",
                        help="most grid rows to score; a longer span is refused before "
                             "anything is read (default: %(default)d)")
    parent.add_argument("--pairs", action="store_true",
                        help="also name two faulty points at once where no single one "
                             "explains a row (models trained with fold models of 4 points "
                             "or more)")
    return parent


def scored(args):
    """(model, observations, scores, summary) for the command's arguments; every fault
    a ViroError."""
    if args.persistence < 1:
        raise CommandError("--persistence must be at least 1, not %d" % args.persistence)
    history = None if args.csv else existing_history(args.history)
    try:
        model = load_model(args.model)
    except OSError as error:
        raise CommandError("cannot read the model %s: %s" % (args.model, error.strerror))
    with (observations.csv_store(args.csv, timezone=args.timezone, **csv_reading(args))
          if args.csv else observations.history_store(history)) as (store, source):
        times = command_clock(store, args.timezone)
        start, end = times.seconds(args.start, "--from"), times.seconds(args.end, "--to")
        if end < start:
            raise CommandError("--from %s is after --to %s" % (args.start, args.end))
        data = observations.read_store(model, store, start, end, source,
                                       max_rows=args.max_rows)
        notice = span_notice(times, start, end, observations.stored_span(model, store))
        info = store.point_info()
    scores = scoring.score(model, data.values, data.scored, persistence=args.persistence,
                           with_pairs=args.pairs)
    found = summary.summarise(model, data, scores, args.persistence, times, info)
    found["notice"] = notice
    return model, data, scores, found, times


def command_clock(store, zone_name):
    """The Clock of a command's times on ``store`` (--timezone ``zone_name``)."""
    return clock.Clock(store.time_base() or clock.LOCAL, zone_name)


def span_notice(times, start, end, stored):
    """One line when the span asked for runs past the model's stored data (or starts
    before it), with the stored span; None when it lies within."""
    if stored is None or (stored[0] <= start and end <= stored[1]):
        return None
    where = ("starts before and ends after" if start < stored[0] and end > stored[1] else
             "starts before" if start < stored[0] else "runs past")
    return ("the span asked for (%s .. %s) %s the stored data of the model's points, "
            "which is %s .. %s (%s)" % (times.text(start), times.text(end), where,
                                        times.text(stored[0]), times.text(stored[1]),
                                        times.label))


def command_score(args):
    writable_file(args.output, "the scores")
    model, data, scores, found, times = scored(args)
    try:
        score_csv.write(args.output, model, data, scores, times)
    except OSError as error:
        raise CommandError("cannot write the scores to %s: %s"
                           % (args.output, error.strerror or error))
    if args.json:
        print(json.dumps(dict(found, output=args.output), indent=1))
    else:
        print(summary.text(found))
        print("\nwrote %d row%s to %s" % (found["rows"], "" if found["rows"] == 1 else "s",
                                         args.output))
    if args.fail_on:
        rows = int(FAIL_ON[args.fail_on](scores).sum())
        if rows:
            print("viro score: %d row%s with %s (--fail-on %s)"
                  % (rows, "" if rows == 1 else "s", args.fail_on, args.fail_on),
                  file=sys.stderr)
            return ExitStatus.FOUND
    return ExitStatus.SUCCESS


def add_to(commands, history, words):
    score = commands.add_parser(
        "score", parents=[history, options()], help="score new samples with a model",
        description="Reads the model's points on its sampling grid between --from and "
                    "--to from the history store (or a CSV export), runs them through the "
                    "network and writes, per row and point, the estimate, the residual and "
                    "the state (ok, warn over QCUL_95, alarm over QCUL_99, after "
                    "persistence), and per row the verdict (normal, sensor, process, not "
                    "scored) with the suspect point and its corrected value; prints a "
                    "summary.")
    score.add_argument("-o", "--output", required=True, metavar="OUT.csv",
                       help="the CSV file to write")
    score.add_argument("--json", action="store_true",
                       help="print the summary as JSON instead")
    score.add_argument("--fail-on", choices=list(FAIL_ON),
                       help="exit with status 3 when a scored row holds a point at warn "
                            "(or over), a point at alarm, a sensor or a process verdict")
    score.set_defaults(run=command_score)
