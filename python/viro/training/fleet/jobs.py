"""The jobs of a fleet: the request files named, each read into a job with its model
file, its seed and what the checks find, and the order they train in."""
import dataclasses
import json
import os
from typing import Optional, Tuple

from viro import request as reading
from viro.errors import ViroError
from viro.history import times
from viro.training import checks

MODEL_SUFFIX = ".model.json"


class FleetError(ViroError):
    """A fault of the fleet as a whole (no requests, clashing names, no cluster); the
    text says what to change."""


@dataclasses.dataclass
class Job:
    """One request of the fleet."""
    index: int
    source: str            # the request file as named
    name: str              # the request file's name without .json
    output: str            # its model file
    request: object = None
    seed: int = 0
    problem: Optional[str] = None        # why it cannot be read at all
    problems: Tuple[str, ...] = ()       # what the checks refuse (--force trains anyway)
    warnings: Tuple[str, ...] = ()       # what the checks tell


def request_files(paths):
    """The request files named by ``paths``: files as given, folders as their ``*.json``
    files in name order (model files left out)."""
    found = []
    for path in paths:
        if os.path.isdir(path):
            inside = sorted(name for name in os.listdir(path)
                            if name.endswith(".json") and not name.endswith(MODEL_SUFFIX)
                            and os.path.isfile(os.path.join(path, name)))
            if not inside:
                raise FleetError("the folder %s holds no request files (*.json)" % path)
            found.extend(os.path.join(path, name) for name in inside)
        elif os.path.exists(path):
            found.append(path)
        else:
            raise FleetError("no request file or folder %s" % path)
    return found


def request_name(path):
    """A request file's name without its folder and .json."""
    name = os.path.basename(path)
    return name[:-len(".json")] if name.endswith(".json") else name


def read_job(index, path, output, seed):
    """The :class:`Job` of the request file ``path`` whose model file is ``output``,
    checked; a file that cannot be read gets its ``problem`` instead of a request."""
    job = Job(index, path, request_name(path), output, seed=seed)
    try:
        with open(path, encoding="utf-8") as f:
            job.request = json.load(f)
    except OSError as error:
        job.problem = "cannot read the request: %s" % error.strerror
        return job
    except ValueError as error:
        job.problem = "the request is not JSON: %s" % error
        return job
    findings = checks.check(job.request)
    job.problems, job.warnings = findings.problems, findings.warnings
    job.seed, job.problem = reading.seed(job.request, seed)
    return job


def plan(paths, directory, seed=0):
    """The jobs of the request files or folders ``paths``, their model files in
    ``directory``. Two requests whose model files would be the same file are refused."""
    files = request_files(paths)
    if not files:
        raise FleetError("name at least one request file or folder")
    jobs = [read_job(k, path, os.path.join(directory, request_name(path) + MODEL_SUFFIX),
                     seed) for k, path in enumerate(files)]
    taken = {}
    for job in jobs:
        other = taken.setdefault(job.name, job)
        if other is not job:
            raise FleetError("%s and %s would both write %s; rename one of them"
                             % (other.source, job.source, job.output))
    return jobs


def expected_work(request):
    """A rough measure of a request's training work per epoch: the samples its periods,
    interval and oversampling give times the network's weights (0 when the request does
    not say)."""
    try:
        span = sum(max(0, times.parse(end) - times.parse(start))
                   for start, end in reading.periods(request))
        step = reading.sampling_period_seconds(request)
        samples = span / step + reading.oversampling_count(request)
        return samples * reading.weight_count(request) if step > 0 else 0.0
    except reading.UNREADABLE:  # a time text that is not one is a ValueError
        return 0.0


def by_work(jobs):
    """The jobs, the largest trainings first, so that the last ones to finish are
    short; equal ones in their order."""
    return sorted(jobs, key=lambda job: -expected_work(job.request))


def default_jobs(requests):
    """The number of cores, at most the number of requests."""
    return max(1, min(os.cpu_count() or 1, requests))
