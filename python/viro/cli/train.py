"""``viro train``: training requests through VIRO_Train.clearmain, as a host runs them,
against the cleaning service at --service or an embedded one over the history store.
One request or many go the same way, as a fleet (viro.training.fleet): one request is a
fleet of one with a one-line display, its model file and its summary; several are a
fleet with its board, the model files and fleet.csv in the -o folder."""
import os
import sys

from viro import request as reading, tokens
from viro.cli import explain
from viro.errors import ExitStatus
from viro.history import names
from viro.history.demo import SAMPLE_REQUEST
from viro.service.server import EmbeddedService
from viro.service.settings import Settings
from viro.training import fleet, folds, trainer
from viro.training.progress import for_stream

from .common import (CommandError, cleaning_options, existing_history, number, settings, writable_file,
                     writable_folder)


def _samples_line(document, run):
    line = "  samples     %s before cleaning, %s after" % (document.get("BeforeCleanSamNum"),
                                                       document.get("AfterCleanSamNum"))
    trained = run.samples_shape[0] if run.samples_shape else None
    after = document.get("AfterCleanSamNum")
    if isinstance(after, int) and trained is not None and trained != after:
        line += ", %d trained (%d oversampled)" % (trained, trained - after)
    return line


def _summary(request, outcome, output):
    document = outcome.document
    checked = outcome.validation
    info = document.get("Model_info", {})
    names = reading.point_names_or_none(request) or []
    columns = len(info.get("r2", []))
    names = (names + ["point %d" % (k + 1) for k in range(len(names), columns)])[:columns]
    width = max([len("point")] + [len(name) for name in names])
    lines = [
        "trained a %s model of %d point%s" % (document.get("Model_type", "?"), columns,
                                              "" if columns == 1 else "s"),
        _samples_line(document, outcome.run),
        "  epochs run  %s" % info.get("count"),
        "  time taken  %.1f s" % outcome.seconds,
        "  model       %s" % output,
        "",
        "  %-*s %9s %9s %11s %11s   %s" % (width, "point", "r2", "val r2", "QCUL_95",
                                            "QCUL_99", "range"),
    ]
    if checked is not None:
        lines.insert(4, "  validation  %d fold models, alarm limits from the rows each did not "
                        "train on" % checked["folds"])
    for k, name in enumerate(names):
        def item(key):
            values = info.get(key, [])
            return values[k] if k < len(values) else "?"
        held_out = checked["r2"][k] if checked is not None else "-"
        lines.append("  %-*s %9s %9s %11s %11s   %s .. %s" % (
            width, name, number(item("r2"), "%.4f"), number(held_out, "%.4f"),
            number(item("QCUL_95_line")),
            number(item("QCUL_99_line")), number(item("mindata")),
            number(item("maxdata"))))
    return "\n".join(lines)


def _names_folder(path):
    return path is not None and (os.path.isdir(path) or path.endswith(("/", os.sep)))


def _service_headers(args):
    """The headers the query sends: the token of --token-file (with --service only)."""
    if args.token_file is None:
        return {}
    if not args.service:
        raise CommandError("--token-file goes with --service: the embedded service asks "
                           "for no token")
    return tokens.header(tokens.read_token_file(args.token_file))


def _service_address(args, jobs=1):
    """The cleaning service's address and the embedded service (None for --service). The
    embedded service has a thread for each training that may ask at once, so that no
    query waits in waitress's queue; it computes a few answers at a time whatever its
    threads (see viro.service.app)."""
    if args.service:
        host, _, port = args.service.rpartition(":")
        if not host or not port.isdigit():
            raise CommandError("--service takes HOST:PORT, not %r" % args.service)
        return args.service, None

    history = existing_history(args.history)
    service = EmbeddedService(history, settings(args, threads=max(Settings.threads,
                                                                   min(jobs, 32))))
    return service.address, service


def _tell(job, lines, several):
    """Prints a job's warnings, named by its request file when there are several (a
    request's point names shown with their control characters escaped)."""
    for line in lines:
        print("viro train: %s%s" % ("%s: " % job.source if several else "", names.shown(line)),
              file=sys.stderr)


def _train(args, jobs, display, ledger, workers, keep_trained, headers=None):
    """The fleet of ``jobs`` on this machine or the cluster (each query sending
    ``headers``): its summary, the service's address and the embedded service it asked
    (None for --service)."""
    address, service = _service_address(args, workers)
    try:
        if args.scheduler:
            pool = fleet.ClusterPool(args.scheduler, address, force=args.force,
                                     fold_count=args.folds)
        else:
            trainer.load(address)
            pool = fleet.LocalPool(workers, address, force=args.force, headers=headers,
                                   fold_count=args.folds)
        summary = fleet.run(jobs, pool, display, ledger, force=args.force,
                            keep_trained=keep_trained, min_r2=args.min_r2)
    finally:
        if service is not None:
            service.stop()
    return summary, address, service


def command_train(args):
    if args.sample == bool(args.request):
        raise CommandError("name training requests, or give --sample")
    paths = [SAMPLE_REQUEST] if args.sample else args.request
    if args.folds < 0 or args.folds == 1:
        raise CommandError("--folds takes 0 (no fold models) or at least 2, not %d"
                           % args.folds)
    if args.jobs is not None and args.jobs < 1:
        raise CommandError("--jobs takes a number of at least 1, not %d" % args.jobs)
    if len(paths) > 1 or any(os.path.isdir(path) for path in paths) \
            or _names_folder(args.output) or args.scheduler:
        if args.token_file is not None and args.scheduler:
            raise CommandError("--token-file trains on this machine; a cluster's workers ask "
                               "a service without a token (through a tunnel each)")
        return command_fleet(args, paths)
    return command_one(args, paths[0])


def _output_of(args, path):
    if args.output:
        return args.output
    if args.sample:
        return "sample_request.model.json"
    return os.path.splitext(path)[0] + ".model.json"


def command_one(args, path):
    """One request: a fleet of one, its model file beside it (or -o FILE) and its
    summary on standard output."""
    output = _output_of(args, path)
    job = fleet.read_job(0, path, output, args.seed)
    if job.problem is not None:
        raise CommandError("%s: %s" % (path, job.problem))
    _tell(job, ["warning: " + warning for warning in job.warnings], several=False)
    _tell(job, [("warning (--force): " if args.force else "") + problem
                for problem in job.problems], several=False)
    if job.problems and not args.force:
        return ExitStatus.REFUSED
    writable_file(output, "the model")
    request = job.request
    if args.verbose:
        print(explain.request_lines(request, path), file=sys.stderr)
    headers = _service_headers(args)
    display = for_stream(1, single=True)
    summary, address, service = _train(args, [job], display, fleet.Ledger(None, [job]), 1,
                                       keep_trained=False, headers=headers)
    if summary.interrupted:
        print("viro train: interrupted", file=sys.stderr)
        return ExitStatus.INTERRUPTED
    result, = summary.results
    _tell(job, result.warnings, several=False)
    outcome = result.outcome
    if isinstance(outcome, trainer.TrainingRefused):
        raise CommandError("not trained: %s%s; --force trains anyway" % (
            outcome, explain.cleaning_counts(service)))
    if isinstance(outcome, BaseException):  # TrainerUnavailable, or a fault of viro's
        raise outcome
    if args.verbose:
        print(explain.run_lines(outcome.run, request), file=sys.stderr)
    if not outcome.trained:
        print(explain.failure(outcome, request, address, service, args.verbose),
              file=sys.stderr)
        return ExitStatus.FAILED
    if result.status != "trained":  # the model file could not be written
        raise CommandError(result.message)
    print(_summary(request, outcome, output))
    return ExitStatus.SUCCESS


def command_fleet(args, paths):
    """Many requests: a model file each in the -o folder, and its fleet.csv."""
    if not args.output:
        raise CommandError("training several requests needs -o DIR, the folder for their "
                           "model files")
    directory = args.output
    writable_folder(directory, "the model files")
    headers = _service_headers(args)
    try:
        jobs = fleet.plan(paths, directory, args.seed)
        os.makedirs(directory, exist_ok=True)
    except OSError as error:
        raise CommandError("cannot make the folder %s: %s" % (directory, error.strerror))
    for job in jobs:
        _tell(job, ["warning: " + warning for warning in job.warnings], several=True)
        if args.force:
            _tell(job, ["warning (--force): " + problem for problem in job.problems],
                  several=True)
    workers = args.jobs or fleet.default_jobs(len(jobs))
    summary, _, _ = _train(args, jobs, for_stream(len(jobs)), fleet.Ledger(directory, jobs),
                           workers, keep_trained=True, headers=headers)
    for result in summary.results:
        _tell(result.job, result.warnings, several=True)
    fleet.print_table(summary.results, sys.stdout)
    trained, skipped = summary.count("trained"), summary.count("skipped")
    if summary.interrupted:
        print("viro train: interrupted; %d of %d models finished (%d trained now, %d kept); "
              "their model files are in %s" % (trained + skipped, len(jobs), trained,
                                               skipped, directory), file=sys.stderr)
        return ExitStatus.INTERRUPTED
    failed = summary.count("failed")
    print("%d of %d models trained%s%s; model files and %s in %s" % (
        trained + skipped, len(jobs),
        ", %d of them kept from before" % skipped if skipped else "",
        ", %d failed" % failed if failed else "", fleet.LEDGER, directory))
    return ExitStatus.SUCCESS if summary.ok else ExitStatus.FAILED


def add_to(commands, history, words):
    train = commands.add_parser(
        "train", parents=[history, cleaning_options()], help="train a model from a training request",
        description="Runs a training request through VIRO_Train.clearmain as a host does, "
                    "against the cleaning service at --service or, by default, an embedded "
                    "one over the history store; writes the model file (the final document "
                    "with the points, the request, the seed and the training curve) and "
                    "prints a summary. Several requests train at once, on this machine or "
                    "on a Dask cluster, into one folder with a ledger fleet.csv.")
    train.add_argument("request", nargs="*", metavar="REQUEST.json",
                       help="training requests (JSON), or folders of them (*.json); more "
                            "than one needs -o DIR")
    train.add_argument("--sample", action="store_true",
                       help="train the sample request shipped with viro instead")
    train.add_argument("--service", metavar="HOST:PORT",
                       help="a running cleaning service to ask instead of the embedded one")
    train.add_argument("--token-file", metavar="FILE",
                       help="with --service: a file only its owner may read (chmod 600) "
                            "holding the service's token, sent as Authorization: Bearer")
    train.add_argument("-o", "--output", metavar="OUT",
                       help="one request: where to write its model file (default: "
                            "REQUEST.model.json beside the request; for --sample, in the "
                            "current folder). Several requests, or a folder OUT: the folder "
                            "for their model files, NAME.model.json each, and fleet.csv")
    train.add_argument("--seed", type=int, default=0,
                       help="seed of numpy's generator for the initial weights, for "
                            "requests without a seed member of their own "
                            "(default: %(default)d)")
    train.add_argument("-j", "--jobs", type=int, metavar="N",
                       help="trainings at once on this machine (default: the number of "
                            "cores, at most the number of requests)")
    train.add_argument("--scheduler", metavar="tcp://HOST:PORT",
                       help="train on the Dask cluster of this scheduler instead; its "
                            "workers must reach the cleaning service (give --service)")
    train.add_argument("--folds", type=int, default=folds.FOLDS, metavar="K",
                       help="fold models trained beside each model, each on all but one of "
                            "K contiguous blocks of its samples, for validation r2 and alarm "
                            "limits from rows a model did not train on; 0 trains none and "
                            "the model alarms by its QCUL lines (default: %(default)d)")
    train.add_argument("--min-r2", type=float, default=folds.MIN_R2, metavar="R2",
                       help="warn of points whose validation r2 is under this "
                            "(default: %(default)g)")
    train.add_argument("-v", "--verbose", action="store_true",
                       help="show the request, the query, the sample counts and the "
                            "epochs (and the traceback of a failure)")
    train.add_argument("--force", action="store_true",
                       help="train even when the checks refuse the request or its cleaned "
                            "samples (too few samples, constant points); with several "
                            "requests, also train again those whose model is already in "
                            "the folder")
    train.set_defaults(run=command_train)
