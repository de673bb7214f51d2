"""Following a plant's OPC UA server: every data change of the mapped nodes, by
subscription, written into the history store with the server's source timestamp.

- Times: OPC UA timestamps are UTC. A new store, or one in UTC, keeps them as they are
  (whole seconds, the fraction dropped as the import drops it); a store on the plant's
  own clock takes them on the wall clock of the zone given (``zone``), and without a
  zone it is refused, since its times could not be matched with UTC ones. A change
  without a source timestamp takes the server's timestamp.
- Writes: the changes received are committed together at least once a second
  (COMMIT_EVERY), one transaction each. A change whose value a point already has at
  that second (written before, or the value a server sends again when a subscription is
  made anew) is not written again. A change with a bad status, or a value that is no
  finite number, is skipped (the point has no value then).
- Start: the server is connected to and every node read once; a node that does not
  exist, is no variable or holds no number is a FollowError naming each one.
- Losing the server: one line says so; the client connects anew with growing waits
  (RETRY_FIRST doubling up to RETRY_MOST seconds), subscribes again and says so in one
  line.
- End: ``stop`` (set from SIGINT or SIGTERM) ends it after the commit of what was
  received.
"""
import asyncio
import collections
import datetime
import logging
import math
import os
import time

from asyncua import Client, ua

from viro.errors import ViroError
from viro.history import clock, names as point_names, times
from viro.history.store import DAY, HistoryStore, StoreUnavailable

COMMIT_EVERY = 0.5      # seconds between commits
PUBLISHING = 100        # the subscription's publishing interval, milliseconds
QUEUE = 1000            # changes a node's monitored item keeps between publications
RETRY_FIRST, RETRY_MOST = 1.0, 30.0   # seconds between connection attempts
RECENT = 256            # the last values of a point remembered against repeats
NUMERIC = {ua.VariantType.SByte, ua.VariantType.Byte, ua.VariantType.Int16,
           ua.VariantType.UInt16, ua.VariantType.Int32, ua.VariantType.UInt32,
           ua.VariantType.Int64, ua.VariantType.UInt64, ua.VariantType.Float,
           ua.VariantType.Double}
# the numeric data types of namespace 0: the ten above, Number, Integer, UInteger
NUMERIC_TYPES = set(range(2, 12)) | {26, 27, 28}


class FollowError(ViroError):
    pass


def quiet_asyncua():
    """asyncua logs its own view of every connection event (lost sockets, revised
    subscription values); what matters of them reaches this module as an exception or
    a lost connection, told in its own line."""
    logging.getLogger("asyncua").setLevel(logging.CRITICAL)


def endpoint(url):
    """``url`` when it is an opc.tcp://HOST:PORT address, else FollowError."""
    head, _, rest = url.partition("://")
    host, _, port = rest.rstrip("/").rpartition(":")
    if head != "opc.tcp" or not host or not port.isdigit() or not 0 < int(port) < 65536:
        raise FollowError("%r is not an OPC UA server address: expected opc.tcp://HOST:PORT"
                          % url)
    return url


class StoreTimes:
    """The store seconds of OPC UA timestamps, for a store of time base ``base`` (UTC,
    or the plant's own clock read in ``zone``)."""

    def __init__(self, base, zone):
        self.base, self.zone = base, zone

    def seconds(self, stamp):
        if stamp.tzinfo is None:  # asyncua's timestamps are UTC, marked or not
            stamp = stamp.replace(tzinfo=datetime.timezone.utc)
        utc = math.floor(stamp.timestamp())
        if self.zone is None:
            return utc
        return utc + times.in_zone(utc, self.zone)[1]


def store_times(path, zone_name):
    """The StoreTimes of the store file ``path``, read before it is opened for writing
    (a refusal leaves no store behind); a store without a base yet becomes a UTC one."""
    base = None
    if os.path.exists(path):
        with HistoryStore(path, readonly=True) as store:
            base = store.time_base()
    if base == clock.LOCAL:
        if zone_name is None:
            raise FollowError("%s keeps the plant's own clock without a zone, and OPC UA "
                              "times are UTC: give --timezone ZONE (the plant's clock), or "
                              "follow into a store of its own" % path)
        return StoreTimes(clock.LOCAL, times.zone(zone_name))
    if zone_name is not None:
        raise FollowError("--timezone is for a store on the plant's own clock; %s keeps "
                          "UTC, as OPC UA times are" % path
                          if base == clock.UTC else
                          "--timezone is for a store on the plant's own clock; a new store "
                          "keeps UTC, as OPC UA times are")
    return StoreTimes(clock.UTC, None)


class Received:
    """The changes received and not yet committed, and the values each point had last
    (from the store at the start, then as received), against writing one twice."""

    def __init__(self, store, points, store_clock):
        self.store_clock = store_clock
        self.pending = collections.defaultdict(list)
        self.recent = {}
        self.skipped = collections.Counter()
        stored = set(store.names())
        ids = store.point_ids([name for name in points if name in stored])
        for name in points:
            self.recent[name] = collections.OrderedDict()
            if name in ids:
                last = store.span(ids[name])[1]
                if last is not None:
                    stamps, values = store.read(ids[name], last - DAY, last)
                    for stamp, value in zip(stamps[-RECENT:], values[-RECENT:]):
                        self.recent[name][int(stamp)] = float(value)

    def add(self, name, data_value):
        """Keeps one change of point ``name`` (an OPC UA DataValue) for the next commit,
        unless it holds no number or repeats a value the point has."""
        variant = data_value.Value
        status = data_value.StatusCode
        if ((status is not None and not status.is_good()) or variant is None
                or variant.VariantType not in NUMERIC or variant.is_array):
            self.skipped[name] += 1
            return
        value = float(variant.Value)
        stamp = data_value.SourceTimestamp or data_value.ServerTimestamp
        if stamp is None or not math.isfinite(value):
            self.skipped[name] += 1
            return
        second = self.store_clock.seconds(stamp)
        recent = self.recent[name]
        if recent.get(second) == value:
            return
        recent[second] = value
        recent.move_to_end(second)
        while len(recent) > RECENT:
            recent.popitem(last=False)
        self.pending[name].append((second, value))

    def count(self):
        return sum(map(len, self.pending.values()))

    def commit(self, store):
        """Writes the pending changes in one transaction; returns how many. A store
        that cannot be written just now keeps them pending (StoreUnavailable raised)."""
        if not self.pending:
            return 0
        with store.writer() as writer:
            writer.time_base = writer.time_base or self.store_clock.base
            for name, changes in self.pending.items():
                seconds, values = zip(*changes)
                writer.add(name, seconds, values)
            count = writer.samples
        self.pending.clear()
        return count


class _Changes:
    """asyncua's handler of the subscription's data changes."""

    def __init__(self, received, points_of_nodes):
        self.received = received
        self.points = points_of_nodes

    def datachange_notification(self, node, value, data):
        self.received.add(self.points[node.nodeid.to_string()], data.monitored_item.Value)


async def check_nodes(client, mapping):
    """FollowError naming every mapped node that does not exist, is no variable or
    holds no number."""
    nodes = [client.get_node(node) for node in mapping.values()]
    found = await client.read_attributes(nodes, ua.AttributeIds.Value)
    faults, typeless = [], []
    for (name, node), data_value, handle in zip(mapping.items(), found, nodes):
        status = data_value.StatusCode
        label = "%s (%s)" % (node, point_names.shown(name))
        if status.value == ua.StatusCodes.BadNodeIdUnknown:
            faults.append("%s does not exist" % label)
        elif status.value == ua.StatusCodes.BadAttributeIdInvalid:
            faults.append("%s is not a variable" % label)
        elif data_value.Value is None or data_value.Value.VariantType == ua.VariantType.Null:
            typeless.append((label, handle))
        elif data_value.Value.VariantType not in NUMERIC or data_value.Value.is_array:
            faults.append("%s is not a number (it holds %s)" % (
                label, "an array" if data_value.Value.is_array
                else data_value.Value.VariantType.name))
    for label, handle in typeless:
        kind = await handle.read_data_type()
        if kind.NamespaceIndex != 0 or kind.Identifier not in NUMERIC_TYPES:
            faults.append("%s is not a number (its data type is %s)" % (label,
                                                                      kind.to_string()))
    if faults:
        raise FollowError("; ".join(faults))


async def _connect(url):
    client = Client(url, timeout=4)
    client.session_timeout = 600000  # the servers' usual most; asking more is revised
    lost = asyncio.Event()

    async def on_lost(error):
        lost.set()

    client.connection_lost_callback = on_lost
    await client.connect()
    return client, lost


async def _subscribe(client, mapping, received):
    """One subscription to every mapped node, notified of each new source timestamp
    (a value repeated at a new time is a value too, as a stuck transmitter's are)."""
    handler = _Changes(received, {ua.NodeId.from_string(node).to_string(): name
                                  for name, node in mapping.items()})
    subscription = await client.create_subscription(PUBLISHING, handler)
    requests = []
    for handle, node in enumerate(mapping.values(), start=1):
        parameters = ua.MonitoringParameters(
            ClientHandle=handle, SamplingInterval=0, QueueSize=QUEUE, DiscardOldest=True,
            Filter=ua.DataChangeFilter(Trigger=ua.DataChangeTrigger.StatusValueTimestamp))
        requests.append(ua.MonitoredItemCreateRequest(
            ItemToMonitor=ua.ReadValueId(NodeId=ua.NodeId.from_string(node),
                                         AttributeId=ua.AttributeIds.Value),
            MonitoringMode=ua.MonitoringMode.Reporting, RequestedParameters=parameters))
    for node, result in zip(mapping.values(), await subscription.create_monitored_items(
            requests)):
        if isinstance(result, ua.StatusCode):
            raise FollowError("%s cannot be subscribed to: %s" % (node, result.name))


async def _disconnect(client):
    try:
        await client.disconnect()
    except (OSError, asyncio.TimeoutError, ua.UaError, ConnectionError):
        pass  # it is gone already


def _reason(error):
    return str(error) or type(error).__name__


async def follow(url, mapping, history, zone_name, stop, say):
    """Follows the server at ``url`` for the points of ``mapping`` into the store file
    ``history`` until ``stop`` (an asyncio.Event) is set; ``say`` prints a line. Returns
    the number of values written and a Counter of the changes skipped by point."""
    try:
        client, lost = await _connect(url)
    except (OSError, asyncio.TimeoutError, ua.UaError) as error:
        raise FollowError("cannot connect to %s: %s" % (url, _reason(error))) from None
    try:
        await check_nodes(client, mapping)
        store_clock = store_times(history, zone_name)
        with HistoryStore(history) as store:
            received = Received(store, list(mapping), store_clock)
            await _subscribe(client, mapping, received)
            say("following %d point%s from %s into %s (times in %s)" % (
                len(mapping), "" if len(mapping) == 1 else "s", url, history,
                "UTC" if received.store_clock.zone is None else
                "the plant's clock, %s" % zone_name))
            written = 0
            store_fault = None
            while True:
                stopping = await _wait(stop, lost, COMMIT_EVERY)
                try:
                    written += received.commit(store)
                    store_fault = None
                except StoreUnavailable as error:
                    if stopping:
                        raise FollowError("%s; the last %d values received are not written"
                                          % (error, received.count())) from None
                    if str(error) != store_fault:
                        say("%s; keeping the values for the next commit" % error)
                    store_fault = str(error)
                if stopping:
                    break
                if lost.is_set():
                    await _disconnect(client)
                    again = await _reconnected(url, mapping, received, stop, say)
                    if again is not None:  # else stop is set: the next round ends it
                        client, lost = again
            return written, received.skipped
    finally:
        await _disconnect(client)


async def _wait(stop, lost, seconds):
    """Waits ``seconds`` or until ``stop`` or ``lost`` is set; whether to stop."""
    waiting = [asyncio.ensure_future(stop.wait()), asyncio.ensure_future(lost.wait())]
    await asyncio.wait(waiting, timeout=seconds, return_when=asyncio.FIRST_COMPLETED)
    for task in waiting:
        task.cancel()
    return stop.is_set()


async def _reconnected(url, mapping, received, stop, say):
    """(client, lost) connected and subscribed anew, with growing waits between the
    attempts; None when ``stop`` is set first."""
    lost_at = time.monotonic()
    delay = RETRY_FIRST
    say("lost the connection to %s; connecting again (first in %g s, the waits growing "
        "to %g s)" % (url, delay, RETRY_MOST))
    while True:
        try:
            await asyncio.wait_for(stop.wait(), timeout=delay)
            return None
        except asyncio.TimeoutError:
            pass
        try:
            client, lost = await _connect(url)
        except (OSError, asyncio.TimeoutError, ua.UaError):
            delay = min(2 * delay, RETRY_MOST)
            continue
        try:
            await check_nodes(client, mapping)
            await _subscribe(client, mapping, received)
        except FollowError as error:
            await _disconnect(client)
            raise FollowError("%s after reconnecting: %s" % (url, error)) from None
        except (OSError, asyncio.TimeoutError, ua.UaError):
            await _disconnect(client)
            delay = min(2 * delay, RETRY_MOST)
            continue
        say("reconnected to %s after %.0f s; following again" % (
            url, time.monotonic() - lost_at))
        return client, lost
