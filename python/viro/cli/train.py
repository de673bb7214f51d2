"""``viro train``: a training request through VIRO_Train.clearmain, as a host runs it,
against the cleaning service at --service or an embedded one over the history store."""
import json
import os
import sys
import threading

from viro import tokens
from viro.cli import explain
from viro.errors import ExitStatus
from viro.history.demo import SAMPLE_REQUEST
from viro.monitoring import model
from viro.service.server import EmbeddedService
from viro.service.settings import Settings
from viro.training import checks, fleet, request as reading, trainer
from viro.training.progress import for_stream, watch

from .common import CommandError, existing_history, number, settings, writable_file


def _read_request(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except OSError as error:
        raise CommandError("cannot read the request %s: %s" % (path, error.strerror))
    except ValueError as error:
        raise CommandError("the request %s is not JSON: %s" % (path, error))


def _run(call, follow):
    """Runs call() on a worker thread while ``follow(thread)`` shows its progress until
    it ends. Returns call()'s result or raises its exception."""
    outcome = {}

    def work():
        try:
            outcome["result"] = call()
        except BaseException as error:  # handed to the waiting thread
            outcome["error"] = error

    worker = threading.Thread(target=work, name="viro-train", daemon=True)
    worker.start()
    follow(worker)
    if "error" in outcome:
        raise outcome["error"]
    return outcome["result"]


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
    info = document.get("Model_info", {})
    names = reading.point_names_or_none(request) or []
    columns = len(info.get("r2", []))
    names = (names + ["point %d" % (k + 1) for k in range(len(names), columns)])[:columns]
    width = max([len("point")] + [len(name) for name in names])
    lines = [
        "trained a %s model of %d points" % (document.get("Model_type", "?"), columns),
        _samples_line(document, outcome.run),
        "  epochs run  %s" % info.get("count"),
        "  time taken  %.1f s" % outcome.seconds,
        "  model       %s" % output,
        "",
        "  %-*s %9s %11s %11s   %s" % (width, "point", "r2", "QCUL_95", "QCUL_99", "range"),
    ]
    for k, name in enumerate(names):
        def item(key):
            values = info.get(key, [])
            return values[k] if k < len(values) else "?"
        lines.append("  %-*s %9s %11s %11s   %s .. %s" % (
            width, name, number(item("r2"), "%.4f"), number(item("QCUL_95_line")),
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
    try:
        return tokens.header(tokens.read_token_file(args.token_file))
    except tokens.TokenFileError as error:
        raise CommandError(str(error))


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


def command_train(args):
    if args.sample == bool(args.request):
        raise CommandError("name training requests, or give --sample")
    paths = [SAMPLE_REQUEST] if args.sample else args.request
    if args.jobs is not None and args.jobs < 1:
        raise CommandError("--jobs takes a number of at least 1, not %d" % args.jobs)
    if len(paths) > 1 or any(os.path.isdir(path) for path in paths) \
            or _names_folder(args.output) or args.scheduler:
        if args.token_file is not None:
            raise CommandError("--token-file trains one request at a time; a fleet asks a "
                               "service without a token (on loopback or through a tunnel)")
        return command_fleet(args, paths)
    path = paths[0]
    request = _read_request(path)
    if args.output:
        output = args.output
    elif args.sample:
        output = "sample_request.model.json"
    else:
        stem = os.path.splitext(path)[0]
        output = stem + ".model.json"


    findings = checks.check(request)
    for warning in findings.warnings:
        print("viro train: warning: %s" % warning, file=sys.stderr)
    if findings.problems:
        for problem in findings.problems:
            print("viro train: %s%s" % ("warning (--force): " if args.force else "", problem),
                  file=sys.stderr)
        if not args.force:
            return ExitStatus.REFUSED
    writable_file(output, "the model")

    seed, seed_problem = reading.seed(request, args.seed)
    if seed_problem:
        raise CommandError(seed_problem)
    if args.verbose:
        print(explain.request_lines(request, path), file=sys.stderr)

    headers = _service_headers(args)
    address, service = _service_address(args)

    before_training = explain.before_training(request, args.force)
    try:
        run = trainer.Run(seed=seed, before_training=before_training, headers=headers)
        try:
            outcome = _run(lambda: trainer.train(request, address, run=run),
                           watch(run, os.path.basename(path)))
        except trainer.TrainingRefused as refusal:
            raise CommandError("not trained: %s%s; --force trains anyway" % (
                refusal, explain.cleaning_counts(service)))
        if args.verbose:
            print(explain.run_lines(outcome.run, request), file=sys.stderr)
        if not outcome.trained:
            print(explain.failure(outcome, request, address, service, args.verbose),
                  file=sys.stderr)
            return ExitStatus.FAILED
    finally:
        if service is not None:
            service.stop()

    try:
        model.write(output, request, outcome)
    except OSError as error:
        raise CommandError("cannot write the model to %s: %s" % (output, error.strerror))
    print(_summary(request, outcome, output))
    return ExitStatus.SUCCESS


def command_fleet(args, paths):
    """Many requests: a model file each in the -o folder, and its fleet.csv."""

    if not args.output:
        raise CommandError("training several requests needs -o DIR, the folder for their "
                           "model files")
    directory = args.output
    try:
        jobs = fleet.plan(paths, directory, args.seed)
        os.makedirs(directory, exist_ok=True)
    except OSError as error:
        raise CommandError("cannot make the folder %s: %s" % (directory, error.strerror))
    workers = args.jobs or fleet.default_jobs(len(jobs))
    address, service = _service_address(args, workers)
    try:
        if args.scheduler:
            pool = fleet.ClusterPool(args.scheduler, address, checks=not args.force)
        else:
            trainer.load(address)
            pool = fleet.LocalPool(workers, address, checks=not args.force)
        ledger = fleet.Ledger(directory, jobs)
        summary = fleet.run(jobs, pool, for_stream(len(jobs)), ledger, force=args.force)
    finally:
        if service is not None:
            service.stop()
    print(fleet.table(summary.results))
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


def add_to(commands, history, cleaning):
    train = commands.add_parser(
        "train", parents=[history, cleaning], help="train a model from a training request",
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
    train.add_argument("-v", "--verbose", action="store_true",
                       help="show the request, the query, the sample counts and the "
                            "epochs (and the traceback of a failure)")
    train.add_argument("--force", action="store_true",
                       help="train even when the checks refuse the request or its cleaned "
                            "samples (too few samples, constant points); with several "
                            "requests, also train again those whose model is already in "
                            "the folder")
    train.set_defaults(run=command_train)
