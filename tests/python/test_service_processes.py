"""`viro serve --processes N`: N service processes answer on one port, each as the
single service would; SIGTERM to the command stops them all, and a port that is taken
is one line."""
import os
import signal
import socket
import subprocess
import sys
import time

import pytest

from helpers import GOOD, PYTHON, encode, free_port, http_get, make_store, refused
from viro.service.server import EmbeddedService


@pytest.fixture
def history(tmp_path):
    return make_store(str(tmp_path / "history.sqlite"))


def serve(history, port, *options):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([PYTHON, os.environ.get("PYTHONPATH",
                                                                              "")]))
    return subprocess.Popen([sys.executable, "-m", "viro", "serve", "--history", history,
                             "--port", str(port), *options], stderr=subprocess.PIPE,
                            text=True, env=env)


def answer(address, query):
    """The first answer the service gives within 60 s."""
    give_up = time.monotonic() + 60
    while True:
        try:
            return http_get(address, query, timeout=30)
        except OSError:
            if time.monotonic() > give_up:
                raise
            time.sleep(0.1)


def test_processes_share_the_port_and_all_stop_on_sigterm(history):
    query = encode(GOOD)
    with EmbeddedService(history) as alone:
        expected = http_get(alone.address, query)
    port = free_port()
    server = serve(history, port, "--processes", "3")
    try:
        address = "127.0.0.1:%d" % port
        answers = [answer(address, query) for _ in range(12)]
        assert {(status, body) for status, _, body in answers} == {(expected[0], expected[2])}
        server.send_signal(signal.SIGTERM)
        _, log = server.communicate(timeout=30)
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()
    assert server.returncode == 0, log
    assert log.count("cleaning service over") == 3, log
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
