"""The watcher's state in the Prometheus text format: a collector over the state the
live page shows (``LiveState.snapshot``), on a registry of its own, so that two
watchers in one process never share or collide over metrics."""
from prometheus_client import CollectorRegistry, generate_latest
from prometheus_client.core import GaugeMetricFamily

from viro.history import times
from viro.monitoring import scoring

CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"
STATE_NUMBERS = {text: number for number, text in scoring.STATES.items()}
KINDS = ("sensor", "process")


class StateCollector:
    """Collects the gauges of ``snapshot()`` (the /api/state document)."""

    def __init__(self, snapshot):
        self.snapshot = snapshot

    def collect(self):
        residual = GaugeMetricFamily(
            "viro_watch_residual", "the point's measured value less the model's estimate, "
            "on the last scored row", labels=["model", "point"])
        fault = GaugeMetricFamily(
            "viro_watch_fault_estimate", "the fault on the point that would explain the "
            "last scored row (models with validation)", labels=["model", "point"])
        state = GaugeMetricFamily(
            "viro_watch_state", "the point's state on the last scored row: -1 not scored, "
            "0 ok, 1 warn, 2 alarm", labels=["model", "point"])
        opened = GaugeMetricFamily("viro_watch_open_episodes", "episodes open now, by kind",
                                   labels=["model", "kind"])
        last = GaugeMetricFamily(
            "viro_watch_last_scored_seconds", "the time of the model's last scored row, in "
            "seconds since 1970-01-01 00:00:00 of the store's clock", labels=["model"])
        stale = GaugeMetricFamily(
            "viro_watch_stale", "1 when no new complete row came for 3 cycles",
            labels=["model"])
        for model in self.snapshot()["models"]:
            name = model["name"]
            for point in model["points"]:
                labels = [name, point["name"]]
                state.add_metric(labels, STATE_NUMBERS[point["state"]])
                for family, field in ((residual, "residual"), (fault, "fault")):
                    if point.get(field) is not None:
                        family.add_metric(labels, point[field])
            for kind in KINDS:
                opened.add_metric([name, kind], sum(1 for episode in model["open"]
                                                    if episode["kind"] == kind))
            if model["last_scored"] is not None:
                last.add_metric([name], times.parse(model["last_scored"]))
            stale.add_metric([name], 1 if model["stale"] else 0)
        return [residual, fault, state, opened, last, stale]


def exposition(snapshot):
    """The text of the metrics of ``snapshot()``, a registry made for this answer."""
    registry = CollectorRegistry(auto_describe=False)
    registry.register(StateCollector(snapshot))
    return generate_latest(registry)
