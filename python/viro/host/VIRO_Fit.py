"""Reconstruction of scaled samples by a trained network (example host module)."""
import numpy as np


def _sigmoid_in_place(z):
    """1 / (1 + exp(-z)), computed in the array itself."""
    np.negative(z, out=z)
    np.exp(z, out=z)
    z += 1
    np.reciprocal(z, out=z)
    return z


def VIRO_Fit(mdata, v1, v2, w1, w2):
    """The network's output for every row of ``mdata``: sigmoid(x v1) w1, then
    sigmoid(. v2) w2, without biases, as a plain two-dimensional float array."""
    mapping = _sigmoid_in_place(np.asarray(np.dot(mdata, v1), dtype=float))
    demapping = _sigmoid_in_place(np.asarray(np.dot(np.dot(mapping, w1), v2), dtype=float))
    return np.asarray(np.dot(demapping, w2), dtype=float)
