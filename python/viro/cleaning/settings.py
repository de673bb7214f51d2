"""How values are put on a grid: the gap limit and the largest grid one read may ask for.
These defaults are the ones every command and the service start from."""
import dataclasses


@dataclasses.dataclass(frozen=True)
class GridSettings:
    # A grid instant between two stored values further apart than
    # max(gap_periods * SamplingPeriod, gap_floor) seconds gets no value.
    gap_periods: float = 10.0
    gap_floor: float = 3600.0
    # Largest grid (rows times points read) one query may ask for.
    max_cells: int = 20_000_000

    def gap_limit(self, period_seconds):
        return max(self.gap_periods * period_seconds, self.gap_floor)
