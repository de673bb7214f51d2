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
    group.add_argument("--max-condition-cost", type=int, metavar="N",
                       default=Settings.max_condition_cost,
                       help="most grid rows x constraint operations one query may ask for "
                            "(default: %(default)d)")
    group.add_argument("--time-limit", type=float, metavar="SECONDS",
                       default=Settings.time_limit,
                       help="longest one query may take before it is answered 503 "
                            "(default: %(default)g)")
    return parent
