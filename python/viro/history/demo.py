"""A demo plant history: deterministic synthetic values of the six points of the sample
training request over its three periods, one value a minute.

The points belong to a motor-driven machine:

- QZ7_40MAG20CE102: motor current (A), 8 A idle to 60 A at full load, near 0 when off;
- QZ7_40MAG20AN002GT: bearing vibration (mm/s), rising with load;
- QZ7_40MAG20CT362: bearing temperature (degC), ambient plus a slow rise with load;
- QZ7_40MAG20CT312, QZ7_40MAG20CT322, QZ7_40MAG20CT332: the three winding
  temperatures (degC), ambient plus a faster rise with the square of the load.

Load follows a daily pattern with a random drift, the ambient temperature a daily
cycle around a seasonal mean; every point carries measurement noise and is stored with
three decimals. Built in: stretches where the machine is off or runs at low load (the
current is 20 A or less, so the sample request's condition [QZ7_40MAG20CE102]>20
fails), historian outages without values (all points, or one), short gaps that
interpolation bridges, and stuck transmitters (a point repeating one value for hours).
The same values come out every time.

After the training periods comes a monitoring stretch, MONITORING (two weeks from
2021-06-10 00:00:00), for scoring a model trained on the periods: healthy days
first, then the documented FAULTS, each on one point, at hours counted from the
stretch's start (see FAULTS for the times as texts):

- a bias: winding temperature QZ7_40MAG20CT312 reads 5 degC high, hours 76 to 88;
- a slow drift: bearing temperature QZ7_40MAG20CT362 drifts up by 0.3 degC an hour,
  hours 100 to 124 (7.2 degC at the end), then reads right again;
- a stuck transmitter: motor current QZ7_40MAG20CE102 repeats one value, hours 150 to
  158, while the load changes;
- a noisier transmitter: vibration QZ7_40MAG20AN002GT carries six times its noise,
  hours 180 to 192;
- and one real process change, no sensor at fault: the machine runs overloaded at
  115 % of full load (current about 68 A, above any current of the training periods),
  hours 220 to 232; every point follows it.

The stretch also runs at low load (hours 262 to 268, not scored under the sample
request's condition) and has a historian outage of all points (hours 290 to 292.5).
"""
import os

import numpy as np

from viro.history import times

# the training request of the demo plant that `viro train --sample` trains
SAMPLE_REQUEST = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                              "sample_request.json")

CURRENT = "QZ7_40MAG20CE102"
VIBRATION = "QZ7_40MAG20AN002GT"
BEARING = "QZ7_40MAG20CT362"
WINDINGS = ("QZ7_40MAG20CT312", "QZ7_40MAG20CT322", "QZ7_40MAG20CT332")
POINTS = (BEARING, VIBRATION, CURRENT) + WINDINGS  # the sample request's order
PERIODS = (("2020-10-14 04:10:28", "2020-10-17 14:53:00"),
           ("2021-04-07 07:32:47", "2021-04-16 08:39:01"),
           ("2021-06-01 18:48:17", "2021-06-03 14:29:40"))
MARGIN = 2 * 3600  # values stored before and after each period
STEP = 60
HOUR = 3600

# Per period, hours counted from the period's start: (seasonal ambient mean,
# machine off, low load, outages of all points, outages of one point, short gaps,
# stuck transmitters).
_EVENTS = (
    dict(ambient=13.0,
         off=[(20.0, 33.0)],
         low=[(44.0, 51.0), (67.0, 72.0), (77.0, 80.5)],
         outage=[(56.0, 58.5)],
         point_outage=[(WINDINGS[2], 8.0, 10.5)],
         gaps=[(5.0, 5.25), (62.0, 62.3)],
         stuck=[(VIBRATION, 11.0, 14.0), (WINDINGS[0], 75.0, 76.5)]),
    dict(ambient=11.0,
         off=[(30.0, 100.0), (190.0, 202.0)],
         low=[(15.0, 21.0), (112.0, 119.0), (136.0, 143.0), (145.0, 149.0), (160.0, 166.0),
              (206.0, 214.0)],
         outage=[(120.0, 124.5)],
         point_outage=[(BEARING, 170.0, 173.0)],
         gaps=[(3.0, 3.4), (150.0, 150.2), (180.0, 180.5)],
         stuck=[(WINDINGS[1], 125.0, 130.0), (CURRENT, 175.0, 177.0)]),
    dict(ambient=23.0,
         off=[],
         low=[(8.0, 16.0), (24.0, 28.0)],
         outage=[(30.0, 31.5)],
         point_outage=[],
         gaps=[(20.0, 20.2)],
         stuck=[(BEARING, 36.0, 38.0)]),
)


MONITORING = ("2021-06-10 00:00:00", "2021-06-24 00:00:00")
# Faults of the monitoring stretch: (kind, point, first hour, last hour, size).
_FAULTS = (
    ("bias", WINDINGS[0], 76.0, 88.0, 5.0),
    ("drift", BEARING, 100.0, 124.0, 0.3),
    ("stuck", CURRENT, 150.0, 158.0, None),
    ("noise", VIBRATION, 180.0, 192.0, 6.0),
)
_OVERLOAD = (220.0, 232.0, 1.15)
_MONITORING_EVENTS = dict(ambient=23.0, off=[], low=[(262.0, 268.0)],
                          outage=[(290.0, 292.5)], point_outage=[], gaps=[(300.0, 300.2)],
                          stuck=[])


def _at(hours):
    return times.format(times.parse(MONITORING[0]) + int(round(hours * HOUR)))


# The faults as (kind, point, first time, last time) texts.
FAULTS = tuple((kind, name, _at(first), _at(last)) for kind, name, first, last, _ in _FAULTS)
PROCESS_CHANGE = ("overload", _at(_OVERLOAD[0]), _at(_OVERLOAD[1]))


def _lag(signal, minutes):
    """First-order lag with a time constant of ``minutes`` (one value a minute)."""
    factor = 1.0 / minutes
    out = np.empty_like(signal)
    level = signal[0]
    for k, value in enumerate(signal):
        level += factor * (value - level)
        out[k] = level
    return out


def _within(hours, spans):
    mask = np.zeros(len(hours), dtype=bool)
    for start, end in spans:
        mask |= (hours >= start) & (hours < end)
    return mask


def period_history(index):
    """{point: (times, values)} of one training period, times in seconds (naive
    local)."""
    start_text, end_text = PERIODS[index]
    return _history(start_text, end_text, _EVENTS[index], 20201014 + index)


def monitoring_history():
    """{point: (times, values)} of the monitoring stretch, with its faults."""
    return _history(MONITORING[0], MONITORING[1], _MONITORING_EVENTS, 20210610,
                    faults=_FAULTS, overload=_OVERLOAD)


def healthy_history(start_text, end_text, seed, ambient=23.0):
    """{point: (times, values)} of a stretch without faults, outages or low load, with
    the noise of ``seed`` (held-out healthy data for the detection benchmark)."""
    events = dict(_MONITORING_EVENTS, ambient=ambient, low=[], outage=[], gaps=[])
    return _history(start_text, end_text, events, seed)


def _history(start_text, end_text, events, seed, faults=(), overload=None):
    rng = np.random.default_rng(seed)
    first = (times.parse(start_text) - MARGIN) // STEP * STEP
    last = times.parse(end_text) + MARGIN
    stamps = np.arange(first, last + 1, STEP, dtype=np.int64)
    rows = len(stamps)
    hours = (stamps - times.parse(start_text)) / HOUR
    clock = (stamps % 86400) / HOUR

    drift = np.cumsum(rng.normal(scale=0.0015, size=rows))
    drift -= np.linspace(0, drift[-1], rows)  # no long-run trend
    load = 0.72 + 0.16 * np.sin(2 * np.pi * (clock - 9.0) / 24.0) + drift
    load[_within(hours, events["low"])] = 0.12 + 0.04 * rng.random()
    load = np.clip(load, 0.05, 1.0)
    if overload is not None:
        load[_within(hours, [overload[:2]])] = overload[2]
    load = np.clip(_lag(load, 20), 0.05, 1.0 if overload is None else overload[2])
    running = (~_within(hours, events["off"])).astype(float)
    running = _lag(running, 3)
    ambient = (events["ambient"] + 5.0 * np.sin(2 * np.pi * (clock - 15.0) / 24.0)
               + np.cumsum(rng.normal(scale=0.01, size=rows)))

    heat = _lag(running * load ** 2, 35)
    warm = _lag(running * load, 90)
    values = {
        CURRENT: running * (8.0 + 52.0 * load) + rng.normal(scale=0.35, size=rows),
        VIBRATION: running * (0.6 + 3.4 * load) + 0.08 + rng.normal(scale=0.06, size=rows),
        BEARING: ambient + 32.0 * warm + rng.normal(scale=0.15, size=rows),
    }
    for offset, name in zip((0.0, 1.6, -0.9), WINDINGS):
        values[name] = ambient + offset + 58.0 * heat + rng.normal(scale=0.2, size=rows)
    values[CURRENT] = np.abs(values[CURRENT])
    values[VIBRATION] = np.abs(values[VIBRATION])
    for kind, name, start, end, size in faults:
        span = _within(hours, [(start, end)])
        if kind == "bias":
            values[name][span] += size
        elif kind == "drift":
            values[name][span] += size * (hours[span] - start)
        elif kind == "noise":
            values[name][span] += rng.normal(scale=0.06 * np.sqrt(size ** 2 - 1),
                                            size=int(span.sum()))
    stuck = list(events["stuck"]) + [(name, start, end) for kind, name, start, end, _
                                     in faults if kind == "stuck"]

    keep = {name: ~_within(hours, events["outage"] + events["gaps"]) for name in POINTS}
    for name, start, end in events["point_outage"]:
        keep[name] &= ~_within(hours, [(start, end)])
    history = {}
    for name in POINTS:
        series = np.round(values[name], 3)
        for stuck_name, start, end in stuck:
            if stuck_name == name:
                span = np.flatnonzero(_within(hours, [(start, end)]))
                series[span] = series[span[0]]
        history[name] = (stamps[keep[name]], series[keep[name]])
    return history


def write(store):
    """Writes the demo history (the training periods and the monitoring stretch) into a
    HistoryStore, replacing any values the demo points hold at the same times; returns
    the number of values written."""
    with store.writer() as writer:
        stretches = [period_history(index) for index in range(len(PERIODS))]
        for history in stretches + [monitoring_history()]:
            for name, (stamps, values) in history.items():
                writer.add(name, stamps, values)
        return writer.samples
