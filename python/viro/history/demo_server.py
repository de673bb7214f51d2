"""A stand-in for the demo plant's OPC UA server: it serves the six demo points as
variables ``ns=2;s=POINT`` (Double) and replays the demo's monitoring stretch
(``demo.monitoring_history``) into them, fast: ``speed`` seconds of the demo's time
pass in one second. Each value carries the demo's time as its source timestamp, the
demo's plant-clock texts read as UTC (a store that follows it keeps them in UTC and
shows the same texts). Where the demo has an outage, the point gets no value.

The first row of the replay is each variable's value before any client connects (so
no value carries the time the server started); the replay begins once a client has
subscribed to the variables, so that a follower started after the server misses no
row, and the server stops LINGER seconds after the last row."""
import asyncio
import csv
import datetime
import io

from asyncua import Server, ua
from asyncua.common.callback import CallbackType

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
    """Serves opc.tcp://HOST:PORT and replays ``replayed`` (``rows``) at ``speed``
    from the first subscription of a client on, until the last row or until ``stop``
    (an asyncio.Event) is set; ``started``, an awaitable function, is awaited once the
    server listens. Returns the number of rows replayed."""
    server = Server()
    subscribed = asyncio.Event()

    async def on_subscribed(event, dispatcher):
        subscribed.set()

    server.subscribe_server_callback(CallbackType.ItemSubscriptionCreated, on_subscribed)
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
            "(%s rows) once a client subscribes" % (
                host, port, times.format(first_stamp), times.format(plan[-1][1]), speed,
                len(plan)))
        if started is not None:
            await started()
        await _first(subscribed, stop)
        loop = asyncio.get_running_loop()
        begin = loop.time()
        done = 1
        for offset, stamp, values in plan[1:]:
            wait = begin + offset - loop.time()
            if wait > 0:
                await _first(stop, timeout=wait)
            if stop.is_set():
                break
            for name, value in values.items():
                await server.write_attribute_value(variables[name].nodeid,
                                                   _value(value, stamp))
            done += 1
        if not stop.is_set():
            await _first(stop, timeout=LINGER)
        say("replayed %d rows up to %s; the server stops" % (
            done, times.format(plan[done - 1][1])))
        return done


async def _first(*events, timeout=None):
    """Waits until one of ``events`` is set, or ``timeout`` seconds."""
    waiting = [asyncio.ensure_future(event.wait()) for event in events]
    await asyncio.wait(waiting, timeout=timeout, return_when=asyncio.FIRST_COMPLETED)
    for task in waiting:
        task.cancel()
