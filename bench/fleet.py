"""A fleet of 32 trainings over the demo history: one at a time against as many at once as
there are cores; threads against worker processes; a Dask cluster on loopback against
two local jobs.

    python bench/fleet.py [--jobs N] [--skip-dask] [--skip-processes]

The requests are the sample request over its three periods a minute apart, for four
point groups and several layer sizes, four seeds each; each trains for seconds alone.
All ratios come from this one run. The fleet runs through viro's own fleet code
(viro.training.fleet) against one embedded cleaning service; the worker-process variant trains
the same requests through the same training call in a pool of spawned processes, for
the choice of mechanism. The Dask cluster is a scheduler and two one-thread workers,
each a process of its own on 127.0.0.1; both sides are warmed up (the module loaded
everywhere) before they are timed. OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE are unset
for this process, as in kernel_speed.py.
"""
import argparse
import concurrent.futures
import json
import multiprocessing
import os
import socket
import subprocess
import sys
import tempfile
import time

from bench_setup import ROOT, prepare

prepare("fleet")
sys.path.insert(0, os.path.join(ROOT, "python"))

from viro.history import demo  # noqa: E402
from viro.training import fleet, progress as progress_display, trainer  # noqa: E402
from viro.service.server import EmbeddedService  # noqa: E402
from viro.service.settings import Settings  # noqa: E402
from viro.history.store import HistoryStore  # noqa: E402

GROUPS = {
    "all": list(demo.POINTS),
    "bearing": [demo.BEARING, demo.VIBRATION, demo.CURRENT],
    "windings": [demo.CURRENT, *demo.WINDINGS],
}
CONFIGS = [("all", (30, 6, 30)), ("all", (24, 4, 24)), ("all", (16, 3, 16)),
           ("all", (20, 5, 20)), ("bearing", (30, 6, 30)), ("bearing", (24, 4, 24)),
           ("bearing", (16, 3, 16)), ("windings", (30, 6, 30))]
SEEDS = (0, 1, 2, 3)


def requests():
    with open(os.path.join(ROOT, "python", "viro", "sample_request.json"),
              encoding="utf-8") as f:
        base = json.load(f)
    made = {}
    for group, layer in CONFIGS:
        for seed in SEEDS:
            request = json.loads(json.dumps(base))
            points = GROUPS[group]
            data = request["Train_Data"]
            data["points"] = ",".join(points)
            data["dead"] = ",".join("1" for _ in points)
            data["limit"] = ",".join("0" for _ in points)
            data["uplow"] = ";".join("null,null" for _ in points)
            data["interval"] = 60000
            request["layer"] = list(layer)
            request["seed"] = seed
            made["%s_%d_%d_%d_s%d" % (group, *layer, seed)] = request
    return made


def timed_fleet(folder, directory, pool):
    os.makedirs(directory, exist_ok=True)
    jobs = fleet.plan([folder], directory)
    started = time.perf_counter()
    summary = fleet.run(jobs, pool, progress_display.Quiet(), fleet.Ledger(directory, jobs),
                        force=True)
    seconds = time.perf_counter() - started
    bad = [r for r in summary.results if not r.ok]
    if bad:
        sys.exit("fleet failed: %s" % "; ".join(r.job.name + ": " + r.message for r in bad))
    return seconds, summary


def contents(directory, names):
    found = {}
    for name in names:
        with open(os.path.join(directory, name + ".model.json"), encoding="utf-8") as f:
            kept = json.load(f)
        kept.pop("trained")
        found[name] = kept
    return found


def _in_process(request, address, seed):
    return fleet.train_request(request, address, seed).outcome.portable()


def _load(address):
    trainer.load(address)


def timed_processes(made, address, workers):
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(workers, mp_context=context) as pool:
        list(pool.map(_load, [address] * workers))  # every worker loaded
        started = time.perf_counter()
        # submitted in the order the fleet submits them: the largest first
        order = sorted(made, key=lambda name: -fleet.expected_work(made[name]))
        futures = {name: pool.submit(_in_process, made[name], address, made[name]["seed"])
                   for name in order}
        outcomes = [futures[name].result() for name in made]
        seconds = time.perf_counter() - started
    return seconds, outcomes


_KERNEL = """
import sys, time, numpy as np
import VIRO_Train
d = np.random.default_rng(int(sys.argv[1])).uniform(-1, 1, size=(1931, 6))
VIRO_Train.cur_viro(1931, 6, 30, np.array([30, 6, 30]), d)
sys.stdout.write("ready\\n"); sys.stdout.flush(); sys.stdin.readline()
t = time.perf_counter(); VIRO_Train.cur_viro(1931, 6, 400, np.array([30, 6, 30]), d)
print(time.perf_counter() - t)
"""


def machine_ceiling(workers):
    """The same bare kernel run in `workers` processes at once: the mean time of one
    against one run alone. No Python, no service, no scheduling: what the processors
    themselves give when all of them compute."""
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python", "viro", "host"))

    def together(n):
        children = [subprocess.Popen([sys.executable, "-c", _KERNEL, str(k)], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True) for k in range(n)]
        for child in children:
            child.stdout.readline()
        for child in children:
            child.stdin.write("\n")
            child.stdin.flush()
        found = [float(child.stdout.readline()) for child in children]
        for child in children:
            child.wait()
        return sum(found) / n

    alone = min(together(1) for _ in range(3))
    return alone / together(workers)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_cluster(workers):
    dask = os.path.join(os.path.dirname(sys.executable), "dask")
    port = free_port()
    address = "tcp://127.0.0.1:%d" % port
    quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    processes = [subprocess.Popen([dask, "scheduler", "--host", "127.0.0.1", "--port",
                                   str(port), "--no-dashboard"], **quiet)]
    for _ in range(workers):
        processes.append(subprocess.Popen(
            [dask, "worker", address, "--nthreads", "1", "--host", "127.0.0.1",
             "--no-dashboard", "--no-nanny"], **quiet))
    from distributed import Client

    with Client(address, timeout="60s") as client:
        client.wait_for_workers(workers, timeout=120)
        client.run(_load, None)
    return address, processes


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--jobs", type=int, default=os.cpu_count(),
                        help="trainings at once for the parallel run (default: cores)")
    parser.add_argument("--skip-dask", action="store_true")
    parser.add_argument("--skip-processes", action="store_true")
    options = parser.parse_args()
    cores = os.cpu_count()
    work = tempfile.mkdtemp(prefix="viro-fleet-bench-")
    history = os.path.join(work, "history.sqlite")
    with HistoryStore(history) as store:
        demo.write(store)
    made = requests()
    folder = os.path.join(work, "requests")
    os.makedirs(folder)
    for name, request in made.items():
        with open(os.path.join(folder, name + ".json"), "w", encoding="utf-8") as f:
            json.dump(request, f)
    print("fleet: %d requests, %d cores, parallel jobs %d" % (len(made), cores, options.jobs))
    ceiling = machine_ceiling(options.jobs)
    print("  the bare kernel in %d processes at once runs at %.2f of its speed alone: the "
          "most any fleet gets here is %.2f x the cores" % (options.jobs, ceiling,
                                                          ceiling * options.jobs / cores))

    with EmbeddedService(history, Settings(threads=32)) as service:
        trainer.load(service.address)
        one, summary = timed_fleet(folder, os.path.join(work, "one"),
                                   fleet.LocalPool(1, service.address))
        alone = sorted(r.seconds for r in summary.results)
        print("  --jobs 1:  %7.2f s  (each alone %.2f .. %.2f s, %d under 2 s)" % (
            one, alone[0], alone[-1], sum(1 for s in alone if s < 2.0)))
        many, _ = timed_fleet(folder, os.path.join(work, "many"),
                              fleet.LocalPool(options.jobs, service.address))
        speedup = one / many
        print("  --jobs %d: %7.2f s  speed-up %.2f x = %.2f x the %d cores" % (
            options.jobs, many, speedup, speedup / cores, cores))
        reference = contents(os.path.join(work, "one"), made)
        same = contents(os.path.join(work, "many"), made) == reference
        print("  models of --jobs 1 and --jobs %d identical: %s" % (options.jobs, same))

        if not options.skip_processes:
            seconds, outcomes = timed_processes(made, service.address, options.jobs)
            ours = [json.loads(reference[name]["document"]) for name in made]
            print("  %d worker processes: %7.2f s  (threads %.2f s: processes take %.2f x "
                  "as long; documents identical: %s)" % (
                      options.jobs, seconds, many, seconds / many,
                      [o.document for o in outcomes] == ours))

        if not options.skip_dask:
            address, processes = start_cluster(2)
            try:
                two, _ = timed_fleet(folder, os.path.join(work, "two"),
                                     fleet.LocalPool(2, service.address))
                dask, _ = timed_fleet(folder, os.path.join(work, "dask"),
                                      fleet.ClusterPool(address, service.address))
            finally:
                for process in processes:
                    process.kill()
                    process.wait()
            print("  --jobs 2:  %7.2f s;  Dask, 2 one-thread workers: %7.2f s;  overhead "
                  "%+.1f %%" % (two, dask, 100.0 * (dask / two - 1.0)))
            print("  models of Dask and --jobs 1 identical: %s" % (
                contents(os.path.join(work, "dask"), made) == reference))
    print("  work folder %s (remove it when done)" % work)


if __name__ == "__main__":
    main()
