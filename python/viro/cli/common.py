"""What every subcommand of the viro command shares: the one-line command error, the
history store's default place, the check of an output before any work, the cleaning
settings and number formatting."""
import argparse
import os
import tempfile

import platformdirs

from viro.cleaning.settings import GridSettings
from viro.errors import ViroError
from viro.service.settings import Settings


class CommandError(ViroError):
    """A fault of the command's arguments or set-up, told in one line; ends the command
    with ExitStatus.REFUSED."""


def default_history():
    """$VIRO_HISTORY, or else history.sqlite in the per-user data folder."""
    chosen = os.environ.get("VIRO_HISTORY")
    if chosen:
        return chosen
    return os.path.join(platformdirs.user_data_dir("viro", appauthor=False), "history.sqlite")


def existing_history(path):
    if not os.path.isfile(path):
        raise CommandError("no history store at %s; make one with `viro history demo` or "
                           "`viro history import CSV` (or name one with --history)" % path)
    return path


def settings(args, **extra):
    """The service's settings from the cleaning options; a bound below its least is a
    CommandError."""
    for option, value, least in (("--max-cells", args.max_cells, 1),
                                 ("--max-condition-cost", args.max_condition_cost, 1),
                                 ("--time-limit", args.time_limit, 0.001)):
        if not value >= least:
            raise CommandError("%s must be at least %g, not %g" % (option, least, value))
    return Settings(gap_periods=args.gap_periods, gap_floor=args.gap_floor,
                    max_cells=args.max_cells, max_condition_cost=args.max_condition_cost,
                    time_limit=args.time_limit, **extra)


def can_write_in(folder):
    """Whether a file can be made in ``folder`` (tried, not guessed from the mode bits,
    which root ignores)."""
    try:
        with tempfile.TemporaryFile(dir=folder):
            return True
    except OSError:
        return False


def writable_file(path, what):
    """Refuses, before any work, a file ``path`` that cannot be written: one that is a
    folder, or whose folder is missing or not writable. ``what`` names its content."""
    if os.path.isdir(path):
        raise CommandError("cannot write %s to %s: it is a folder" % (what, path))
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise CommandError("cannot write %s to %s: no folder %s" % (what, path, folder))
    if not can_write_in(folder):
        raise CommandError("cannot write %s to %s: the folder %s is not writable"
                           % (what, path, folder))


def writable_folder(path, what):
    """Refuses, before any work, a folder ``path`` (made when missing) that cannot be
    written into: one that is a file, or whose nearest existing folder is not
    writable."""
    folder = os.path.abspath(path)
    if os.path.exists(folder) and not os.path.isdir(folder):
        raise CommandError("cannot write %s to %s: it is not a folder" % (what, path))
    existing = folder
    while not os.path.exists(existing):
        existing = os.path.dirname(existing)
    if not os.path.isdir(existing):
        raise CommandError("cannot write %s to %s: %s is not a folder" % (what, path, existing))
    if not can_write_in(existing):
        raise CommandError("cannot write %s to %s: the folder %s is not writable"
                           % (what, path, existing))


def number(value, form="%.6g"):
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return form % value
    return str(value)


def history_option():
    """The --history option every subcommand takes."""
    parent = argparse.ArgumentParser(add_help=False)
    parent.add_argument("--history", metavar="FILE", default=default_history(),
                        help="the history store (default: %(default)s)")
    return parent


def cleaning_options():
    """The embedded service's cleaning settings (viro train, viro serve)."""
    parent = argparse.ArgumentParser(add_help=False)
    group = parent.add_argument_group("cleaning settings")
    group.add_argument("--gap-periods", type=float, default=GridSettings.gap_periods,
                       metavar="K",
                       help="gap limit in grid steps (default: %(default)g)")
    group.add_argument("--gap-floor", type=float, default=GridSettings.gap_floor,
                       metavar="SECONDS",
                       help="smallest gap limit in seconds (default: %(default)g); the gap "
                            "limit is max(K x SamplingPeriod, SECONDS)")
    group.add_argument("--max-cells", type=int, default=GridSettings.max_cells, metavar="N",
                       help="most grid values (rows x points) one query may ask for "
                            "(default: %(default)d)")
    group.add_argument("--max-condition-cost", type=int, metavar="N",
                       default=Settings.max_condition_cost,
                       help="most grid rows x constraint operations one query may ask for "
                            "(default: %(default)d)")
    group.add_argument("--time-limit", type=float, metavar="SECONDS",
                       default=Settings.time_limit,
                       help="longest one query may take before it is answered 503 "
                            "(default: %(default)g)")
    return parent
