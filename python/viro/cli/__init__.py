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
raising a ViroError; the exit statuses are in viro.errors.
"""
import argparse
import os
import sys

from viro.cli import (
    history as history_commands,
    report as report_command,
    request as request_commands,
    score as score_command,
    serve as serve_command,
    train as train_command,
    watch as watch_command,
)
from viro.errors import ExitStatus, ViroError

from .common import cleaning_options, history_option


def parser():
    history = history_option()
    cleaning = cleaning_options()
    top = argparse.ArgumentParser(prog="viro", description=(
        "Trains VIRO sensor-validation models from training requests, and serves the "
        "cleaning service over a plant history store."))
    commands = top.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True
    train_command.add_to(commands, history, cleaning)
    serve_command.add_to(commands, history, cleaning)
    score_command.add_to(commands, history)
    report_command.add_to(commands, history)
    history_commands.add_to(commands, history)
    request_commands.add_to(commands, history)
    watch_command.add_to(commands, history)
    return top


def main(argv=None):
    """Runs ``viro ARGV`` (default: sys.argv[1:]) and returns its exit status; argparse's
    usage errors and --help end it with SystemExit, as they do any command."""
    args = parser().parse_args(argv)
    try:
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
