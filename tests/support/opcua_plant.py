"""A plant's OPC UA server for the tests: an asyncua server on 127.0.0.1 in a thread
of its own, with numeric variables written at given source times, a text variable, an
array and an object. It can be stopped and started again on the same port, keeping its
last values, as a plant server that restarts does."""
import asyncio
import datetime
import threading

from asyncua import Server, ua

from viro.history import follow

NAMESPACE = "urn:viro:test-plant"
TEXT, ARRAY, FOLDER = "TEXT", "ARRAY", "FOLDER"
EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)


def node(name):
    return "ns=2;s=%s" % name


def stamp(seconds):
    return EPOCH + datetime.timedelta(seconds=seconds)


class PlantServer:
    def __init__(self, port, initial):
        """``initial``: {variable name: (value, source seconds)} of the numeric ones."""
        self.url = "opc.tcp://127.0.0.1:%d" % port
        self.port = port
        self.last = {name: _value(*held) for name, held in initial.items()}
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.server = None
        self.variables = {}
        follow.quiet_asyncua()

    def _run(self, coroutine):
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(timeout=60)

    async def _start(self):
        server = Server()
        await server.init()
        server.set_endpoint(self.url)
        server.set_security_policy([ua.SecurityPolicyType.NoSecurity])
        index = await server.register_namespace(NAMESPACE)
        objects = server.nodes.objects
        for name, data_value in self.last.items():
            variable = await objects.add_variable(ua.NodeId(name, index), name, 0.0,
                                                  varianttype=ua.VariantType.Double)
            await server.write_attribute_value(variable.nodeid, data_value)
            self.variables[name] = variable
        await objects.add_variable(ua.NodeId(TEXT, index), TEXT, "running")
        await objects.add_variable(ua.NodeId(ARRAY, index), ARRAY, [1.0, 2.0])
        await objects.add_folder(ua.NodeId(FOLDER, index), FOLDER)
        await server.start()
        self.server = server

    def start(self):
        self._run(self._start())
        return self

    def stop(self):
        if self.server is not None:
            self._run(self.server.stop())
            self.server = None

    def write(self, name, value, seconds):
        self.last[name] = _value(value, seconds)
        self._run(self.server.write_attribute_value(self.variables[name].nodeid,
                                                    self.last[name]))

    def close(self):
        self.stop()
        self._run(_cancel_the_rest())
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(timeout=30)
        self.loop.close()


async def _cancel_the_rest():
    """Ends the tasks a stopped server leaves (its sessions' timers)."""
    rest = [task for task in asyncio.all_tasks() if task is not asyncio.current_task()]
    for task in rest:
        task.cancel()
    await asyncio.gather(*rest, return_exceptions=True)


def _value(value, seconds):
    return ua.DataValue(ua.Variant(float(value), ua.VariantType.Double),
                        SourceTimestamp=stamp(seconds), ServerTimestamp=stamp(seconds))
