"""``viro serve``: the cleaning service over the history store, in the foreground."""
import logging
import sys

from viro.errors import ExitStatus
from viro.service import server
from viro.service.settings import Settings

from .common import CommandError, cleaning_options, existing_history, settings
from .listening import listener_token


def command_serve(args):
    history = existing_history(args.history)
    if not 1 <= args.port <= 65535:
        raise CommandError("--port %d is not a port: give 1 to 65535" % args.port)
    for option, value in (("--threads", args.threads), ("--processes", args.processes),
                          ("--idle-timeout", args.idle_timeout),
                          ("--connection-limit", args.connection_limit)):
        if value < 1:
            raise CommandError("%s must be at least 1, not %d" % (option, value))
    token = listener_token(args.host, args.token_file, "--host %s" % args.host,
                           " (see docs/exposed-service.md)")
    logging.basicConfig(level=logging.INFO, stream=sys.stderr, format=server.LOG_FORMAT)
    try:
        server.serve(history, settings(args, host=args.host, port=args.port,
                                        threads=args.threads, channel_timeout=args.idle_timeout,
                                        connection_limit=args.connection_limit, token=token),
                     processes=args.processes)
    except KeyboardInterrupt:
        pass
    except OSError as error:
        raise CommandError("cannot serve on %s:%d: %s" % (args.host, args.port,
                                                          error.strerror or error))
    return ExitStatus.SUCCESS


def add_to(commands, history, words):
    serve = commands.add_parser(
        "serve", parents=[history, cleaning_options()], help="serve the cleaning service",
        description="Serves the cleaning service over the history store with waitress "
                    "until interrupted. It listens on loopback only unless given a token "
                    "file, whose token every request must then carry (Authorization: "
                    "Bearer TOKEN).")
    serve.add_argument("--host", default=Settings.host,
                       help="address to listen on (default: %(default)s); any but a "
                            "loopback address needs --token-file")
    serve.add_argument("--token-file", metavar="FILE",
                       help="a file only its owner may read (chmod 600) holding the token "
                            "every request must carry")
    serve.add_argument("--port", type=int, default=Settings.port,
                       help="port to listen on (default: %(default)d)")
    serve.add_argument("--threads", type=int, default=Settings.threads,
                       help="worker threads (default: %(default)d)")
    serve.add_argument("--processes", type=int, default=1, metavar="N",
                       help="service processes sharing the port, each with its threads: "
                            "answers computed at once grow with N (default: %(default)d)")
    serve.add_argument("--idle-timeout", type=int, default=Settings.channel_timeout,
                       metavar="SECONDS",
                       help="close a connection idle (or halfway through its request) this "
                            "long (default: %(default)d)")
    serve.add_argument("--connection-limit", type=int, default=Settings.connection_limit,
                       metavar="N", help="most connections open at once; others wait to be "
                                         "accepted (default: %(default)d)")
    serve.set_defaults(run=command_serve)
