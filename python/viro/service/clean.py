"""Cleaning: from the stored history of the points a query reads to the cleaned series,
all in numpy.

1. Grid. Each period gets the instants start, start + step, start + 2 step, ... up to
   and including its end (step: ``SamplingPeriod``); the periods' grids follow one
   another in the order asked. ``BeforeCleanSamNum`` is the number of grid rows.
2. Values on the grid. A point's value at an instant is its stored value at that
   instant, or else the linear interpolation between its last stored value before and
   its first stored value after the instant. It is missing when either neighbour is
   absent or the two are further apart than the gap limit,
   max(gap_periods x step, gap_floor) (10 steps or an hour by default).
3. Missing values. Rows where any point the query reads (every requested point and
   every point the constraint names) is missing are dropped.
4. Dead zone. For each requested point whose ``ClearDeadZone`` is "true": among the
   rows left by step 3, taken in order within each period, every run of at least
   ``DCount`` consecutive rows in which the point's value stays exactly the same is
   dropped (a stuck transmitter). Runs are looked for after step 3, so the rows of a
   missing stretch do not split a run, and before step 5, so the constraint does not
   either; a run does not go on from one period into the next.
5. Constraint. Rows where the constraint is false are dropped.

``AfterCleanSamNum`` is the number of rows kept, ``ClearData`` the kept values of each
requested point, in the order of ``ItemsInfo``.
"""
import dataclasses

import numpy as np

from viro.cleaning.grid import grid_rows, grid_values, stuck_runs

from .query import BadRequest


@dataclasses.dataclass
class Cleaned:
    before: int
    after: int
    series: list        # float arrays, one per requested point
    missing: int = 0    # rows dropped at each step
    stuck: int = 0
    outside: int = 0


def check_cost(query, settings):
    """BadRequest, with the figures, when the query's grid or its constraint's cost
    (grid rows times operations) is beyond the settings' bounds."""
    rows = grid_rows(query.periods, query.period_seconds)
    points = len(query.point_names)
    if rows * points > settings.max_cells:
        raise BadRequest("the query asks for %d grid rows of %d points, more than the "
                         "service's limit of %d values; ask for fewer points, shorter "
                         "periods or a longer SamplingPeriod"
                         % (rows, points, settings.max_cells))
    operations = query.constraint.operations
    if rows * operations > settings.max_condition_cost:
        raise BadRequest("the constraint's %d operations over %d grid rows cost %d, more "
                         "than the service's limit of %d (rows x operations); ask for a "
                         "simpler constraint, shorter periods or a longer SamplingPeriod"
                         % (operations, rows, rows * operations,
                            settings.max_condition_cost))
    return rows


def _go_on():
    pass


def clean(query, fetch, settings, check=_go_on):
    """Cleans the grid of a CleaningQuery. ``fetch(name, first, last)`` gives a point's
    stored (times, values) with first <= time <= last. ``check()`` is called between
    steps and before each of the constraint's operations (it may raise to give up a
    query that takes too long)."""
    step = query.period_seconds
    gap = settings.gap_limit(step)
    names = query.point_names
    rows = check_cost(query, settings)
    grids, columns = grid_values(query.periods, step, names, fetch, gap)
    period_of_row = np.repeat(np.arange(len(grids)), [len(g) for g in grids])

    present = np.ones(rows, dtype=bool)
    for values in columns.values():
        present &= ~np.isnan(values)
    present_rows = np.flatnonzero(present)
    periods = period_of_row[present_rows]
    starts = np.r_[True, periods[1:] != periods[:-1]] if len(periods) else periods.astype(bool)
    stuck = np.zeros(rows, dtype=bool)
    for name in dict.fromkeys(item.name for item in query.items if item.dead_zone):
        check()
        stuck[present_rows] |= stuck_runs(columns[name][present_rows], starts, query.dcount)

    condition = query.constraint.evaluate(
        {name: columns[name] for name in query.constraint.points}, rows, check)
    kept = present & ~stuck
    outside = int((kept & ~condition).sum())
    kept &= condition
    return Cleaned(before=rows, after=int(kept.sum()),
                   series=[columns[item.name][kept] for item in query.items],
                   missing=int(rows - len(present_rows)), stuck=int((present & stuck).sum()),
                   outside=outside)
