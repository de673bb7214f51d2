"""Training a fleet of requests: many training requests in one go, on threads of this
process or on a Dask cluster, with one model file per request in an output folder and a
ledger ``fleet.csv`` of what became of each. A single request is a fleet of one.

- Every training goes through :func:`viro.training.trainer.train` with a run of its own,
  so a model is byte for byte the one that request gives trained alone with the same
  seed, whatever trains beside it (the training facts, seconds and time stamps, aside).
- Model files are written in the process that leads the fleet, atomically; an
  interruption never leaves half a file.
- A model already in the folder for the same request content and seed is kept and the
  request skipped, unless forced.
- Ctrl-C stops the trainings, keeps the finished model files and writes the ledger.

``jobs``: the requests read and checked, their order; ``ledger``: the rows and
``fleet.csv``; ``model_files``: kept and written models; ``pools``: where trainings run;
``run``: the fleet's run.
"""
from .jobs import (
    MODEL_SUFFIX,
    FleetError,
    Job,
    by_work,
    default_jobs,
    expected_work,
    plan,
    read_job,
)
from .ledger import COLUMNS, LEDGER, Finished, Ledger, Result, print_table, table
from .pools import (
    PROGRESS_TOPIC,
    ClusterPool,
    LocalPool,
    TrainingStopped,
    cluster_training,
    train_request,
)
from .run import Summary, run

__all__ = ["MODEL_SUFFIX", "FleetError", "Job", "by_work", "default_jobs", "expected_work",
           "plan", "read_job", "COLUMNS", "LEDGER", "Finished", "Ledger", "Result", "print_table",
           "table", "PROGRESS_TOPIC", "ClusterPool", "LocalPool", "TrainingStopped",
           "cluster_training", "train_request", "Summary", "run"]
