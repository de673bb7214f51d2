"""The ``viro`` command: train models from training requests, serve the cleaning
service, and fill the history store.

    viro train REQUEST.json [--service HOST:PORT] [-o OUT]    (or: viro train --sample)
    viro serve [--host H] [--port P]
    viro score MODEL --from TIME --to TIME [--csv FILE] -o OUT.csv [--json]
    viro report MODEL --from TIME --to TIME [--csv FILE] -o DIR
    viro history import CSV [CSV ...]
    viro history demo [--force]
    viro history info
    viro history follow opc.tcp://HOST:PORT --map MAP.csv
    viro history demo-server [--port P] [--speed N]
    viro request new --points A,B,... --from TIME --to TIME [...] -o REQUEST.json
    viro watch MODEL [MODEL ...] [--every S] [--notify URL] [--exec CMD] [--once]

Every subcommand takes ``--history FILE``: by default $VIRO_HISTORY, or else
history.sqlite in the per-user data folder. Each subcommand lives in a module of its
own here, which adds its parser (``add_to``) and runs it, returning an ExitStatus or
raising a ViroError; the exit statuses are in viro.errors. Only the module of the
subcommand a command line names is imported (see viro.cli.chosen).
"""
import argparse
import os
import sys

import numpy  # noqa: F401  (its BLAS loaded, for threadpool_limits to find)
from threadpoolctl import threadpool_limits

from viro.errors import ExitStatus, ViroError

from .chosen import add_parsers
from .common import history_option

# name: the module that adds its parser; in the order `viro --help` lists them
COMMANDS = {"train": "viro.cli.train", "serve": "viro.cli.serve", "score": "viro.cli.score",
            "report": "viro.cli.report", "history": "viro.cli.history",
            "request": "viro.cli.request", "watch": "viro.cli.watch"}


def parser(argv=()):
    """The parser of ``viro``, with the parsers of the subcommand ``argv`` names (all of
    them when it names none)."""
    history = history_option()
    top = argparse.ArgumentParser(prog="viro", description=(
        "Trains VIRO sensor-validation models from training requests, and serves the "
        "cleaning service over a plant history store."))
    commands = top.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True
    add_parsers(commands, COMMANDS, list(argv), history)
    return top


def main(argv=None):
    """Runs ``viro ARGV`` (default: sys.argv[1:]) and returns its exit status; argparse's
    usage errors and --help end it with SystemExit, as they do any command."""
    argv = sys.argv[1:] if argv is None else list(argv)
    args = parser(argv).parse_args(argv)
    try:
        # numpy's products here are narrow (rows x tens of points), and OpenBLAS shares
        # each among all its threads: on a busy machine waiting for them took twenty
        # times the product (one pass of a network over 16,384 rows: 38 ms at load 15,
        # 1.7 ms on one thread)
        with threadpool_limits(limits=1, user_api="blas"):
            status = args.run(args)
        sys.stdout.flush()  # a closed pipe shows here, not at exit
        return int(status)
    except BrokenPipeError:
        # the reader (`| head`) has gone: end quietly, as a pipeline expects
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
        return int(ExitStatus.CLOSED_PIPE)
    except ViroError as error:
        print("viro %s: %s" % (args.command, error), file=sys.stderr)
        return int(error.status)
    except KeyboardInterrupt:
        print("viro %s: interrupted" % args.command, file=sys.stderr)
        return int(ExitStatus.INTERRUPTED)
