"""``viro report``: `viro score`'s scoring of a time range as one HTML page with figures,
DIR/index.html, that opens in a browser without a server or network."""
import os

from viro.errors import ExitStatus
from viro.monitoring import report, summary
from viro.monitoring.report import figures

from .common import CommandError, writable_folder
from .score import options, scored


def command_report(args):
    writable_folder(args.output, "the report")
    with figures.Workers() as workers:  # they start while the rows are scored
        model, data, scores, found, times = scored(args)
        try:
            path = report.write(os.path.abspath(args.output), model, data, scores, found,
                                workers, times.zone)
        except OSError as error:
            raise CommandError("cannot write the report to %s: %s"
                               % (args.output, error.strerror or error))
    print(summary.text(found))
    print()
    print("wrote the report %s" % path)
    return ExitStatus.SUCCESS


def add_to(commands, history, words):
    report = commands.add_parser(
        "report", parents=[history, options()], help="write an HTML report of a scoring",
        description="Scores the model's points between --from and --to as `viro score` "
                    "does and writes DIR/index.html: the summary table, an alarm timeline, "
                    "per point the measured values and estimate with the 95 % / 99 % "
                    "bands and the residual against the limits (suspect episodes shaded), "
                    "the training error curve and the training range. The page needs no "
                    "server or network.")
    report.add_argument("-o", "--output", required=True, metavar="DIR",
                        help="the folder to write index.html into (made when missing)")
    report.set_defaults(run=command_report)
