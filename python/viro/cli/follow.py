"""``viro history follow`` (a plant's OPC UA server into the history store) and
``viro history demo-server`` (a stand-in server replaying the demo)."""
import asyncio

from viro.history import demo, demo_server, follow, nodemap, times

from .common import CommandError, writable_file
from .stopping import SIGNALS, exit_status


def _say(line):
    print(line, flush=True)


def _until_signalled(work):
    """Runs ``work(stop)`` (a coroutine function) in an event loop whose asyncio event
    ``stop`` SIGINT or SIGTERM sets; (its result, the exit status)."""
    caught = []

    async def run():
        stop = asyncio.Event()
        loop = asyncio.get_running_loop()
        for number in SIGNALS:
            loop.add_signal_handler(number, lambda number=number: (caught.append(number),
                                                                   stop.set()))
        try:
            return await work(stop)
        finally:
            for number in SIGNALS:
                loop.remove_signal_handler(number)

    return asyncio.run(run()), exit_status(caught[0] if caught else None)


def command_follow(args):
    url = follow.endpoint(args.url)
    mapping = nodemap.read(args.map, args.encoding)
    follow.quiet_asyncua()
    (written, skipped), status = _until_signalled(
        lambda stop: follow.follow(url, mapping, args.history, args.timezone, stop, _say))
    print("stopped: wrote %d value%s into %s%s" % (
        written, "" if written == 1 else "s", args.history,
        "; skipped %d change%s without a number or with a bad status" % (
            sum(skipped.values()), "" if sum(skipped.values()) == 1 else "s")
        if skipped else ""))
    return status


def command_demo_server(args):
    if not args.speed > 0:
        raise CommandError("--speed must be above 0, not %g" % args.speed)
    try:
        replayed = demo_server.rows(args.start, demo.MONITORING[1])
    except times.TimeTextError as error:
        raise CommandError("--from: %s" % error) from None
    if len(replayed) < 2:
        raise CommandError("--from %s: the demo's monitoring stretch runs %s .. %s"
                           % (args.start, *demo.MONITORING))
    if args.map:
        writable_file(args.map, "the map")
        demo_server.write_map(args.map)
        _say("wrote the map of the demo's nodes to %s" % args.map)
    follow.quiet_asyncua()
    try:
        _, status = _until_signalled(lambda stop: demo_server.serve(
            args.host, args.port, args.speed, replayed, stop, _say))
    except OSError as error:
        raise CommandError("cannot serve at %s:%d: %s" % (args.host, args.port,
                                                          error.strerror or error)) from None
    return status


def add_to(actions, history, words):
    following = actions.add_parser(
        "follow", parents=[history], help="write a plant's OPC UA values into the store",
        description="Subscribes to the nodes of MAP.csv on an OPC UA server and writes "
                    "every data change into the history store with its source timestamp, "
                    "committed at least once a second; reconnects with growing waits when "
                    "the server goes away. Ends after the last commit on Ctrl-C or "
                    "SIGTERM.")
    following.add_argument("url", metavar="opc.tcp://HOST:PORT", help="the server")
    following.add_argument("--map", required=True, metavar="MAP.csv",
                           help="CSV file with the columns point,node (node ids such as "
                                "ns=2;s=P101.FLOW)")
    following.add_argument("--encoding", metavar="ENC",
                           help="the map file's encoding (default: UTF-8, or UTF-16 / "
                                "UTF-8 as a byte-order mark says)")
    following.add_argument("--timezone", metavar="ZONE",
                           help="for a store on the plant's own clock: the plant's IANA "
                                "zone, whose wall-clock times the UTC source timestamps "
                                "become (a new store keeps UTC)")
    following.set_defaults(run=command_follow)
    serving = actions.add_parser(
        "demo-server", help="serve the demo's monitoring stretch over OPC UA",
        description="A stand-in for the demo plant's OPC UA server: replays the demo's "
                    "monitoring stretch fast into the nodes ns=2;s=POINT, with the demo's "
                    "times as source timestamps, then stops.")
    serving.add_argument("--host", default="127.0.0.1",
                         help="address to bind (default: %(default)s)")
    serving.add_argument("--port", type=int, default=4840,
                         help="port (default: %(default)s)")
    serving.add_argument("--speed", type=float, default=3600.0, metavar="N",
                         help="seconds of the demo's time a second (default: %(default)g: "
                              "an hour a second)")
    serving.add_argument("--from", dest="start", default=demo.MONITORING[0], metavar="TIME",
                         help="where the replay starts (default: %(default)s, the "
                              "stretch's start)")
    serving.add_argument("--map", metavar="MAP.csv",
                         help="write the map of the demo's nodes for `viro history follow`")
    serving.set_defaults(run=command_demo_server)
