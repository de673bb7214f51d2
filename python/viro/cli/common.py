"""What every subcommand of the viro command shares: the one-line command error, the
history store's default place, the cleaning settings and number formatting."""
import argparse
import os

import platformdirs

from viro.service.settings import Settings


class CommandError(Exception):
    """A fault the command reports in one line and exits with status 2."""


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

    return Settings(gap_periods=args.gap_periods, gap_floor=args.gap_floor,
                    max_cells=args.max_cells, **extra)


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
    group.add_argument("--gap-periods", type=float, default=10.0, metavar="K",
                       help="gap limit in grid steps (default: %(default)g)")
    group.add_argument("--gap-floor", type=float, default=3600.0, metavar="SECONDS",
                       help="smallest gap limit in seconds (default: %(default)g); the gap "
                            "limit is max(K x SamplingPeriod, SECONDS)")
    group.add_argument("--max-cells", type=int, default=20_000_000, metavar="N",
                       help="most grid values (rows x points) one query may ask for "
                            "(default: %(default)d)")
    return parent
