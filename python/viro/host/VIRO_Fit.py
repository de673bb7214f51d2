"""Reconstruction of scaled samples by a trained network (example host module)."""
import numpy as np


def _sigmoid(z):
    return 1 / (1 + np.exp(-z))


def VIRO_Fit(mdata, v1, v2, w1, w2):
    """The network's output for every row of ``mdata``: sigmoid(x v1) w1, then
    sigmoid(. v2) w2, without biases, as a plain two-dimensional float array."""
    mapping = _sigmoid(np.dot(mdata, v1))
    demapping = _sigmoid(np.dot(np.dot(mapping, w1), v2))
    return np.asarray(np.dot(demapping, w2), dtype=float)
