"""`viro watch --http`: /api/state, /metrics (read back with prometheus_client's own
parser), acknowledgements kept in the store, the token asked for off loopback, and the
data-stopped flag."""
import os
import sqlite3

import pytest
import requests
from prometheus_client.parser import text_string_to_metric_families

from helpers import demo_at, feed, run_viro, watched_demo_model
from viro.history import demo, times
from viro.history.store import HistoryStore
from viro.monitoring.watch import metrics, state
from viro.monitoring.watch.cycle import Watcher
from viro.monitoring.watch.live import LiveApp, LiveServer, LiveState, TREND_SECONDS

TOKEN = "a-token-of-enough-length-0123456789"


@pytest.fixture(scope="module")
def trained(tmp_path_factory):
    return watched_demo_model(tmp_path_factory.mktemp("live"))


@pytest.fixture
def watched(trained, tmp_path):
    """A watcher that has scored into the winding's bias, and its live page served on
    127.0.0.1 at a free port (with TOKEN when asked): (base URL, watcher, LiveState)."""
    _, loaded, history = trained
    store = str(tmp_path / "history.sqlite")
    feed(store, history, demo_at(70), demo_at(80))
    watcher = Watcher(store, {"demo": loaded}, start=demo_at(72), out=open(os.devnull, "w"),
                      err=open(os.devnull, "w"))
    watcher.cycle()
    live = LiveState(store, watcher.store, {"demo": loaded}, every=60)
    servers = []

    def serve(token=None):
        servers.append(LiveServer(LiveApp(live, token), "127.0.0.1", 0))
        return "http://127.0.0.1:%d" % servers[-1].port

    yield serve, watcher, live
    for server in servers:
        server.stop()
    live.close()
    watcher.close()


def test_the_state_holds_each_point_its_limits_and_trend_and_the_open_episodes(
        watched, trained):
    serve, watcher, _ = watched
    _, loaded, history = trained
    answer = requests.get(serve() + "/api/state", timeout=10)
    assert answer.status_code == 200
    model, = answer.json()["models"]
    assert model["name"] == "demo" and not model["stale"]
    last = times.parse(model["last_scored"])
    assert [point["name"] for point in model["points"]] == list(loaded.points)
    for j, point in enumerate(model["points"]):
        assert point["judged"] == "residual"   # a model without validation
        assert point["limits"] == [pytest.approx(loaded.q95[j]), pytest.approx(loaded.q99[j])]
        stamps, values = history[point["name"]]
        stored = values[(stamps >= last - TREND_SECONDS) & (stamps <= last)]
        assert 0 < len(point["trend"]) <= 120
        assert point["trend"][0] == pytest.approx(stored[0])
        assert min(point["trend"]) >= stored.min() and max(point["trend"]) <= stored.max()
    sensor = [e for e in model["open"] if e["kind"] == "sensor"]
    assert [e["point"] for e in sensor] == [demo.WINDINGS[0]]
    assert model["open"] == state.current(watcher.connection)["models"][0]["open"]


def test_metrics_parse_with_prometheus_client_and_match_the_state(watched):
    serve, _, _ = watched
    base = serve()
    answer = requests.get(base + "/metrics", timeout=10)
    assert answer.status_code == 200
    assert answer.headers["Content-Type"].startswith("text/plain; version=0.0.4")
    shown = requests.get(base + "/api/state", timeout=10).json()["models"][0]
    samples = {(sample.name, tuple(sorted(sample.labels.items()))): sample.value
               for family in text_string_to_metric_families(answer.text)
               for sample in family.samples}
    for point in shown["points"]:
        labels = (("model", "demo"), ("point", point["name"]))
        assert samples[("viro_watch_residual", labels)] == pytest.approx(point["residual"])
        assert samples[("viro_watch_state", labels)] == metrics.STATE_NUMBERS[point["state"]]
        assert ("viro_watch_fault_estimate", labels) not in samples  # no validation
    for kind in metrics.KINDS:
        assert samples[("viro_watch_open_episodes", (("kind", kind), ("model", "demo")))] \
            == sum(e["kind"] == kind for e in shown["open"])
    assert samples[("viro_watch_last_scored_seconds", (("model", "demo"),))] \
        == times.parse(shown["last_scored"])
    assert samples[("viro_watch_stale", (("model", "demo"),))] == 0


def test_the_fault_estimate_of_each_point_is_a_gauge_where_the_model_gives_one():
    snapshot = {"models": [{"name": 'a "quoted" model', "last_scored": "2021-06-01 00:10:00",
                            "stale": True, "open": [{"kind": "process"}],
                            "points": [{"name": "P\\1", "state": "alarm", "residual": 2.5,
                                        "fault": -4.25},
                                       {"name": "P2", "state": "-", "residual": None,
                                        "fault": None}]}]}
    text = metrics.exposition(lambda: snapshot).decode("utf-8")
    samples = {(s.name, tuple(sorted(s.labels.items()))): s.value
               for family in text_string_to_metric_families(text) for s in family.samples}
    model = ("model", 'a "quoted" model')
    assert samples[("viro_watch_fault_estimate", (model, ("point", "P\\1")))] == -4.25
    assert samples[("viro_watch_state", (model, ("point", "P2")))] == -1
    assert ("viro_watch_residual", (model, ("point", "P2"))) not in samples
    assert samples[("viro_watch_open_episodes", (("kind", "process"), model))] == 1
    assert samples[("viro_watch_stale", (model,))] == 1


def test_an_acknowledgement_is_kept_in_the_store_with_its_first_time(watched):
    serve, watcher, _ = watched
    base = serve()
    episode = state.current(watcher.connection)["models"][0]["open"][0]["id"]
    url = base + "/api/episodes/%s/ack" % episode
    first = requests.post(url, json={}, timeout=10)
    assert first.status_code == 200 and first.json()["id"] == episode
    when = first.json()["acknowledged"]
    times.parse(when)  # a time text
    again = requests.post(url, json={}, timeout=10)
    assert again.json()["acknowledged"] == when
    reread = state.current(state.connect(watcher.store.path))["models"][0]["open"]
    assert [e["acknowledged"] for e in reread if e["id"] == episode] == [when]
    shown = requests.get(base + "/api/state", timeout=10).json()["models"][0]["open"]
    assert [e["acknowledged"] for e in shown if e["id"] == episode] == [when]


@pytest.mark.parametrize("method, path, body, status", [
    ("POST", "/api/episodes/no-such-episode/ack", {"json": {}}, 404),
    # a form another site could post is not taken
    ("POST", "/api/episodes/ID/ack", {"data": "x=1"}, 415),
    ("GET", "/api/episodes/ID/ack", {}, 405),
    ("POST", "/api/state", {"json": {}}, 405),
    ("GET", "/nothing-here", {}, 404),
])
def test_requests_the_page_does_not_take(watched, method, path, body, status):
    serve, watcher, _ = watched
    episode = state.current(watcher.connection)["models"][0]["open"][0]["id"]
    answer = requests.request(method, serve() + path.replace("ID", episode), timeout=10,
                              **body)
    assert answer.status_code == status
    assert answer.json()["error"]
    assert state.current(watcher.connection)["models"][0]["open"][0]["acknowledged"] is None


@pytest.mark.parametrize("method, path", [
    ("GET", "/api/state"), ("GET", "/metrics"), ("POST", "/api/episodes/ID/ack")])
@pytest.mark.parametrize("authorization, status", [
    (None, 401), ("Bearer wrong-token-of-enough-length", 401), ("Basic " + TOKEN, 401),
    ("Bearer " + TOKEN, 200)])
def test_with_a_token_every_request_for_data_carries_it(watched, method, path,
                                                        authorization, status):
    serve, watcher, _ = watched
    episode = state.current(watcher.connection)["models"][0]["open"][0]["id"]
    headers = {} if authorization is None else {"Authorization": authorization}
    answer = requests.request(method, serve(TOKEN) + path.replace("ID", episode),
                              headers=headers, json={}, timeout=10)
    assert answer.status_code == status
    acknowledged = state.current(watcher.connection)["models"][0]["open"][0]["acknowledged"]
    assert (acknowledged is not None) == (status == 200 and method == "POST")


def test_the_page_itself_holds_no_data_and_is_served_without_the_token(watched):
    serve, _, _ = watched
    answer = requests.get(serve(TOKEN) + "/", timeout=10)
    assert answer.status_code == 200 and answer.headers["Content-Type"].startswith("text/html")
    assert demo.WINDINGS[0] not in answer.text
    own = answer.text.replace("http://www.w3.org/2000/svg", "")  # a name, not fetched
    assert "http://" not in own and "https://" not in own and " src=" not in own
    assert "connect-src 'self'" in answer.headers["Content-Security-Policy"]


def test_a_store_that_cannot_be_read_is_a_503_in_one_line(watched, monkeypatch):
    serve, _, live = watched
    base = serve()

    def busy():
        raise sqlite3.OperationalError("database is locked")
    monkeypatch.setattr(live, "snapshot", busy)
    for path in ("/api/state", "/metrics"):
        answer = requests.get(base + path, timeout=10)
        assert answer.status_code == 503
        assert answer.json()["error"] == ("the history store cannot be read now: database "
                                          "is locked")


@pytest.mark.parametrize("cycles_since, stale", [(0, False), (2.9, False), (3.1, True)])
def test_data_stopped_after_three_cycles_without_a_new_row(watched, cycles_since, stale):
    _, watcher, live = watched
    scored_at = state.current(watcher.connection)["models"][0]["scored_at"]
    live.clock = lambda: scored_at + cycles_since * live.every
    assert live.snapshot()["models"][0]["stale"] is stale


@pytest.mark.parametrize("address, token_file, message", [
    ("0.0.0.0:8080", False, "--http 0.0.0.0:8080 may be reached from other machines"),
    ("127.0.0.1", False, "--http 127.0.0.1 is not HOST:PORT"),
    ("127.0.0.1:70000", False, "--http 127.0.0.1:70000 is not HOST:PORT"),
    ("0.0.0.0:8080", True, "may be read by others"),
    (None, True, "--token-file is the token of --http"),
])
def test_an_address_off_loopback_needs_a_token_file(trained, tmp_path, address, token_file,
                                                    message):
    path, _, _ = trained
    store = str(tmp_path / "history.sqlite")
    with HistoryStore(store):
        pass
    options = []
    if token_file:
        loose = tmp_path / "token"
        loose.write_text(TOKEN)
        loose.chmod(0o644)
        options = ["--token-file", str(loose)]
    if address is not None:
        options += ["--http", address]
    done = run_viro("watch", path, "--history", store, "--once", *options)
    assert done.returncode == 2
    assert message in done.stderr and len(done.stderr.strip().splitlines()) == 1
    with HistoryStore(store, readonly=True) as reread:
        # refused before the watcher kept anything
        assert not reread._connection().execute(
            "SELECT name FROM sqlite_master WHERE name = 'watch_model'").fetchall()
