"""Speed of the cleaning service: one query for 50 points over a year on a 5-minute grid.

    python bench/service_query.py [--points 50] [--days 365] [--stored-step 300]
                                  [--runs 3] [--history FILE]
                                  [--clients 16] [--threads 16] [--answers 32]

Builds a synthetic history store (values every --stored-step seconds; in a temporary
folder unless --history names a file to keep), starts the service embedded on a free
loopback port and sends the query the trainer would send, --runs times. Prints the
store's size and build time, then for each run the time to the complete answer over
HTTP, the answer's size, and the time a client takes to parse it as JSON.

With --clients N, N client threads then send the same query at once until --answers
answers have come back, against one service process with --threads threads, and the
answers a second are printed: first with one client, then with N; then the same N
clients against `viro serve` in a process of its own (the embedded service shares the
clients' process and interpreter lock), and with --processes P against `viro serve
--processes P` (P processes sharing one port).
"""
import concurrent.futures
import contextlib
import argparse
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

import numpy as np
import requests

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "python"))

from viro.service import PATH  # noqa: E402
from viro.history import times  # noqa: E402
from viro.service.server import EmbeddedService  # noqa: E402
from viro.service.settings import Settings  # noqa: E402
from viro.history.store import HistoryStore  # noqa: E402

START = "2023-01-01 00:00:00"


def build(path, points, days, step):
    first = times.parse(START)
    stamps = first + np.arange(0, days * 86400 + 1, step, dtype=np.int64)
    rng = np.random.default_rng(0)
    load = np.clip(0.7 + 0.2 * np.sin(np.arange(len(stamps)) * step * 2 * np.pi / 86400)
                   + np.cumsum(rng.normal(scale=0.002, size=len(stamps))), 0.0, 1.0)
    with HistoryStore(path) as store, store.writer() as writer:
        for k in range(points):
            values = np.round(10 + (k + 1) * 40 * load + rng.normal(size=len(stamps)), 3)
            writer.add("P%02d" % (k + 1), stamps, values)
    return len(stamps) * points


def query_url(address, points, days):
    items = [{"ItemName": "P%02d" % (k + 1), "ClearDeadZone": "true"} for k in range(points)]
    end = times.format(times.parse(START) + days * 86400)
    periods = [{"StartingTime": START, "TerminalTime": end}]
    values = [str(items), str(periods), "1==1 and ([P01]>20)", "300000"]
    quoted = [urllib.parse.quote(v, safe="") for v in values]
    return ("http://%s%s?ItemsInfo=%s&SamplingTimePeriods=%s&Constraint=%s&SamplingPeriod=%s"
            "&DCount=%d" % (address, PATH, *quoted, 5))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--points", type=int, default=50)
    parser.add_argument("--days", type=int, default=365)
    parser.add_argument("--stored-step", type=int, default=300, metavar="SECONDS")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--history", metavar="FILE")
    parser.add_argument("--clients", type=int, default=0)
    parser.add_argument("--threads", type=int, default=16)
    parser.add_argument("--answers", type=int, default=32)
    parser.add_argument("--processes", type=int, default=0)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as folder:
        path = args.history or os.path.join(folder, "bench.sqlite")
        started = time.perf_counter()
        if not os.path.exists(path):
            count = build(path, args.points, args.days, args.stored_step)
            print("store: %d points, %d values (every %d s), built in %.1f s, %.0f MB"
                  % (args.points, count, args.stored_step, time.perf_counter() - started,
                     os.path.getsize(path) / 1e6))
        if args.clients:
            concurrent_answers(path, args)
            return
        with EmbeddedService(path) as service:
            url = query_url(service.address, args.points, args.days)
            answer_times = []
            for run in range(args.runs):
                started = time.perf_counter()
                response = requests.get(url, timeout=600)
                answered = time.perf_counter() - started
                body = response.text
                started = time.perf_counter()
                document = json.loads(body)
                parsed = time.perf_counter() - started
                if response.status_code != 200:
                    sys.exit("the service answered %d: %s" % (response.status_code, body))
                answer_times.append(answered)
                print("run %d: answer in %.2f s (%d grid rows, %d kept, %.0f MB); "
                      "client JSON parse %.2f s" % (
                          run + 1, answered, document["BeforeCleanSamNum"],
                          document["AfterCleanSamNum"], len(body) / 1e6, parsed))
        print("%d points x %d days on a 5-minute grid: median answer %.2f s over %d runs"
              % (args.points, args.days, statistics.median(answer_times), args.runs))


def answers_a_second(url, clients, answers):
    """Answers a second when ``clients`` threads send the query until ``answers`` have
    come back in all."""
    sent = [0]
    lock = threading.Lock()

    def client():
        while True:
            with lock:
                if sent[0] >= answers:
                    return
                sent[0] += 1
            response = requests.get(url, timeout=600)
            if response.status_code != 200:
                raise RuntimeError("the service answered %d" % response.status_code)

    started = time.perf_counter()
    with concurrent.futures.ThreadPoolExecutor(clients) as pool:
        for done in [pool.submit(client) for _ in range(clients)]:
            done.result()
    return answers / (time.perf_counter() - started)


def concurrent_answers(path, args):
    settings = Settings(threads=args.threads)
    with EmbeddedService(path, settings) as service:
        url = query_url(service.address, args.points, args.days)
        requests.get(url, timeout=600)  # warm: the store's pages in the cache
        alone = answers_a_second(url, 1, max(2, args.answers // 8))
        together = answers_a_second(url, args.clients, args.answers)
    print("%d points x %d days, one service process with %d threads: %.2f answers a second "
          "with one client, %.2f with %d clients at once"
          % (args.points, args.days, args.threads, alone, together, args.clients))
    # the embedded service shares this process, and its interpreter lock, with the
    # clients' threads; `viro serve` answers from a process of its own
    for processes in dict.fromkeys([1] + ([args.processes] if args.processes else [])):
        with serving_processes(path, args.points, args.days, processes,
                               args.threads) as address:
            url = query_url(address, args.points, args.days)
            together = answers_a_second(url, args.clients, args.answers)
        print("  viro serve --processes %d --threads %d: %.2f answers a second with %d "
              "clients at once" % (processes, args.threads, together, args.clients))


@contextlib.contextmanager
def serving_processes(path, points, days, processes, threads):
    """The address of `viro serve --processes` over ``path`` on a free loopback port,
    answering; stopped at the end."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    server = subprocess.Popen(
        [sys.executable, "-m", "viro", "serve", "--history", path, "--port", str(port),
         "--processes", str(processes), "--threads", str(threads)],
        stderr=subprocess.DEVNULL)
    try:
        address = "127.0.0.1:%d" % port
        for _ in range(600):
            try:
                for _ in range(processes):  # every process has its pages warm
                    requests.get(query_url(address, points, days), timeout=600)
                break
            except requests.ConnectionError:
                time.sleep(0.1)
        yield address
    finally:
        server.send_signal(signal.SIGTERM)
        server.wait(30)


if __name__ == "__main__":
    main()
