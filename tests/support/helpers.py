"""What several test modules share: where things are, the sample training request and
data for it, the lines the module's traceback entries name, free loopback ports, a fresh
interpreter, the viro command run in this process, numpy with a generator per thread, a
fake cleaning service, a small history store with the means to query the real service
about it (the WSGI application called directly, or over loopback HTTP), and the demo
model trained and fed its monitoring stretch.

pytest finds this folder through `pythonpath` in pyproject.toml."""
import collections
import contextlib
import hashlib
import http.client
import http.server
import io
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time
import traceback
import urllib.parse

import numpy as np
from hypothesis import HealthCheck, settings

from viro import cli
from viro.history import demo, times
from viro.history.store import HistoryStore
from viro.monitoring import model as model_file
from viro.service import PATH
from viro.service.query import NAMES as QUERY_NAMES
from viro.service.server import EmbeddedService
from viro.training import folds, trainer

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTHON = os.path.join(ROOT, "python")
# The module imports the host application's modules config, smote and VIRO_Fit as
# top-level names; the stand-ins here play that part.
HOST = os.path.join(PYTHON, "viro", "host")
# Set by scripts/sanitize.sh: AddressSanitizer aborts on an allocation it cannot serve
# instead of failing it, and keeps freed memory in quarantine.
SANITIZED = os.environ.get("VIRO_SANITIZED") == "1"
# The property tests' examples per property (a longer campaign sets more) and settings.
FUZZ_EXAMPLES = int(os.environ.get("VIRO_FUZZ_EXAMPLES", "150"))
FUZZ = settings(max_examples=FUZZ_EXAMPLES, deadline=None, derandomize=True,
                suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])


# The trainer's sample request, as its text.
SAMPLE_REQUEST_TEXT = (
    '{"layer":[5,2,5],"Train_Data":{"time":"2020-10-14 04:10:28,2020-10-17 14:53:00;'
    '2021-04-07 07:32:47,2021-04-16 08:39:01;2021-06-01 18:48:17,2021-06-03 14:29:40",'
    '"points":"QZ7_40MAG20CT362,QZ7_40MAG20AN002GT,QZ7_40MAG20CE102,QZ7_40MAG20CT312,'
    'QZ7_40MAG20CT322,QZ7_40MAG20CT332","interval":300000,"dead":"1,1,1,1,1,1",'
    '"limit":"0,0,0,0,0,0","uplow":"null,null;null,null;null,null;null,null;null,null;'
    'null,null"},"type":"VIRO","conditon":"[QZ7_40MAG20CE102]>20","epoch":"10000"}')


def sample_request():
    return json.loads(SAMPLE_REQUEST_TEXT)


# The line each traceback entry of the module names, by callable and the statement of
# its body the line stands for; "init VIRO_Train" is the load.
LINES = {
    "init VIRO_Train": {"pyplot": 12, "jit": 13, "smote": 17, "config": 18, "requests": 21,
                        "jenkspy": 23, "xlrd": 24, "VIRO_Fit": 25, "jit_decorator": 114},
    "Model.__init__": {"definition": 28, "sigma": 33},
    "VIRO": {"definition": 37, "shape": 38, "column_max": 39, "print_first_node": 47,
             "training": 48},
    "cur_viro": {"definition": 115, "error_curve": 116, "sample_errors": 117,
                 "mapping_weights": 118, "bottleneck_weights": 120,
                 "demapping_weights": 122, "sample_row": 135, "mapping": 137},
    "isnumber": {"definition": 179, "digits": 181},
    "clearmain": {"definition": 189, "training": 258},
}


def entry(callable_name, statement):
    """The traceback entry, (function name, line), the module adds when ``statement`` of
    ``callable_name`` fails."""
    return ("VIRO_Train." + callable_name, LINES[callable_name][statement])


def short_demo_request(**extra):
    """The demo's sample request over its shortest period, with oversampling of high
    current (so that the oversampling's draws are part of every model)."""
    with open(demo.SAMPLE_REQUEST, encoding="utf-8") as f:
        request = json.load(f)
    request["Train_Data"]["time"] = "2021-06-01 18:48:17,2021-06-03 14:29:40"
    request["layer"] = [4, 2, 4]
    request["smote"] = True
    request["smote_config"] = [{"LAY_CHECKED": True, "pointId": demo.CURRENT, "number": 40,
                                "max": 60, "min": 45}]
    request.update(extra)
    return request


def module_entries(error):
    """(function name, line) of every traceback entry the module added to an error."""
    return [(frame.name, frame.lineno) for frame in traceback.extract_tb(error.__traceback__)
            if frame.filename.startswith("VIRO_Train.")]


def correlated_series(points, rows=60, seed=0):
    """Cleaned series (one list per point) that move together, as a service answers."""
    rng = np.random.default_rng(seed)
    latent = rng.uniform(-1, 1, size=rows)
    return [list(np.round(30 + 5 * (k + 1) * latent + rng.normal(scale=0.2, size=rows), 3))
            for k in range(points)]


def free_port():
    """A loopback port nothing listens on (just now)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def refused(address):
    """Whether a connection to HOST:PORT is refused."""
    host, port = address.split(":")
    try:
        socket.create_connection((host, int(port)), timeout=2).close()
    except OSError:
        return True
    return False


def run_python(code, extra_path=(), env=None, args=()):
    """Runs `code` (with the command-line arguments `args`) in a fresh interpreter whose
    path starts with `extra_path` and then the stand-in host modules; returns the
    completed process."""
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.pathsep.join(
        list(extra_path) + [HOST, full_env.get("PYTHONPATH", "")])
    if env:
        full_env.update(env)
    return subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True,
                          env=full_env, timeout=300)


class PerThreadNumpy:
    """numpy, except that random.rand draws from a generator of the calling thread."""

    def __init__(self):
        self.local = threading.local()
        self.random = self

    def seed(self, value):
        self.local.state = np.random.RandomState(value)

    def rand(self, *shape):
        return self.local.state.random_sample(shape)

    def __getattr__(self, name):
        return getattr(np, name)


class FakeCleaningService:
    """An HTTP server on 127.0.0.1 in a thread of the test process, answering every GET
    with a configured body and recording each query it receives."""

    def __init__(self, responder=None):
        self.queries = []  # (raw path, path, {name: [decoded values]})
        self.headers = []  # the request headers of each query, in the same order
        self.status = 200
        self.body = "{}"
        self.charset = "utf-8"  # the answer's declared charset; None: none declared
        # responder(parameters) -> body, for answers that depend on the query
        self.responder = responder
        # how many of the next queries get their connection closed without an answer
        self.unanswered = 0
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                parsed = urllib.parse.urlsplit(self.path)
                query = urllib.parse.parse_qs(parsed.query, keep_blank_values=True)
                service.queries.append((self.path, parsed.path, query))
                service.headers.append(dict(self.headers))
                if service.unanswered > 0:
                    service.unanswered -= 1
                    self.close_connection = True
                    return
                text = service.body
                if service.responder is not None:
                    text = service.responder({k: v[0] for k, v in query.items()})
                charset = service.charset
                body = text.encode(charset or "utf-8")
                self.send_response(service.status)
                self.send_header("Content-Type", "application/json" +
                                 ("; charset=" + charset if charset else ""))
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.address = "127.0.0.1:%d" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, args=(0.05,), daemon=True)
        self.thread.start()

    def answer(self, clear_data, before=None, after=None, status=200):
        """Answers with cleaned series (one list per point)."""
        rows = len(clear_data[0]) if clear_data else 0
        self.body = json.dumps({"ClearData": clear_data,
                                "BeforeCleanSamNum": rows + 10 if before is None else before,
                                "AfterCleanSamNum": rows if after is None else after})
        self.status = status

    def last_parameters(self):
        """The five parameters of the last query, decoded."""
        _, path, query = self.queries[-1]
        assert path == PATH
        assert sorted(query) == sorted(QUERY_NAMES)
        assert all(len(values) == 1 for values in query.values())
        return {name: query[name][0] for name in QUERY_NAMES}

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=5)


# A small history store and queries about it.
T0 = times.parse("2021-03-01 00:00:00")
HOURS = 6
# A stored point whose name reads like SQL: it is only a name.
SQL_NAME = "x'); DROP TABLE chunk; --"
POINTS = ("A", "B", "C d", SQL_NAME)


def at(offset):
    return times.format(T0 + offset)


def items(*names, dead=()):
    return str([{"ItemName": name, "ClearDeadZone": "true" if name in dead else "false"}
                for name in names])


def periods(*spans):
    """spans: (start, end) in seconds after T0."""
    return str([{"StartingTime": at(a), "TerminalTime": at(b)} for a, b in spans])


GOOD = {"ItemsInfo": items("A", "B", dead=("A",)), "SamplingTimePeriods": periods((0, 1800)),
        "Constraint": "1==1 and ([A]>1)", "SamplingPeriod": "60000", "DCount": "5"}


def make_store(path):
    """HOURS hours of minute samples: A a slow ramp with stuck stretches, B a sine, "C d"
    with an hour-and-a-half hole, the SQL-named point a constant."""
    minutes = np.arange(HOURS * 60)
    stamps = T0 + 60 * minutes
    ramp = np.round(minutes / 7.0) + 1.0
    with HistoryStore(path) as store, store.writer() as writer:
        writer.add("A", stamps, ramp)
        writer.add("B", stamps, np.round(10 * np.sin(minutes / 9.0), 3))
        hole = (minutes < 60) | (minutes >= 150)
        writer.add("C d", stamps[hole], 0.5 * minutes[hole])
        writer.add(SQL_NAME, stamps, np.full(len(stamps), 7.25))
    return path


def digest(path):
    with open(path, "rb") as handle:
        return hashlib.sha256(handle.read()).hexdigest()


def encode(parameters):
    """The query string as the trainer builds it: every value percent-encoded from its
    UTF-8 bytes (lone surrogates as the bytes they would have), in the order given."""
    return "&".join("%s=%s" % (name, urllib.parse.quote(
        value.encode("utf-8", "surrogatepass"), safe="")) for name, value in parameters.items())


def call(app, query_string, path=PATH, method="GET"):
    """(status, headers, body) of the WSGI application for a raw query string, given as
    the text of its bytes the way a WSGI server hands it over."""
    answer = {}

    def start_response(status, headers, exc_info=None):
        answer["status"], answer["headers"] = int(status.split()[0]), dict(headers)

    body = b"".join(app({"REQUEST_METHOD": method, "PATH_INFO": path,
                         "QUERY_STRING": query_string, "SERVER_NAME": "127.0.0.1",
                         "SERVER_PORT": "0", "wsgi.url_scheme": "http"}, start_response))
    return answer["status"], answer["headers"], body


def http_get(address, query_string, timeout=30, path=PATH):
    """(status, headers, body) of a GET over a fresh loopback connection."""
    host, port = address.split(":")
    connection = http.client.HTTPConnection(host, int(port), timeout=timeout)
    try:
        connection.request("GET", path + "?" + query_string)
        response = connection.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        connection.close()


def check_answer(status, headers, body):
    """The answer is a JSON object of the right form for its status: the cleaned series
    and their counts for 200, a message for 400. Returns the parsed document."""
    assert status in (200, 400), (status, body[:300])
    assert headers["Content-Type"] == "application/json; charset=utf-8"
    assert int(headers["Content-Length"]) == len(body)
    document = json.loads(body.decode("utf-8"))
    assert isinstance(document, dict)
    if status == 400:
        assert set(document) == {"message"} and isinstance(document["message"], str)
        assert document["message"]
    else:
        assert set(document) == {"ClearData", "BeforeCleanSamNum", "AfterCleanSamNum"}
        before, after = document["BeforeCleanSamNum"], document["AfterCleanSamNum"]
        assert isinstance(before, int) and isinstance(after, int) and 0 <= after <= before
        assert all(isinstance(series, list) and len(series) == after
                   for series in document["ClearData"])
    return document


def train_alone(history, request, seed=0, fold_count=0):
    """Trains ``request`` over the history store file ``history`` through viro's trainer;
    returns (trainer.Outcome, the cleaned training samples as a rows x points array,
    the validation member of ``fold_count`` fold models or None)."""
    beside = folds.Beside(fold_count, seed) if fold_count else None
    with EmbeddedService(history) as service:
        outcome = trainer.train(request, service.address, seed=seed, before_training=beside)
        cleaned = service.last_cleaned
    samples = np.column_stack(cleaned.series) if cleaned and cleaned.series else []
    validation = beside.validation(request, outcome) if beside is not None else None
    return outcome, np.asarray(samples, dtype=float), validation


def trained_demo_model(folder, seed=0, fold_count=0):
    """The demo history and the sample request trained on it, in ``folder``: (history
    path, model file path, the cleaned training samples); with ``fold_count``, the model
    file holds the validation of that many fold models."""
    history = os.path.join(str(folder), "history.sqlite")
    with HistoryStore(history) as store:
        demo.write(store)
    request = sample_request()
    outcome, samples, validation = train_alone(history, request, seed=seed,
                                               fold_count=fold_count)
    path = os.path.join(str(folder), "demo.model.json")
    model_file.write(path, request, outcome, validation=validation)
    return history, path, samples


# The demo model watching its monitoring stretch.
def watched_demo_model(folder, fold_count=0):
    """The demo model trained in ``folder`` (see trained_demo_model) as a watcher
    takes it: (model file path, Model, the monitoring stretch {point: (times,
    values)})."""
    _, path, _ = trained_demo_model(folder, fold_count=fold_count)
    return path, model_file.load_model(path), demo.monitoring_history()


def demo_at(hours):
    """The time (seconds since the epoch) ``hours`` into the demo's monitoring stretch."""
    return times.parse(demo.MONITORING[0]) + int(round(hours * 3600))


def feed(store_path, history, first, last):
    """Writes the values of ``history`` ({point: (times, values)}) with first <= time <
    last into the history store file ``store_path``."""
    with HistoryStore(store_path) as store, store.writer() as writer:
        for name, (stamps, values) in history.items():
            keep = (stamps >= first) & (stamps < last)
            writer.add(name, stamps[keep], values[keep])


def with_defaults(args, defaults):
    """Command-line options ``args`` (option, value, option, value ...) followed by each
    option of ``defaults`` (a dict) that ``args`` does not give."""
    given = set(args[::2])
    return list(args) + [part for option, value in defaults.items() if option not in given
                         for part in (option, value)]


Ran = collections.namedtuple("Ran", "returncode stdout stderr")


def run_viro(*args):
    """`viro ARGS` run in this process through viro.cli.main, without the caller's
    VIRO_HISTORY: its exit status and what it printed, as (returncode, stdout, stderr).
    --help and argparse's usage errors end main with SystemExit, whose code is the status
    then."""
    saved = os.environ.pop("VIRO_HISTORY", None)
    out, err = io.StringIO(), io.StringIO()
    try:
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            try:
                status = cli.main([str(arg) for arg in args])
            except SystemExit as exit:
                status = exit.code
    finally:
        if saved is not None:
            os.environ["VIRO_HISTORY"] = saved
    return Ran(status, out.getvalue(), err.getvalue())


def viro_environment():
    """The environment of a fresh interpreter running viro: this checkout's package first
    on the path, without the caller's VIRO_HISTORY and VIRO_CLEAN_IP."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([PYTHON, env.get("PYTHONPATH", "")])
    env.pop("VIRO_HISTORY", None)
    env.pop("VIRO_CLEAN_IP", None)
    return env


def viro_command(*args, cwd=None, timeout=600, **streams):
    """`python -m viro ARGS` in a fresh interpreter (``viro_environment``), for what
    needs a process of its own (signals, a closed pipe, a server), run to its end; its
    output captured unless ``streams`` (subprocess.run's stdout, stderr) say
    otherwise."""
    if not streams:
        streams = dict(capture_output=True)
    return subprocess.run([sys.executable, "-m", "viro", *map(str, args)], text=True,
                          env=viro_environment(), cwd=cwd, timeout=timeout, **streams)


# Run by ``ending_with_this_process``: asks the kernel for SIGKILL when the parent ends
# (PR_SET_PDEATHSIG, kept across exec), then becomes the command.
_ENDING_WITH_PARENT = """
import ctypes, os, signal, sys
ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)
if os.getppid() != int(sys.argv[1]):
    sys.exit("the test process ended before its child started")
os.execv(sys.argv[2], sys.argv[2:])
"""


def ending_with_this_process(command):
    """``command`` (a list starting with a program's path) started so that it is
    killed when the test process ends, however that ends: a server a test starts never
    outlives a killed test run. Start it from the thread that keeps it (the kernel
    counts the starting thread's end as its parent's)."""
    return [sys.executable, "-c", _ENDING_WITH_PARENT, str(os.getpid()), *map(str, command)]


def viro_process(*args, **popen):
    """`python -m viro ARGS` started in a fresh interpreter (``viro_environment``) and
    left running, killed if the test process ends first: its subprocess.Popen, with text
    streams, stdout and stderr piped unless ``popen`` says otherwise."""
    options = dict(stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    options.update(popen)
    return subprocess.Popen(ending_with_this_process([sys.executable, "-m", "viro", *args]),
                            env=viro_environment(), **options)


@contextlib.contextmanager
def reaped(process):
    """``process`` (a subprocess.Popen) while the block runs; killed and waited for when
    it still runs after the block, however the block ended, so that no test leaves a
    process behind."""
    try:
        yield process
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()


def ctrl_c(process, timeout):
    """Ctrl-C to ``process``'s group (started with start_new_session=True), as a terminal
    sends it; its (stdout, stderr) once it has ended, and how long that took printed."""
    sent = time.monotonic()
    os.killpg(process.pid, signal.SIGINT)
    ended = process.communicate(timeout=timeout)
    print("ended %.2f s after Ctrl-C" % (time.monotonic() - sent))
    return ended
