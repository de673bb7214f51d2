"""Synthetic correlated plant data for the benchmarks that score a year of rows."""
import numpy as np


def synthetic(rows, mix, rng):
    """Correlated plant-like data: three slow factors mixed (``mix``: 3 x points) into
    each point, partly through a square, plus noise."""
    t = np.arange(rows)
    factors = np.column_stack([
        0.6 + 0.3 * np.sin(2 * np.pi * t / 288) + 0.05 * np.cumsum(rng.normal(size=rows)) /
        np.sqrt(rows),
        np.sin(2 * np.pi * t / (288 * 7) + 1.0),
        0.5 + 0.4 * np.sin(2 * np.pi * t / 1000.0 + 2.0)])
    X = factors @ mix + 0.3 * (factors[:, :1] ** 2) * mix[0]
    return X + rng.normal(scale=0.01, size=X.shape) * X.std(axis=0)
