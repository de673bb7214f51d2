"""``viro request new``: a training request written from options, its points checked
against the history store."""
import argparse
import json
import os
import sys

from viro import atomic, request as request_file
from viro.cleaning.constraint import Constraint
from viro.errors import ExitStatus
from viro.history import clock, names, times
from viro.history.store import HistoryStore
from viro.training import checks

from .common import CommandError, existing_history, writable_file


def _names(text, option):
    names = [name.strip() for name in text.split(",")]
    if not all(names):
        raise CommandError("%s takes names separated by single commas, not %r"
                           % (option, text))
    return names


def _layer(text):
    try:
        sizes = [int(part) for part in text.split(",")]
    except ValueError:
        raise CommandError("--layer takes three whole numbers a,b,c, not %r" % text)
    if len(sizes) != 3 or min(sizes) < 1:
        raise CommandError("--layer takes three sizes of at least 1 (mapping, bottleneck, "
                           "de-mapping), not %r" % text)
    return sizes


def default_layer(points):
    """Mapping and de-mapping one unit narrower than the points, a bottleneck of a
    third of them (the sample request's [5, 2, 5] for six points)."""
    outer = max(1, points - 1)
    return [outer, max(1, points // 3), outer]


def _check_points(stored, wanted, option, distinct=False):
    """``wanted`` (the names of ``option``) all stored; ``distinct``: they are a list
    of points, each another, so an unknown one is not offered the others."""
    missing = [name for name in wanted if name not in stored]
    if missing:
        name = missing[0]
        nearest = names.nearest(name, stored, besides=[
            other for other in wanted if other in stored] if distinct else ())
        raise CommandError("%s: %r is not in the history store%s" % (
            option, name, "; nearest stored: %s" % ", ".join(map(names.shown, nearest))
            if nearest else " (`viro history info` lists its points)"))


def command_new(args):
    points = _names(args.points, "--points")
    if len(args.start) != len(args.end):
        raise CommandError("give one --to for each --from (%d against %d)"
                           % (len(args.start), len(args.end)))
    with HistoryStore(existing_history(args.history), readonly=True) as store:
        stored = {name: (count, first, last) for name, count, first, last in store.points()}
        given = clock.Clock(store.time_base() or clock.LOCAL, args.timezone)
        spans = [(given.seconds(start, "--from"), given.seconds(end, "--to"))
                 for start, end in zip(args.start, args.end)]
        ids = store.point_ids([name for name in points if name in stored])
        # (period, point) pairs without a stored value: outside its span or in an outage
        empty = {(k, name) for k, (first, last) in enumerate(spans) for name in ids
                 if not store.holds_values(ids[name], first, last)}
    # the request holds the store's own time texts, which the cleaning service reads
    periods = [(times.format(first), times.format(last)) for first, last in spans]
    layer = _layer(args.layer) if args.layer else default_layer(len(points))
    request = request_file.new_request(points, periods, args.period, layer, args.condition,
                                       dead=not args.no_dead)
    try:
        checks.check(request).raise_for_problems()
    except checks.RequestError as error:
        raise CommandError(error.problems[0])
    _check_points(stored, points, "--points", distinct=True)
    _check_points(stored, Constraint(args.condition).points, "--condition")
    for k, (start, end) in enumerate(zip(args.start, args.end)):
        for name in points:
            if (k, name) in empty:
                print("viro request: warning: %s has no stored values from %s to %s"
                      % (names.shown(name), start, end), file=sys.stderr)
    if os.path.exists(args.output) and not args.force:
        raise CommandError("%s exists; --force writes over it" % args.output)
    writable_file(args.output, "the request")
    try:
        atomic.write_bytes(args.output, (json.dumps(request, indent=1) + "\n").encode())
    except OSError as error:
        raise CommandError("cannot write %s: %s" % (args.output, error.strerror))
    print("wrote %s: %d point%s, %d period%s, sampling period %d ms (also the epoch "
          "limit), layer %s" % (args.output, len(points), "" if len(points) == 1 else "s",
                                len(periods), "" if len(periods) == 1 else "s",
                                args.period, layer))
    return ExitStatus.SUCCESS


def _period(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("whole milliseconds, not %r" % text)
    if value < 1:
        raise argparse.ArgumentTypeError("at least 1 millisecond, not %d" % value)
    return value


def add_to(commands, history, words):
    request = commands.add_parser("request", help="write training requests",
                                  description="Writes training requests.")
    actions = request.add_subparsers(dest="action", metavar="ACTION")
    actions.required = True
    new = actions.add_parser(
        "new", parents=[history], help="write a new training request",
        description="Writes a training request for points of the history store (checked "
                    "there; a misspelt name gets the nearest stored ones suggested), with "
                    "dead-zone cleaning on for every point and no bounds.")
    new.add_argument("--points", required=True, metavar="A,B,...",
                     help="the points, separated by commas")
    new.add_argument("--from", dest="start", action="append", required=True,
                     metavar="'YYYY-MM-DD HH:MM:SS'",
                     help="start of a training period (repeat with --to for more)")
    new.add_argument("--to", dest="end", action="append", required=True,
                     metavar="'YYYY-MM-DD HH:MM:SS'", help="end of that period")
    new.add_argument("--timezone", metavar="ZONE",
                     help="--from and --to are times of this IANA zone (a store in UTC; the "
                          "request holds them in UTC, as the store does)")
    new.add_argument("--period", type=_period, default=300000, metavar="MS",
                     help="sampling period in milliseconds, also the epoch limit "
                          "(default: %(default)d)")
    new.add_argument("--layer", metavar="a,b,c",
                     help="the three hidden layer sizes (default: points-1, points/3, "
                          "points-1)")
    new.add_argument("--condition", default="1==1", metavar="TEXT",
                     help="operating condition over points, e.g. '[P101]>20' (default: "
                          "%(default)s, every sample)")
    new.add_argument("--no-dead", action="store_true",
                     help="keep stuck values (no dead-zone cleaning)")
    new.add_argument("-o", "--output", required=True, metavar="REQUEST.json",
                     help="where to write the request")
    new.add_argument("--force", action="store_true", help="write over an existing file")
    new.set_defaults(run=command_new)
