"""``viro history import|describe|demo|info``: filling and inspecting the history
store."""
import json
import sys

from viro.errors import ExitStatus, ViroError
from viro.history import clock, csvimport, demo, names, pointinfo
from viro.history.store import HistoryStore, StoreUnavailable

from .chosen import add_parsers
from .common import CommandError, existing_history


def command_import(args):
    try:
        report = csvimport.import_files(
            args.history, args.csv, timezone=args.timezone, **csv_reading(args))
    except StoreUnavailable:
        raise  # its line says what became of the store
    except (ViroError, OSError, ValueError) as error:
        raise CommandError("%s; the history store is unchanged" % _reason(error)) from None
    print("imported %d value%s of %d point%s from %d file%s into %s%s" % (
        report.samples, "" if report.samples == 1 else "s",
        len(report.points), "" if len(report.points) == 1 else "s",
        report.files, "" if report.files == 1 else "s",
        args.history, " (times in UTC)" if report.time_base == clock.UTC else ""))
    return ExitStatus.SUCCESS


def _reason(error):
    """The one-line reason of an import's error (an OSError without its errno)."""
    if isinstance(error, OSError) and error.strerror:
        return "%s: %s" % (error.filename, error.strerror)
    return str(error)


def command_demo(args):
    with HistoryStore(args.history) as store:
        if store.time_base() == clock.UTC:
            raise CommandError("%s keeps UTC times; the demo's times are a plant clock's "
                               "without a zone: write the demo into a store of its own"
                               % args.history)
        others = sorted(name for name, *_ in store.points() if name not in demo.POINTS)
        if others and not args.force:
            shown = ", ".join(others[:5]) + (", ..." if len(others) > 5 else "")
            raise CommandError("%s holds other points than the demo's (%s); --force writes "
                               "the demo points beside them" % (args.history, shown))
        count = demo.write(store)
    print("wrote the demo history (%d points, %d values, %d periods) into %s\n"
          "  training periods as in the sample request; monitoring stretch with faults "
          "%s .. %s" % (len(demo.POINTS), count, len(demo.PERIODS), args.history,
                        *demo.MONITORING))
    return ExitStatus.SUCCESS


def command_describe(args):
    try:
        described = pointinfo.read(args.points, args.encoding)
    except (pointinfo.PointInfoError, OSError) as error:
        raise CommandError("%s; the history store is unchanged" % _reason(error)) from None
    with HistoryStore(existing_history(args.history)) as store:
        stored = set(store.names())
        ids = store.point_ids([name for name in described if name in stored])
        with store.writer() as writer:
            for name, point_id in ids.items():
                writer.describe(point_id, *described[name])
    others = [name for name in described if name not in stored]
    if others:
        print("viro history describe: warning: %d point%s of %s %s not in the history "
              "store, skipped: %s" % (len(others), "" if len(others) == 1 else "s",
                                      args.points, "is" if len(others) == 1 else "are",
                                      ", ".join(names.shown(n) for n in others[:5])
                                      + (", ..." if len(others) > 5 else "")),
              file=sys.stderr)
    print("described %d point%s in %s" % (len(ids), "" if len(ids) == 1 else "s",
                                          args.history))
    return ExitStatus.SUCCESS


def duration(seconds):
    """A length of time for a person: seconds, minutes, hours or days."""
    if seconds < 120:
        return "%d s" % seconds
    if seconds < 7200:
        return "%.0f min" % (seconds / 60)
    if seconds < 172800:
        return "%.1f h" % (seconds / 3600)
    return "%.1f d" % (seconds / 86400)


def command_info(args):
    with HistoryStore(existing_history(args.history), readonly=True) as store:
        base = store.time_base() or clock.LOCAL
        times = clock.Clock(base, args.timezone)
        info = store.point_info()
        points = []
        for name, count, first, last in store.points():
            gap = store.longest_gap(store.point_ids([name])[name]) if count else None
            unit, description = info.get(name, ("", ""))
            points.append(dict(point=name, values=count, unit=unit, description=description,
                               first=times.stamp(first) if count else None,
                               last=times.stamp(last) if count else None,
                               longest_gap=None if gap is None else dict(
                                   seconds=gap[0], after=times.stamp(gap[1]),
                                   before=times.stamp(gap[2]))))
    if args.json:
        print(json.dumps(dict(store=args.history, time_base=base, times=times.label,
                              points=points), indent=1, ensure_ascii=False))
        return ExitStatus.SUCCESS
    print("%s: %d point%s, times: %s" % (args.history, len(points),
                                         "" if len(points) == 1 else "s", times.label))
    for point in points:
        label = names.shown(point["point"]) + (
            " (%s)" % names.shown(point["unit"]) if point["unit"] else "")
        span = "%s .. %s" % (point["first"], point["last"]) if point["values"] else "-"
        gap = point["longest_gap"]
        print("  %-30s %10d values  %s%s" % (
            label, point["values"], span, "  longest gap %s after %s" % (
                duration(gap["seconds"]), gap["after"]) if gap else ""))
        if point["description"]:
            print("  %-30s %s" % ("", names.shown(point["description"])))
    return ExitStatus.SUCCESS


def add_csv_reading(parser):
    """The options saying how CSV exports are read (`history import`, `score --csv`)."""
    parser.add_argument("--delimiter", metavar="CHAR",
                        help="cell delimiter (default: ',', ';' or tab, as the first line "
                             "shows; ';' or tab with --decimal ,)")
    parser.add_argument("--time-format", metavar="FMT",
                        help="strftime format of the time texts, e.g. '%%d.%%m.%%Y %%H:%%M' "
                             "(default: YYYY-MM-DD HH:MM[:SS[.fff]], T or blank, / or -, "
                             "an optional offset +01:00 or Z)")
    parser.add_argument("--decimal", choices=(".", ","), default=".", metavar="MARK",
                        help="the numbers' decimal mark, . or , (default: %(default)s)")
    parser.add_argument("--encoding", metavar="ENC",
                        help="the files' encoding, e.g. cp1252 or latin-1 (default: "
                             "UTF-8, or UTF-16 / UTF-8 as a byte-order mark says)")


def csv_reading(args):
    """The import's keywords for those options."""
    return dict(layout=args.layout, delimiter=args.delimiter, time_format=args.time_format,
                decimal=args.decimal, encoding=args.encoding)


# actions whose modules cost more than the others': their parsers come from there
FOLLOWING = {"follow": "viro.cli.follow", "demo-server": "viro.cli.follow"}


def add_to(commands, history, words):
    store = commands.add_parser("history", help="fill or inspect the "
                                "history store", description="Fills or inspects the history "
                                "store.")
    actions = store.add_subparsers(dest="action", metavar="ACTION")
    actions.required = True
    imports = actions.add_parser(
        "import", parents=[history], help="import plant CSV exports",
        description="Imports CSV files (long: time, point, value; wide: time, then one "
                    "column per point) in one transaction; a value at a time a point "
                    "already has replaces the stored one.")
    imports.add_argument("csv", nargs="+", metavar="CSV", help="CSV file(s)")
    imports.add_argument("--layout", choices=csvimport.LAYOUTS, default="auto",
                         help="the files' layout (default: %(default)s)")
    imports.add_argument("--timezone", metavar="ZONE",
                         help="IANA time zone of times without an offset, e.g. "
                              "Europe/Berlin: the store keeps UTC (the autumn hour that "
                              "occurs twice is read in the file's order)")
    add_csv_reading(imports)
    imports.set_defaults(run=command_import)
    demo = actions.add_parser(
        "demo", parents=[history], help="write the demo history",
        description="Writes a synthetic plant history for the points and periods of the "
                    "sample request (`viro train --sample`), followed by a monitoring "
                    "stretch with documented sensor faults and a process change (see "
                    "viro.history.demo).")
    demo.add_argument("--force", action="store_true",
                      help="write into a store that holds other points too")
    demo.set_defaults(run=command_demo)
    describe = actions.add_parser(
        "describe", parents=[history], help="store the points' units and descriptions",
        description="Stores the units and descriptions of a points file (CSV with the "
                    "columns point, unit, description; other columns are ignored) for the "
                    "stored points, replacing earlier ones.")
    describe.add_argument("points", metavar="POINTS.csv", help="the points file")
    describe.add_argument("--encoding", metavar="ENC",
                          help="the file's encoding (default: UTF-8, or UTF-16 / UTF-8 as "
                               "a byte-order mark says)")
    describe.set_defaults(run=command_describe)
    info = actions.add_parser("info", parents=[history], help="list the stored points",
                              description="Lists the stored points: their units and "
                                          "descriptions, values, time spans and longest "
                                          "gap between two values.")
    info.add_argument("--timezone", metavar="ZONE",
                      help="show times in this IANA zone (a store in UTC)")
    info.add_argument("--json", action="store_true",
                      help="print the points as JSON: point, values, first, last, unit, "
                           "description, longest_gap")
    info.set_defaults(run=command_info)
    add_parsers(actions, FOLLOWING, words, history)
