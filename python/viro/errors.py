"""The exit statuses of the ``viro`` command, and the exception every fault a command
reports in one line derives from.

Each subpackage's own exceptions (a bad CSV file, a model file that is not one, a
refused request ...) derive from ``ViroError`` with the status they end a command with;
``viro.cli.main`` prints the text as ``viro COMMAND: TEXT`` on stderr and exits with the
status. Nothing is written when a command ends with REFUSED."""
import enum


class ExitStatus(enum.IntEnum):
    SUCCESS = 0
    # The command ran and its work failed: a training that failed, a fleet in which
    # any training failed.
    FAILED = 1
    # The command refused before doing its work: bad arguments (argparse's usage
    # errors are 2 too), a bad input file, a refused request or sample check, a
    # missing store, an output that cannot be written.
    REFUSED = 2
    # A scoring found what it was asked to fail on (`viro score --fail-on`).
    FOUND = 3
    # 128 + the signal's number, as a shell shows a process the signal ended.
    INTERRUPTED = 130  # Ctrl-C (SIGINT)
    CLOSED_PIPE = 141  # the reader of stdout went away (SIGPIPE)


class ViroError(Exception):
    """A fault told in one line, its text, that ends a command with ``status``."""

    status = ExitStatus.REFUSED
