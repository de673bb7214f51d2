"""``viro watch``: models watching the history store as new values arrive. Each cycle
scores the rows that became final since the last, prints one line per episode opened
or closed, and delivers the events to --notify URLs and an --exec command, retrying
what fails. Ctrl-C or SIGTERM ends it once the write at hand is done."""
import contextlib
import sqlite3
import time

from viro import addresses
from viro.errors import ExitStatus
from viro.history import times
from viro.history.store import HistoryStore, StoreError, StoreUnavailable
from viro.monitoring.model import load_model
from viro.monitoring.watch import lease, outbox
from viro.monitoring.watch.cycle import Watcher, model_name
from viro.monitoring.watch.delivery import Exec, Notify
from viro.monitoring.watch.live import LiveApp, LiveServer, LiveState

from .common import CommandError, existing_history
from .listening import listener_token
from .score import command_clock
from .stopping import Guard, Stopped, exit_status

WAKE = 1.0  # seconds between looks at the outbox while waiting for the next cycle


def watch_clock(path, zone_name):
    """The Clock --start is read in and event lines are shown in (--timezone)."""
    with HistoryStore(path, readonly=True) as store:
        return command_clock(store, zone_name)


def loaded(paths):
    models = {}
    for path in paths:
        name = model_name(path)
        if name in models:
            raise CommandError("two models named %s: a watcher tells models by their "
                               "file's name" % name)
        try:
            models[name] = load_model(path)
        except OSError as error:
            raise CommandError("cannot read the model %s: %s" % (path, error.strerror))
    return models


def http_address(text, token_file):
    """(host, port, token or None) of --http, None without it; off loopback only with
    a token."""
    if text is None:
        if token_file is not None:
            raise CommandError("--token-file is the token of --http: give --http HOST:PORT "
                               "too")
        return None
    host, port = addresses.host_port(text, "--http")
    return host, port, listener_token(host, token_file, "--http %s" % text)


@contextlib.contextmanager
def served(watcher, models, every, host, port, token):
    """The live page of ``watcher`` at host:port while the block runs."""
    live = LiveState(watcher.store.path, watcher.store, models, every)
    try:
        server = LiveServer(LiveApp(live, token), host, port)
    except OSError as error:
        live.close()
        raise CommandError("cannot serve the live page on %s:%d: %s"
                           % (host, port, error.strerror or error))
    shown = "[%s]" % host if ":" in host else host
    watcher.say("viro watch: the live page is at http://%s:%d/%s" % (
        shown, server.port, "" if token is None else " (open it as /#token=TOKEN)"),
        watcher.err)
    try:
        yield server
    finally:
        server.stop()
        live.close()


def command_watch(args):
    for option, value, least in (("--every", args.every, 0.001),
                                 ("--persistence", args.persistence, 1),
                                 ("--close-after", args.close_after, 1),
                                 ("--retry-first", args.retry_first, 0.001)):
        if value < least:
            raise CommandError("%s must be at least %g, not %g" % (option, least, value))
    listen = http_address(args.http, args.token_file)
    existing_history(args.history)
    targets = [Notify(url) for url in args.notify] + (
        [Exec(args.exec)] if args.exec is not None else [])  # an empty one is refused
    models = loaded(args.model)
    times_shown = watch_clock(args.history, args.timezone)
    start = times_shown.seconds(args.start, "--start") if args.start else None
    guard = Guard()
    with contextlib.ExitStack() as held:
        for name in models:
            held.enter_context(lease.take(args.history, name))
        try:
            watcher = Watcher(args.history, models, start=start,
                              persistence=args.persistence, close_after=args.close_after,
                              targets=targets, first_wait=args.retry_first, guarded=guard,
                              shown=lambda text: times_shown.stamp(times.parse(text)))
        except (StoreError, sqlite3.Error) as error:
            raise CommandError("cannot keep the watch's state in %s: %s"
                               % (args.history, error))
        held.callback(watcher.close)
        if args.timezone:
            watcher.say("viro watch: times shown in %s (events keep the store's UTC)"
                        % times_shown.label, watcher.err)
        if listen is not None:
            held.enter_context(served(watcher, models, args.every, *listen))
        for target, count in outbox.left_for_others(watcher.connection,
                                                    list(watcher.targets)).items():
            watcher.say("viro watch: %d event%s wait%s for %s, which is not given now"
                        % (count, "" if count == 1 else "s", "s" if count == 1 else "",
                           target), watcher.err)
        if not args.once:  # a watcher is quiet until an episode opens: say it is at work
            watcher.say("viro watch: watching %s in %s, a cycle every %g s; Ctrl-C ends it"
                        % (", ".join(models), args.history, args.every), watcher.err)
        with guard.installed():
            try:
                return run(watcher, args.every, args.once)
            except Stopped as stopped:
                watcher.say("viro watch: stopped", watcher.err)
                return exit_status(stopped.number)


def run(watcher, every, once):
    while True:
        began = time.monotonic()
        cycled = attempt(watcher, watcher.cycle, "the cycle")
        attempt(watcher, watcher.deliver, "the delivery")
        if once:
            return ExitStatus.SUCCESS if cycled else ExitStatus.FAILED
        while time.monotonic() < began + every:
            time.sleep(max(0.0, min(WAKE, began + every - time.monotonic())))
            attempt(watcher, watcher.deliver, "the delivery")


def attempt(watcher, work, what):
    """Runs ``work``; a store that cannot be read or written just now (an import holding
    it past the wait) is one line, and the next cycle tries again. Whether it ran."""
    try:
        work()
        return True
    except (sqlite3.OperationalError, StoreUnavailable) as error:
        watcher.say("viro watch: %s could not read or write the store (%s); the next "
                    "cycle tries again" % (what, error), watcher.err)
        return False


def add_to(commands, history, words):
    watch = commands.add_parser(
        "watch", parents=[history], help="score new data as it arrives and tell of episodes",
        description="Each cycle scores, for every model, the rows of its grid that became "
                    "complete in the history store since the last cycle, exactly as `viro "
                    "score` would; keeps the sensor and process episodes they open and "
                    "close, prints one line per event and delivers the events to --notify "
                    "URLs (POST, JSON) and an --exec command (the event on its standard "
                    "input), retrying failures. Its state is kept in the store: a watcher "
                    "started again resumes where it stopped.")
    watch.add_argument("model", nargs="+", metavar="MODEL",
                       help="model files written by `viro train`")
    watch.add_argument("--every", type=float, default=60.0, metavar="SECONDS",
                       help="seconds between cycles (default: %(default)g)")
    watch.add_argument("--start", metavar='"YYYY-MM-DD HH:MM:SS"',
                       help="the first row of a model watched for the first time "
                            "(default: after the data stored now); a model with state "
                            "resumes from it")
    watch.add_argument("--timezone", metavar="ZONE",
                       help="read --start and show the event lines' times on this zone's "
                            "clock (a store in UTC); the events delivered keep the "
                            "store's times")
    watch.add_argument("--notify", action="append", default=[], metavar="URL",
                       help="POST each event to URL (repeatable)")
    watch.add_argument("--exec", metavar="CMD",
                       help="run CMD (split into words as a shell would, run without "
                            "one) with each event on its standard input")
    watch.add_argument("--persistence", type=int, default=3, metavar="K",
                       help="rows a warn or alarm must hold before it counts, as for "
                            "`viro score` (default: %(default)d)")
    watch.add_argument("--close-after", type=int, default=3, metavar="K",
                       help="scored rows without its finding that close an episode "
                            "(default: %(default)d)")
    watch.add_argument("--retry-first", type=float, default=outbox.FIRST_WAIT,
                       metavar="SECONDS",
                       help="wait before the first retry of a failed delivery, doubled "
                            "at each failure up to %g s (default: %%(default)g)"
                            % outbox.LONGEST_WAIT)
    watch.add_argument("--once", action="store_true",
                       help="one cycle, deliver what can be delivered, and exit (cron)")
    watch.add_argument("--http", metavar="HOST:PORT",
                       help="serve the live page (/), /api/state, /metrics and "
                            "acknowledgements at HOST:PORT; any but a loopback address "
                            "needs --token-file")
    watch.add_argument("--token-file", metavar="FILE",
                       help="a file only its owner may read (chmod 600) holding the token "
                            "every request to --http must carry (Authorization: Bearer "
                            "TOKEN); the page takes it once as /#token=TOKEN")
    watch.set_defaults(run=command_watch)
