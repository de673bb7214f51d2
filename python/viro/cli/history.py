"""``viro history import|demo|info``: filling and inspecting the history store."""
import sys

from viro.history import clock, csvimport, demo, times
from viro.history.store import HistoryStore

from .common import CommandError, existing_history


def command_import(args):

    try:
        report = csvimport.import_files(
            args.history, args.csv, layout=args.layout, delimiter=args.delimiter,
            time_format=args.time_format, timezone=args.timezone, decimal=args.decimal,
            encoding=args.encoding)
    except (csvimport.CsvError, OSError, ValueError) as error:
        print("viro history import: %s\nthe history store is unchanged" % error,
              file=sys.stderr)
        return 1
    print("imported %d values of %d points from %d file%s into %s%s" % (
        report.samples, len(report.points), report.files, "" if report.files == 1 else "s",
        args.history, " (times in UTC)" if report.time_base == clock.UTC else ""))
    return 0


def command_demo(args):

    with HistoryStore(args.history) as store:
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
    return 0


def command_info(args):

    with HistoryStore(existing_history(args.history), readonly=True) as store:
        points = store.points()
    print("%s: %d point%s" % (args.history, len(points), "" if len(points) == 1 else "s"))
    for name, count, first, last in points:
        span = "%s .. %s" % (times.format(first), times.format(last)) if count else "-"
        print("  %-30s %10d values  %s" % (name, count, span))
    return 0


def add_to(commands, history):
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
    imports.add_argument("--layout", choices=("auto", "long", "wide"), default="auto",
                         help="the files' layout (default: %(default)s)")
    imports.add_argument("--delimiter", metavar="CHAR",
                         help="cell delimiter (default: ',', ';' or tab, as the first line "
                              "shows; ';' or tab with --decimal ,)")
    imports.add_argument("--time-format", metavar="FMT",
                         help="strftime format of the time texts, e.g. '%%d.%%m.%%Y %%H:%%M' "
                              "(default: YYYY-MM-DD HH:MM[:SS[.fff]], T or blank, / or -, "
                              "an optional offset +01:00 or Z)")
    imports.add_argument("--timezone", metavar="ZONE",
                         help="IANA time zone of times without an offset, e.g. "
                              "Europe/Berlin: the store keeps UTC (the autumn hour that "
                              "occurs twice is read in the file's order)")
    imports.add_argument("--decimal", choices=(".", ","), default=".",
                         help="the numbers' decimal mark (default: %(default)s)")
    imports.add_argument("--encoding", metavar="ENC",
                         help="the files' encoding, e.g. cp1252 or latin-1 (default: "
                              "UTF-8, or UTF-16 / UTF-8 as a byte-order mark says)")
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
    info = actions.add_parser("info", parents=[history], help="list the stored points",
                              description="Lists the stored points and their time spans.")
    info.set_defaults(run=command_info)
