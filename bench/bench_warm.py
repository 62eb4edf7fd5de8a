"""Warm starts, runs in flight and processors: a run at low load through a
service with warm starts and one without against a direct `docker run`; the
parallel benchmark for a range of runs in flight; two CPU-bound runs at once
against one; the memory that the waiting containers hold."""

import json
import os
import re
import subprocess
import threading
import time

from bench_lib import (Client, direct_run, load_template, pairwise, run_ok, say, spread,
                       with_engine)
import bench_runs

# What each language runs in the latency benchmark, and what it must print.
PROGRAMS = {
    "bash": ("echo hi", "hi\n"),
    "python": ("print('hi')", "hi\n"),
    "c": ('#include <stdio.h>\nint main(void) { puts("hi"); return 0; }', "hi\n"),
}

# A CPU-bound program: about a second of one processor, with a time limit
# that a loaded machine can't reach.
CPU_CODE = "n = 0\nfor i in range(12_000_000):\n    n += i\nprint(n)"
CPU_EXPECTED = f"{sum(range(12_000_000))}\n"


def posted(service, lang, code, expected):
    """One run on a connection of its own: a kept-alive one would reach the
    service's idle time-out between runs on a loaded machine."""
    client = Client(service.port)
    try:
        envelope = client.run(lang, code)
    finally:
        client.close()
    service.runs += 1
    if not run_ok(envelope, expected):
        raise RuntimeError(f"wrong answer from the service: {envelope}")


def timed(step):
    start = time.monotonic()
    step()
    return time.monotonic() - start


def latency(warm, cold, lang, rounds, pause, settings=None):
    """One run at a time, `pause` seconds apart (someone pressing Run): in
    each round a run through the service with warm starts, one through the
    service without (unless `cold` is None), and a direct `docker run` of the
    same script on the same line (the services' RUN_* `settings`), in
    rotating order. The pause follows every run, so that none is measured
    beside what the one before left to do (the pool replacing the container
    a warm run took)."""
    code, expected = PROGRAMS[lang]
    tpl = load_template(lang)
    sides = {
        "warm": lambda: posted(warm, lang, code, expected),
        "cold": lambda: posted(cold, lang, code, expected),
        "direct": lambda: direct_run(tpl, code, expected, settings=settings),
    }
    if cold is None:
        del sides["cold"]
    # The first run of the shape asks the pool for containers of its kind.
    for side in sides.values():
        with_engine(side)
    time.sleep(3)
    times = {side: [] for side in sides}
    order = list(sides)
    again = 0
    for i in range(rounds):
        turn = i % len(order)
        for side in order[turn:] + order[:turn]:
            seconds, retried = with_engine(lambda: timed(sides[side]))
            times[side].append(seconds)
            again += retried
            time.sleep(pause)
    figures = {"lang": lang, "rounds": rounds, "pause_s": pause, "rounds_run_again": again,
               "direct_s": spread(times["direct"])}
    for side in [side for side in order if side != "direct"]:
        figures[f"{side}_s"] = spread(times[side])
        figures[f"{side}_ratio"] = pairwise(times[side], times["direct"])
    return figures


def in_flight_sweep(make_service, values, clients, runs_each):
    """The parallel benchmark's service side for each number of runs in
    flight, each against direct loops run right after it."""
    figures = []
    for value in values:
        service = make_service(RUNS_IN_FLIGHT=str(value))
        try:
            (service_s, bad), _ = with_engine(
                lambda: bench_runs.parallel_service(service, clients, runs_each))
            service.wait_for_timers()
        finally:
            service.stop()
        (direct_s, direct_bad), _ = with_engine(
            lambda: bench_runs.parallel_direct(clients, runs_each))
        # Wrong answers are kept, not fatal: too many runs in flight shows as
        # runs that reach their time limit while their containers start.
        total = clients * runs_each
        figures.append({"in_flight": value, "service_runs_per_s": total / service_s,
                        "direct_runs_per_s": total / direct_s,
                        "ratio": direct_s / service_s,
                        "service_wrong": bad, "direct_wrong": direct_bad})
        say(f"  RUNS_IN_FLIGHT={value}: {total / service_s:.2f} runs/s ({bad} wrong), "
            f"direct {total / direct_s:.2f} runs/s ({direct_bad} wrong)")
    return {"clients": clients, "runs_each": runs_each, "values": figures}


def cpu_bound(make_service, rounds):
    """A CPU-bound run alone, then two at once, each pinned to any processor
    (the shipped templates) and to CPU 0 (as they were), and the same
    program on the host without containers; wall seconds. A
    service of its own, so that the pool has room for both shapes, and every
    step starts once the pool has its containers ready."""
    service = make_service()
    try:
        return _cpu_bound(service, rounds)
    finally:
        service.stop()


def _cpu_bound(service, rounds):
    lang_dir = os.path.join(service.workdir, "lang")
    tpl = load_template("python")
    for name, cpuset in (("cpu_any", ""), ("cpu_0", "0")):
        with open(os.path.join(lang_dir, name + ".json"), "w") as f:
            json.dump(dict(tpl, timeout=60, cpuset=cpuset), f)

    def one(lang):
        posted(service, lang, CPU_CODE, CPU_EXPECTED)

    def two(lang):
        threads = [threading.Thread(target=one, args=(lang,)) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    results = {}
    for lang in ("cpu_any", "cpu_0"):
        with_engine(lambda: one(lang))  # the shape's first run, and the pool's
        alone, together = [], []
        for _ in range(rounds):
            settle(service)
            alone.append(with_engine(lambda: timed(lambda: one(lang)))[0])
            settle(service)
            together.append(with_engine(lambda: timed(lambda: two(lang)))[0])
        results[lang] = {"one_s": spread(alone), "two_s": spread(together),
                         "ratio": pairwise(together, alone)}
        say(f"  {lang}: one {results[lang]['one_s']['median']:.2f} s, two at once "
            f"{results[lang]['two_s']['median']:.2f} s")

    # What the machine itself gives: the same program straight on the host, no
    # container, no service (two processors of a virtual machine need not
    # run two programs as fast as one).
    program = ["/usr/bin/python3", "-c", CPU_CODE]

    def host(count):
        children = [subprocess.Popen(program, stdout=subprocess.DEVNULL)
                    for _ in range(count)]
        for child in children:
            child.wait()

    alone, together = [], []
    for _ in range(rounds):
        time.sleep(1)
        alone.append(timed(lambda: host(1)))
        time.sleep(1)
        together.append(timed(lambda: host(2)))
    results["host"] = {"one_s": spread(alone), "two_s": spread(together),
                       "ratio": pairwise(together, alone)}
    say(f"  host: one {results['host']['one_s']['median']:.2f} s, two at once "
        f"{results['host']['two_s']['median']:.2f} s")
    return results


def settle(service, quiet_s=1.0, limit_s=30.0):
    """Waits until the service's waiting containers are all running and none
    has come or gone for `quiet_s` (at most `limit_s`): a step then starts
    beside no container start."""
    deadline = time.monotonic() + limit_s
    last, since = None, time.monotonic()
    while time.monotonic() < deadline:
        names = sorted(_waiting_clients(service.pid).values())
        running = []
        if names:
            running = subprocess.run(["docker", "ps", "-q", "--filter", "status=running",
                                      *[f"--filter=name=^/{n}$" for n in names]],
                                     capture_output=True, text=True).stdout.split()
        state = (names, len(running) == len(names))
        if state != last:
            last, since = state, time.monotonic()
        elif state[1] and time.monotonic() - since >= quiet_s:
            return
        time.sleep(0.2)


def _rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def _waiting_clients(service_pid):
    """The service's `docker run` children: pid -> container name."""
    clients = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            if ppid != service_pid:
                continue
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                args = f.read().decode(errors="replace").split("\0")
        except (OSError, ValueError):
            continue
        names = [a[len("--name="):] for a in args if a.startswith("--name=")]
        if "run" in args and names:
            clients[int(entry)] = names[0]
    return clients


_SIZE = re.compile(r"([\d.]+)\s*([KMG]i?B|B)")
_UNIT = {"B": 1 / 1024, "KiB": 1, "KB": 1, "MiB": 1024, "MB": 1024, "GiB": 1 << 20, "GB": 1 << 20}


def idle_memory(service, langs, expected):
    """Runs each language once, waits until `expected` containers wait, then
    reads the service's memory, its waiting clients' and the engine's figure
    for each waiting container (`docker stats`)."""
    for lang in langs:
        code, out = PROGRAMS[lang]
        with_engine(lambda: posted(service, lang, code, out))
    deadline = time.monotonic() + 60
    clients = {}
    while time.monotonic() < deadline:
        clients = _waiting_clients(service.pid)
        if len(clients) >= expected:
            break
        time.sleep(0.5)
    time.sleep(3)  # let the last ones finish starting
    clients = _waiting_clients(service.pid)
    names = sorted(clients.values())
    stats = subprocess.run(["docker", "stats", "--no-stream", "--format",
                            "{{.Name}} {{.MemUsage}}", *names],
                           capture_output=True, text=True).stdout
    engine_kib = {}
    for line in stats.splitlines():
        name, usage = line.split(" ", 1)
        m = _SIZE.search(usage)
        if m:
            engine_kib[name] = float(m.group(1)) * _UNIT[m.group(2)]
    clients_kib = sum(_rss_kib(pid) for pid in clients)
    return {"waiting": len(names), "service_kib": service.rss_kib(),
            "clients_kib": clients_kib, "containers_kib": sum(engine_kib.values()),
            "per_container_kib": spread(list(engine_kib.values())) if engine_kib else None,
            "per_client_kib": clients_kib / max(1, len(clients))}
