"""Access to the cleaning service: loopback only unless it has a token, every request
then carrying it (401 otherwise), the token file its owner's alone, `viro train
--token-file` training through such a service, and the token never shown."""
import http.client
import json
import os
import signal

import pytest

from helpers import (GOOD, call, encode, free_port, http_get, make_store, reaped,
                     run_viro, viro_process)
from viro import tokens
from viro.cli import main
from viro.addresses import loopback
from viro.history.store import HistoryStore
from viro.service.app import CleaningApp
from viro.service.server import EmbeddedService
from viro.service.settings import Settings

TOKEN = "s3cret-Token_0123456789abcdef"


@pytest.fixture(scope="module")
def history(tmp_path_factory):
    return str(make_store(tmp_path_factory.mktemp("access") / "history.sqlite"))


def token_file(folder, text=TOKEN + "\n", mode=0o600, name="token"):
    path = os.path.join(str(folder), name)
    with open(path, "w") as handle:
        handle.write(text)
    os.chmod(path, mode)
    return path


def call_with(app, authorization, path=None):
    environ_extra = {} if authorization is None else {"HTTP_AUTHORIZATION": authorization}
    answer = {}

    def start_response(status, headers, exc_info=None):
        answer["status"], answer["headers"] = int(status.split()[0]), dict(headers)

    environ = {"REQUEST_METHOD": "GET", "PATH_INFO": path or "/quorwebapi/quortime/"
               "GetCleaningData", "QUERY_STRING": encode(GOOD), **environ_extra}
    body = b"".join(app(environ, start_response))
    return answer["status"], answer["headers"], json.loads(body)


@pytest.mark.parametrize("authorization, status", [
    (None, 401),
    ("", 401),
    ("Bearer", 401),
    ("Bearer " + TOKEN[:-1], 401),
    ("Bearer " + TOKEN + "x", 401),
    ("Basic " + TOKEN, 401),
    ("Bearer  " + TOKEN.upper(), 401),
    ("Bearer " + TOKEN, 200),
    ("bearer " + TOKEN, 200),  # the scheme's name is not case-sensitive
])
def test_every_request_needs_the_token(history, authorization, status):
    with HistoryStore(history, readonly=True) as store:
        app = CleaningApp(store, Settings(token=TOKEN))
        answer, headers, document = call_with(app, authorization)
        assert answer == status, document
        if status == 401:
            assert headers["WWW-Authenticate"] == 'Bearer realm="viro"'
            assert document == {"message": "this service asks for its token (Authorization: "
                                           "Bearer <token>; viro train sends it with "
                                           "--token-file FILE)"}
            # another path tells nothing either
            assert call_with(app, authorization, path="/other")[0] == 401
        # without a token the service asks for none
        assert call(CleaningApp(store), encode(GOOD))[0] == 200


def test_the_token_is_compared_in_constant_time(monkeypatch):
    compared = []
    real = tokens.hmac.compare_digest

    def spy(a, b):
        compared.append((a, b))
        return real(a, b)

    monkeypatch.setattr(tokens.hmac, "compare_digest", spy)
    assert not tokens.admits(TOKEN, "Bearer nope")
    assert tokens.admits(TOKEN, "Bearer " + TOKEN)
    assert compared == [(b"nope", TOKEN.encode()), (TOKEN.encode(), TOKEN.encode())]


def test_a_token_file_is_read_as_one_token(tmp_path):
    assert tokens.read_token_file(token_file(tmp_path, "  %s \r\n" % TOKEN)) == TOKEN


@pytest.mark.parametrize("text, mode, expected", [
    (TOKEN, 0o644, "may be read by others (mode 644); make it the owner's alone: chmod 600"),
    (TOKEN, 0o640, "may be read by others (mode 640)"),
    (TOKEN, 0o602, "may be read by others (mode 602)"),
    ("short", 0o600, "does not hold one token of 16 to 1024 visible ASCII characters"),
    ("two words but long enough", 0o600, "does not hold one token"),
    ("x" * 1025, 0o600, "does not hold one token"),
    ("t\u00f6ken-with-a-non-ascii-letter", 0o600, "does not hold one token"),
    ("", 0o600, "does not hold one token"),
])
def test_a_token_file_that_guards_nothing_is_refused(tmp_path, text, mode, expected):
    path = token_file(tmp_path, text, mode)
    with pytest.raises(tokens.TokenFileError) as caught:
        tokens.read_token_file(path)
    assert expected in str(caught.value) and path in str(caught.value)
    assert TOKEN not in str(caught.value)


def test_a_token_file_that_is_not_a_file_is_refused(tmp_path):
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo, 0o600)
    for path, expected in ((fifo, "is not a regular file"), (str(tmp_path), "Is a "
                           "directory"), (str(tmp_path / "none"), "No such file")):
        with pytest.raises(tokens.TokenFileError, match=expected):
            tokens.read_token_file(path)


@pytest.mark.parametrize("host, expected", [
    ("127.0.0.1", True), ("127.8.9.10", True), ("::1", True), ("localhost", True),
    ("0.0.0.0", False), ("::", False), ("192.168.1.10", False), ("10.0.0.1", False),
    ("no-such-host.invalid", False),
])
def test_which_addresses_only_this_machine_reaches(host, expected):
    assert loopback(host) is expected


@pytest.mark.parametrize("host", ["0.0.0.0", "::", "192.168.1.10"])
def test_serve_on_a_reachable_address_without_a_token_refuses(history, capsys, host):
    assert main(["serve", "--history", history, "--host", host]) == 2
    assert capsys.readouterr().err.splitlines() == [
        "viro serve: --host %s may be reached from other machines: give --token-file FILE "
        "(see docs/exposed-service.md), or serve on 127.0.0.1" % host]


def test_serve_refuses_a_token_file_others_may_read(history, capsys, tmp_path):
    path = token_file(tmp_path, mode=0o604)
    assert main(["serve", "--history", history, "--host", "0.0.0.0", "--token-file",
                 path]) == 2
    err = capsys.readouterr().err
    assert err.startswith("viro serve: the token file %s may be read by others" % path)
    assert TOKEN not in err


def small_request():
    return {"Train_Data": {"time": "2021-03-01 00:00:00,2021-03-01 05:59:00",
                           "points": "A,B", "interval": 60000, "dead": "0,0",
                           "limit": "0,0", "uplow": "null,null;null,null"},
            "conditon": "1==1", "layer": [1, 1, 1]}


def test_serve_with_a_token_answers_only_requests_that_carry_it(history, tmp_path):
    """`viro serve --token-file` (on loopback here, as every test server) refuses a
    query without the token and answers one with it; its log never shows the token."""
    port = free_port()
    server = viro_process("serve", "--history", history, "--port", port, "--token-file",
                          token_file(tmp_path), stdout=None)
    with reaped(server):  # killed if it outlives a failed check
        try:
            first = server.stderr.readline()
            assert "(requests need the token)" in first, first
            address = "127.0.0.1:%d" % port
            assert http_get(address, encode(GOOD))[0] == 401
            host, _, number = address.partition(":")
            connection = http.client.HTTPConnection(host, int(number), timeout=30)
            try:
                connection.request("GET", "/quorwebapi/quortime/GetCleaningData?" + encode(GOOD),
                                   headers=tokens.header(TOKEN))
                assert connection.getresponse().status == 200
            finally:
                connection.close()
        finally:
            server.send_signal(signal.SIGINT)
            assert server.wait(timeout=30) == 0
            log = server.stderr.read()
            server.stderr.close()
    assert TOKEN not in first + log


def test_train_sends_the_token_file_to_the_service(history, tmp_path):
    request = tmp_path / "request.json"
    request.write_text(json.dumps(small_request()))
    path = token_file(tmp_path)
    wrong = token_file(tmp_path, "another-token-0123456789", name="wrong")
    with EmbeddedService(history, Settings(token=TOKEN)) as service:
        refused = run_viro("train", request, "--service", service.address)
        mistaken = run_viro("train", request, "--service", service.address,
                            "--token-file", wrong, "-o", tmp_path / "m.json")
        trained = run_viro("train", request, "--service", service.address,
                           "--token-file", path, "-o", tmp_path / "m.json")
    assert refused.returncode == 1
    assert refused.stderr.strip().splitlines() == [
        "viro train: the cleaning service refused the query: this service asks for its "
        "token (Authorization: Bearer <token>; viro train sends it with --token-file FILE)"]
    # a token that is not the service's is told so, not asked for as if none was sent
    assert mistaken.returncode == 1
    assert mistaken.stderr.strip().splitlines() == [
        "viro train: the cleaning service refused the query: the token sent (--token-file) "
        "is not this service's token; give the token file the service was started with"]
    assert trained.returncode == 0, trained.stderr
    assert os.path.isfile(tmp_path / "m.json")
    assert TOKEN not in trained.stdout + trained.stderr + refused.stderr


def test_a_fleet_sends_the_token_file_with_each_query(history, tmp_path):
    requests_folder = tmp_path / "requests"
    requests_folder.mkdir()
    for name in ("one", "two"):
        (requests_folder / (name + ".json")).write_text(json.dumps(small_request()))
    with EmbeddedService(history, Settings(token=TOKEN)) as service:
        trained = run_viro("train", requests_folder, "--service", service.address,
                           "--token-file", token_file(tmp_path), "-o", tmp_path / "models")
    assert trained.returncode == 0, trained.stderr
    assert sorted(os.listdir(tmp_path / "models")) == ["fleet.csv", "one.model.json",
                                                       "two.model.json"]


@pytest.mark.parametrize("extra, expected", [
    ([], "viro train: --token-file goes with --service: the embedded service asks for no "
         "token"),
    (["--service", "127.0.0.1:1", "--token-file", "MODE644"],
     "may be read by others (mode 644)"),
    (["--service", "127.0.0.1:1", "--scheduler", "tcp://127.0.0.1:1"],
     "viro train: --token-file trains on this machine; a cluster's workers ask a service "
     "without a token (through a tunnel each)"),
])
def test_train_refuses_a_token_file_it_cannot_use(history, tmp_path, capsys, extra, expected):
    request = tmp_path / "request.json"
    request.write_text(json.dumps(small_request()))
    loose = token_file(tmp_path, mode=0o644, name="loose")
    extra = [loose if part == "MODE644" else part for part in extra]
    if "--token-file" not in extra:
        extra += ["--token-file", token_file(tmp_path)]
    assert main(["train", str(request), "--history", history] + extra) == 2
    err = capsys.readouterr().err
    assert expected in err and len(err.strip().splitlines()) == 1
