"""A model file's ``validation`` member, as scoring reads it: per point the
out-of-fold ``r2``, the residual and fault-estimate limits, the bottleneck check, the
``redundancy``, the ambiguity ``groups`` and the pairs a model can tell apart. How each
is worked out from the fold models at training is told in viro.training.validation.

The member in the file::

    {"folds": 5, "rows": 1931, "r2": [...],
     "residual_95": [...], "residual_99": [...], "fault_95": [...], "fault_99": [...],
     "bottleneck": {"mean": [...], "covariance": [[...]], "t2_limit": 21.3},
     "redundancy": [...], "conditioning": [...], "left_99": [[...]],
     "groups": [["A", "B"]]}

(``redundancy`` is absent from files written before it was added, ``conditioning``
and ``left_99`` from those written before them, ``pairs`` from those written before
pairs, ``onset`` from those written before the onset rule, :mod:`viro.monitoring.onset`;
a file without ``conditioning`` judges every fault estimate alone, as before, and one
without ``left_99`` judges a large fault's replacement by ``residual_99`` alone.)
"""
import numpy as np

from viro.monitoring import onset, pairs


class Validation:
    """The ``validation`` member of a model file, read: numpy arrays per point."""

    def __init__(self, member, names):
        self.member = member
        self.folds = int(member["folds"])
        self.r2 = np.asarray(member["r2"], dtype=float)
        self.residual_95 = np.asarray(member["residual_95"], dtype=float)
        self.residual_99 = np.asarray(member["residual_99"], dtype=float)
        self.fault_95 = np.asarray(member["fault_95"], dtype=float)
        self.fault_99 = np.asarray(member["fault_99"], dtype=float)
        bottleneck = member["bottleneck"]
        self.bottleneck_mean = np.asarray(bottleneck["mean"], dtype=float)
        self.bottleneck_covariance = np.atleast_2d(np.asarray(bottleneck["covariance"],
                                                              dtype=float))
        self.t2_limit = float(bottleneck["t2_limit"])
        self.bottleneck_inverse = np.linalg.pinv(self.bottleneck_covariance)
        self.redundancy = None
        if "redundancy" in member:
            self.redundancy = np.asarray(member["redundancy"], dtype=float)
        self.conditioning = None
        if "conditioning" in member:
            self.conditioning = np.asarray(member["conditioning"], dtype=float)
        self.left_99 = None
        if "left_99" in member:
            self.left_99 = np.atleast_2d(np.asarray(member["left_99"], dtype=float))
        index = {name: k for k, name in enumerate(names)}
        self.groups = [[index[name] for name in group] for group in member["groups"]]
        self.pairs = pairs.read(member.get("pairs"), index, self.groups)
        self.onset = onset.read(member.get("onset"), len(names))
