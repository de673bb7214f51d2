"""Stand-in for the host application's reconstruction module: the network's output for
every row of the scaled samples, as whole-array numpy work."""
import numpy as np


def _sigmoid(z):
    return 1 / (1 + np.exp(-z))


def VIRO_Fit(mdata, v1, v2, w1, w2):
    mapping = _sigmoid(np.dot(mdata, v1))
    demapping = _sigmoid(np.dot(np.dot(mapping, w1), v2))
    return np.asarray(np.dot(demapping, w2))
