"""A stand-in for the demo plant's OPC UA server: it serves the six demo points as
variables ``ns=2;s=POINT`` (Double) and replays the demo's monitoring stretch
(``demo.monitoring_history``) into them, fast: ``speed`` seconds of the demo's time
pass in one second. Each value carries the demo's time as its source timestamp, the
demo's plant-clock texts read as UTC (a store that follows it keeps them in UTC and
shows the same texts). Where the demo has an outage, the point gets no value.

The first row of the replay is each variable's value before any client connects (so
no value carries the time the server started); the server stops LINGER seconds after the
last row."""
import asyncio
import csv
import datetime
import io

from asyncua import Server, ua

from viro import atomic
from viro.history import demo, times

NAMESPACE = "urn:viro:demo-plant"
_INDEX = 2  # the first namespace a server registers gets index 2
LINGER = 2.0  # seconds served after the last row, for it to reach the subscriptions


def node_id(point):
    return "ns=%d;s=%s" % (_INDEX, point)


def map_text():
    """The map file of the demo points' nodes (`viro history follow --map`)."""
    out = io.StringIO()
    rows = csv.writer(out, lineterminator="\n")
    rows.writerow(("point", "node"))
    rows.writerows((point, node_id(point)) for point in demo.POINTS)
    return out.getvalue()


def write_map(path):
    atomic.write_bytes(path, map_text().encode("utf-8"))


def rows(first_text=demo.MONITORING[0], last_text=demo.MONITORING[1]):
    """(seconds, {point: value}) of every time of the monitoring stretch from
    ``first_text`` to ``last_text``, in time order; a point without a value at a time is
    missing from its row."""
    first, last = times.parse(first_text), times.parse(last_text)
    by_time = {}
    for name, (stamps, values) in demo.monitoring_history().items():
        for stamp, value in zip(stamps.tolist(), values.tolist()):
            if first <= stamp <= last:
                by_time.setdefault(stamp, {})[name] = value
    return sorted(by_time.items())


def schedule(replayed, speed):
    """(seconds after the replay's start, seconds, values) of each row: the demo's time
    since the first row, divided by ``speed``."""
    start = replayed[0][0]
    return [((stamp - start) / speed, stamp, values) for stamp, values in replayed]


def source_time(seconds):
    """The demo's time ``seconds`` as a UTC timestamp."""
    return datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc) + \
        datetime.timedelta(seconds=seconds)


def _value(value, seconds):
    return ua.DataValue(ua.Variant(float(value), ua.VariantType.Double),
                        SourceTimestamp=source_time(seconds),
                        ServerTimestamp=datetime.datetime.now(datetime.timezone.utc))


async def serve(host, port, speed, replayed, stop, say, started=None):
    """Serves opc.tcp://HOST:PORT and replays ``replayed`` (``rows``) at ``speed``,
    until the last row or until ``stop`` (an asyncio.Event) is set; ``started``, an
    awaitable function, is awaited once the server listens and before the replay
    begins. Returns the number of rows replayed."""
    server = Server()
    await server.init()
    server.set_endpoint("opc.tcp://%s:%d" % (host, port))
    server.set_security_policy([ua.SecurityPolicyType.NoSecurity])
    index = await server.register_namespace(NAMESPACE)
    plan = schedule(replayed, speed)
    variables = {}
    first_stamp, first_values = replayed[0]
    for name in demo.POINTS:
        variables[name] = await server.nodes.objects.add_variable(
            ua.NodeId(name, index), name, 0.0, varianttype=ua.VariantType.Double)
        if name in first_values:
            await server.write_attribute_value(variables[name].nodeid,
                                               _value(first_values[name], first_stamp))
    async with server:
        say("serving the demo points at opc.tcp://%s:%d: %s .. %s at %g times its pace "
            "(%s rows)" % (host, port, times.format(first_stamp), times.format(plan[-1][1]),
                           speed, len(plan)))
        if started is not None:
            await started()
        loop = asyncio.get_running_loop()
        begin = loop.time()
        done = 1
        for offset, stamp, values in plan[1:]:
            wait = begin + offset - loop.time()
            if wait > 0:
                try:
                    await asyncio.wait_for(stop.wait(), timeout=wait)
                except asyncio.TimeoutError:
                    pass
            if stop.is_set():
                break
            for name, value in values.items():
                await server.write_attribute_value(variables[name].nodeid,
                                                   _value(value, stamp))
            done += 1
        if not stop.is_set():
            try:
                await asyncio.wait_for(stop.wait(), timeout=LINGER)
            except asyncio.TimeoutError:
                pass
        say("replayed %d rows up to %s; the server stops" % (
            done, times.format(plan[done - 1][1])))
        return done
