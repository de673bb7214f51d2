"""Fold models trained beside the main training, for alarm limits from data a model did
not train on.

Once the main run's samples are known (the matrix ``clearmain`` hands to ``VIRO``),
they are split into ``folds`` contiguous blocks of rows, and for each block a fold
model is trained by the module's own ``VIRO`` on the other blocks, with the main
training's layer, epoch limit and seed, each on a thread of its own while the main
training runs (the kernel runs without the interpreter's lock). Contiguous blocks,
not shuffled rows: neighbouring rows of a plant are nearly alike, and a fold must be
judged on days it has not seen.
"""
import threading

import numpy as np

from viro import request as reading
from viro.errors import ExitStatus, ViroError
from viro.monitoring import model
from viro.training import trainer, validation

FOLDS = 5
MIN_R2 = 0.5  # a point under this validation r2 is told: its faults will rarely alarm
# a point whose redundancy is under this is told: a fault on it moves its own residual
# by less than a tenth of the fault
MIN_REDUNDANCY = 0.1


def blocks(rows, folds):
    """(first, stop) rows of ``folds`` contiguous blocks covering ``rows`` rows, their
    sizes apart by at most one."""
    edges = np.linspace(0, rows, folds + 1).round().astype(int)
    return [(int(a), int(b)) for a, b in zip(edges[:-1], edges[1:])]


def weak_points(member, names, min_r2=MIN_R2):
    """One line for each point of a ``validation`` member (None: no lines) whose
    validation r2 is under ``min_r2``, or, of the others, whose redundancy is under
    MIN_REDUNDANCY (a member without it: r2 alone)."""
    if member is None:
        return []
    redundancy = member.get("redundancy", [1.0] * len(names))
    lines = []
    for name, value, share in zip(names, member["r2"], redundancy):
        if not value >= min_r2:
            lines.append("%s: validation r2 %.3f is under %g; the other points explain it "
                         "poorly, so its faults will rarely alarm" % (name, value, min_r2))
        elif not share >= MIN_REDUNDANCY:
            lines.append("%s: the network passes it almost straight through (a fault on it "
                         "moves its own residual by %.3f of the fault, under %g) although "
                         "its validation r2 is %.3f; the other points barely carry it, so "
                         "only large faults of it will alarm"
                         % (name, share, MIN_REDUNDANCY, value))
    return lines


class FoldError(ViroError):
    """Fold models that failed or are not usable; the text says which and why."""

    status = ExitStatus.FAILED


class Beside:
    """The fold trainings of one main training, started by its ``before_training``
    step: call an instance as that step (``check``, the step it replaces, runs first
    and may refuse), then :meth:`join` for the fold outcomes. Given the main
    training's ``run``, the fold runs are its companions: stopping it stops them, also
    once its own training is done and it waits for theirs."""

    def __init__(self, folds, seed, check=None, run=None):
        if folds < 2:
            raise ValueError("fold models need at least 2 folds, not %d" % folds)
        self.folds = folds
        self.seed = seed
        self.check = check
        self.run = run
        self.samples = None
        self.blocks = []
        self._threads = []
        self._runs = []
        self._outcomes = {}
        self._errors = {}

    def __call__(self, samples, layer, epochs):
        if self.check is not None:
            self.check(samples, layer, epochs)
        self.samples = np.array(samples, dtype=float)
        self.blocks = blocks(len(self.samples), self.folds)
        for index, (first, stop) in enumerate(self.blocks):
            rest = np.delete(self.samples, np.s_[first:stop], axis=0)
            run = trainer.Run(seed=self.seed)
            thread = threading.Thread(target=self._train, args=(index, rest, layer, epochs, run),
                                      name="viro-fold-%d" % (index + 1), daemon=True)
            self._runs.append(run)
            if self.run is not None:
                self.run.companions.append(run)
            self._threads.append(thread)
            thread.start()

    def _train(self, index, rest, layer, epochs, run):
        try:
            self._outcomes[index] = trainer.build(rest, layer, epochs, run=run)
        except BaseException as error:  # told by join() on the waiting thread
            self._errors[index] = error

    def stop(self):
        """Asks every fold training to stop after its epoch and waits for them."""
        for run in self._runs:
            run.stop()
        for thread in self._threads:
            thread.join()

    def join(self):
        """The fold outcomes in block order once all have finished; FoldError when one
        failed, or when the main training ended before its samples were known;
        KeyboardInterrupt when one was stopped (the training as a whole was)."""
        for thread in self._threads:
            thread.join()
        if self.samples is None:
            raise FoldError("the fold models were not trained: the main training never "
                            "reached its samples")
        if any(isinstance(error, KeyboardInterrupt) for error in self._errors.values()):
            raise KeyboardInterrupt
        for index in sorted(self._errors):
            error = self._errors[index]
            raise FoldError("fold model %d of %d (rows %d to %d held out) failed: %s" % (
                index + 1, self.folds, self.blocks[index][0] + 1, self.blocks[index][1],
                error if str(error) else type(error).__name__))
        return [self._outcomes[index] for index in range(self.folds)]

    def validation(self, request, outcome):
        """The model file's ``validation`` member of the main training's ``outcome`` of
        ``request``, from the fold models once they have finished; FoldError when they
        are not usable."""
        outcomes = self.join()
        names = reading.point_names(request)
        try:
            main = model.Model(model.contents(request, outcome))
            fold_models = [model.network(fold.text, names) for fold in outcomes]
            return validation.of_folds(main, self.samples, fold_models, self.blocks)
        except (validation.ValidationError, model.ModelFileError) as error:
            raise FoldError("the fold models are not usable: %s; --folds 0 trains without "
                            "them" % error) from None
