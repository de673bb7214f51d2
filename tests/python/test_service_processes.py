"""`viro serve --processes N`: N service processes answer on one port, each as the
single service would; SIGTERM to the command stops them all, and a port that is taken
is one line."""
import os
import re
import signal
import socket

import pytest

from helpers import (GOOD, encode, free_port, http_get, make_store, reaped, refused,
                     viro_process)
from viro.service.server import EmbeddedService


@pytest.fixture
def history(tmp_path):
    return make_store(str(tmp_path / "history.sqlite"))


def serve(history, port, *options):
    return viro_process("serve", "--history", history, "--port", port, *options,
                        stdout=None)


def serving(server):
    """The pids of the service processes, once the command says they all listen."""
    for line in server.stderr:
        found = re.search(r"service processes \(pids ([0-9, ]+)\)", line)
        if found:
            return [int(pid) for pid in found.group(1).split(", ")]
    raise AssertionError("the command ended before its processes listened")


def test_processes_share_the_port_and_all_stop_on_sigterm(history):
    query = encode(GOOD)
    with EmbeddedService(history) as alone:
        expected = http_get(alone.address, query)
    port = free_port()
    server = serve(history, port, "--processes", "3")
    with reaped(server):
        address = "127.0.0.1:%d" % port
        assert len(serving(server)) == 3
        answers = [http_get(address, query, timeout=30) for _ in range(12)]
        assert {(status, body) for status, _, body in answers} == {(expected[0], expected[2])}
        server.send_signal(signal.SIGTERM)
        _, log = server.communicate(timeout=30)
    assert server.returncode == 0, log
    assert refused(address)
    # every listening socket is gone with its process: the port can be had again
    with socket.socket() as again:
        again.bind(("127.0.0.1", port))


def test_a_taken_port_is_one_line(history):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        server = serve(history, taken.getsockname()[1], "--processes", "2")
        _, log = server.communicate(timeout=60)
    assert server.returncode == 2
    assert log.strip().splitlines()[-1].startswith("viro serve: cannot serve on 127.0.0.1:")
    assert "Traceback" not in log


def test_a_process_that_ends_stops_the_others_and_the_command_fails(history):
    port = free_port()
    server = serve(history, port, "--processes", "2")
    with reaped(server):
        first, second = serving(server)
        os.kill(second, signal.SIGKILL)
        _, log = server.communicate(timeout=30)
    assert server.returncode == 1, log
    assert log.strip().splitlines()[-1].startswith("viro serve: service process viro-cleaning-")
    assert refused("127.0.0.1:%d" % port)
    with pytest.raises(ProcessLookupError):  # the other one was stopped too
        os.kill(first, 0)
