"""The grid of instants a query or a model reads, and stored values on it, all in numpy.

A period's grid is the instants start, start + step, start + 2 step, ... up to and
including its end; periods' grids follow one another in the order given. A point's value
at an instant is its stored value at that instant, or else the linear interpolation
between its last stored value before and its first stored value after the instant; it is
missing (NaN) when either neighbour is absent or the two are further apart than the gap
limit. Runs of equal values (a stuck transmitter) are found here too.
"""
import math

import numpy as np


def grid(start, end, step):
    """Instants (seconds) from start to end inclusive, every step seconds."""
    rows = int(math.floor((end - start) / step + 1e-9)) + 1
    return start + np.arange(rows, dtype=np.float64) * step


def grid_rows(periods, step):
    return sum(int(math.floor((end - start) / step + 1e-9)) + 1 for start, end in periods)


def interpolate(times, values, instants, gap):
    """Values at the instants from stored (times, values) in ascending time order, NaN
    where there is no stored neighbour on one side or the neighbours are more than
    ``gap`` seconds apart; a stored value at the very instant is taken as it is."""
    result = np.full(len(instants), np.nan)
    count = len(times)
    if count == 0:
        return result
    times = np.asarray(times, dtype=np.float64)
    after = np.searchsorted(times, instants, side="left")      # first time >= instant
    right = np.minimum(after, count - 1)
    exact = times[right] == instants    # (past the last time, times[right] < instant)
    if exact.all():  # the grid on stored times: nothing to interpolate
        return np.asarray(values, dtype=np.float64)[right]
    left = np.maximum(after - 1, 0)
    inner = (after > 0) & (after < count) & ~exact
    inner &= (times[right] - times[left]) <= gap
    result[exact] = values[right[exact]]
    l, r = left[inner], right[inner]
    fraction = (instants[inner] - times[l]) / (times[r] - times[l])
    # v0 + (v1 - v0) * f keeps a constant stretch exactly constant; neighbours so far
    # apart that their difference overflows are weighted instead
    v0, v1 = values[l], values[r]
    with np.errstate(over="ignore", invalid="ignore"):
        between = v0 + (v1 - v0) * fraction
        wide = ~np.isfinite(v1 - v0) & np.isfinite(v0) & np.isfinite(v1)
        between[wide] = v0[wide] * (1 - fraction[wide]) + v1[wide] * fraction[wide]
    result[inner] = between
    return result


def stuck_runs(values, starts, dcount):
    """Marks every row of a run of at least ``dcount`` consecutive equal values; a run
    also ends where ``starts`` is true (the first row of a new period)."""
    rows = len(values)
    if rows == 0:
        return np.zeros(0, dtype=bool)
    new_run = np.empty(rows, dtype=bool)
    new_run[0] = True
    new_run[1:] = (values[1:] != values[:-1]) | starts[1:]
    run = np.cumsum(new_run) - 1
    return np.bincount(run)[run] >= dcount


def grid_values(periods, step, names, fetch, gap):
    """The grid of the periods (one array of instants per period) and every named
    point's values on it, periods one after another, as steps 1 and 2 give them (NaN
    where a value is missing); nothing is removed. ``fetch`` as for ``clean``."""
    grids = [grid(start, end, step) for start, end in periods]

    def column(name):
        return np.concatenate([interpolate(*fetch(name, start - gap, end + gap), instants, gap)
                               for (start, end), instants in zip(periods, grids)])

    return grids, {name: column(name) for name in names}
