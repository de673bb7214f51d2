"""Small model files made by hand (no training): a network of constant weights over
named points, for tests of reading, scoring and reporting."""
import json
import os


def network(width, hidden=3, bottleneck=1):
    """A final document's Model_info of ``width`` points."""
    return {"QCUL_95_line": [1.0] * width, "QCUL_99_line": [2.0] * width,
            "Train_X_min": [0.0] * width, "Train_X_max": [10.0] * width,
            "maxdata": [10.0] * width, "mindata": [0.0] * width,
            "v1": [[0.1] * hidden] * width, "w1": [[0.2] * bottleneck] * hidden,
            "v2": [[0.3] * hidden] * bottleneck, "w2": [[0.4] * width] * hidden}


def contents(points=("A", "B"), period=60.0, condition="1==1"):
    """A model file's object of ``points``, ``period`` seconds apart."""
    return {"format": "viro-model", "version": 1, "points": list(points),
            "request": {"conditon": condition}, "seed": 0,
            "sampling_period_seconds": period, "package": "test",
            "training_curve": {"epochs": [0, 1], "spe": [0.5, 0.4]},
            "document": json.dumps({"Model_info": network(len(points))}),
            "trained": {"at": "2026-12-24T00:00:00Z", "seconds": 1.0}}


def write(folder, found, name="model.json"):
    """Writes ``found`` (an object, or the file's text) to ``folder``/``name``."""
    path = os.path.join(str(folder), name)
    with open(path, "w") as handle:
        handle.write(found if isinstance(found, str) else json.dumps(found))
    return path
