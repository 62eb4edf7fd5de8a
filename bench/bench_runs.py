"""Container runs: one run through the service against the same run started
directly (overhead), many clients at once (throughput), and what the timer's
`docker rm -f` of a finished run costs."""

import json
import os
import subprocess
import threading
import time

from bench_lib import (NAME_MARK, Client, CpuMeter, Service, build_script, container_line,
                       direct_run, load_template, pairwise, run_ok, say, spread, with_engine)

HERE = os.path.dirname(os.path.abspath(__file__))

# What each template runs in the overhead benchmark, and what it must print.
PROGRAMS = {
    "bash": ("echo hi", "hi\n"),
    "python": ("print('hi')", "hi\n"),
}


def run_overhead(service, lang, pairs, warmup=2):
    """Pairs of (service run, direct run) in alternating order; wall times."""
    code, expected = PROGRAMS[lang]
    tpl = load_template(lang)
    client = Client(service.port)

    def through_service():
        start = time.monotonic()
        envelope = client.run(lang, code)
        elapsed = time.monotonic() - start
        service.runs += 1
        if not run_ok(envelope, expected):
            raise RuntimeError(f"wrong answer from the service: {envelope}")
        return elapsed

    def directly():
        start = time.monotonic()
        direct_run(tpl, code, expected)
        return time.monotonic() - start

    def pair(i):
        # A B, then B A: neither side always follows the other.
        if i % 2 == 0:
            a = through_service()
            return a, directly()
        b = directly()
        return through_service(), b

    for i in range(warmup):
        with_engine(lambda: pair(i))
    service_times, direct_times, again = [], [], 0
    for i in range(pairs):
        (a, b), retried = with_engine(lambda: pair(i))
        service_times.append(a)
        direct_times.append(b)
        again += retried
    client.close()
    return {
        "lang": lang,
        "pairs": pairs,
        "pairs_run_again": again,
        "service_s": spread(service_times),
        "direct_s": spread(direct_times),
        "ratio": pairwise(service_times, direct_times),
    }


def parallel_service(service, clients, runs_each, lang="bash"):
    """`clients` threads, each posting `runs_each` runs of `lang` in a row on
    its own connection. Returns (seconds, wrong answers)."""
    code, expected = PROGRAMS[lang]
    wrong = [0] * clients
    first_wrong = []
    start_line = threading.Barrier(clients + 1)

    def one_client(index):
        client = Client(service.port)
        start_line.wait()
        for _ in range(runs_each):
            try:
                envelope = client.run(lang, code)
                if not run_ok(envelope, expected):
                    wrong[index] += 1
                    first_wrong.append(str(envelope)[:200])
            except Exception as e:  # a broken answer counts as wrong
                wrong[index] += 1
                first_wrong.append(repr(e)[:200])
                client.close()
                client = Client(service.port)
        client.close()

    threads = [threading.Thread(target=one_client, args=(i,)) for i in range(clients)]
    for t in threads:
        t.start()
    start_line.wait()
    start = time.monotonic()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - start
    service.runs += clients * runs_each
    if first_wrong:
        say(f"  first wrong answer: {first_wrong[0]}")
    return elapsed, sum(wrong)


def parallel_direct(loops, runs_each, lang="bash", settings=None):
    """`loops` shell loops of direct `docker run` of `lang`, on the line of the
    services' RUN_* `settings`. Returns (seconds, wrong answers)."""
    code, expected = PROGRAMS[lang]
    tpl = load_template(lang)
    argv = ["bash", os.path.join(HERE, "direct_loop.sh"), str(runs_each), expected,
            build_script(tpl, code, ""), NAME_MARK, *container_line(tpl, settings)]
    start = time.monotonic()
    procs = [subprocess.Popen(argv, stdout=subprocess.PIPE, text=True) for _ in range(loops)]
    wrong = 0
    for p in procs:
        out, _ = p.communicate()
        wrong += int(out.strip() or runs_each)
    elapsed = time.monotonic() - start
    return elapsed, wrong


def cpu_per_run(spent, runs):
    """CPU milliseconds per run by party, and how busy the machine was."""
    figures = {key: spent[key] * 1000 / runs
               for key in ("client", "dockerd", "containerd", "shims", "engine", "machine")}
    figures["machine_busy"] = spent["machine"] / (spent["wall"] * os.cpu_count())
    return figures


def summarise(per_round):
    """Each figure of a list of per-round dicts, summarised."""
    return {key: spread([r[key] for r in per_round]) for key in per_round[0]}


def parallel(service, clients, runs_each, rounds):
    """Rounds of service then direct; runs per second of each, and where the
    CPU went."""
    total = clients * runs_each
    meter = CpuMeter(service.pid)
    service_rates, direct_rates, again = [], [], 0
    service_cpu, direct_cpu = [], []
    for r in range(rounds):
        for side, run_side, rates, cpu in (
                ("service", lambda: parallel_service(service, clients, runs_each),
                 service_rates, service_cpu),
                ("direct", lambda: parallel_direct(clients, runs_each), direct_rates,
                 direct_cpu)):
            # The service's timers remove its containers 5 s after each run:
            # let them finish rather than load the next side.
            service.wait_for_timers()

            def measured():
                meter.start()
                seconds, bad = run_side()
                if bad:
                    raise RuntimeError(f"{bad} wrong answers")
                return seconds, meter.stop()

            (seconds, spent), retried = with_engine(measured)
            again += retried
            rates.append(total / seconds)
            cpu.append(cpu_per_run(spent, total))
            say(f"  round {r + 1}: {side:7} {total / seconds:.2f} runs/s, machine "
                f"{cpu[-1]['machine_busy']:.0%} busy")
    return {
        "clients": clients,
        "runs_each": runs_each,
        "rounds": rounds,
        "rounds_run_again": again,
        "service_runs_per_s": spread(service_rates),
        "direct_runs_per_s": spread(direct_rates),
        "ratio": pairwise(service_rates, direct_rates),
        "service_cpu_ms_per_run": summarise(service_cpu),
        "direct_cpu_ms_per_run": summarise(direct_cpu),
    }


def removal_cost(service, blocks, block_size):
    """Blocks of direct runs, each followed by a block of `docker rm -f` on the
    names of those runs (finished, so already removed by --rm): what the
    timer does after every run that ended in time. CPU per operation."""
    code, expected = PROGRAMS["bash"]
    tpl = load_template("bash")
    meter = CpuMeter(service.pid)
    runs, removals = [], []
    def block():
        names = []
        meter.start()
        for _ in range(block_size):
            names.append(direct_run(tpl, code, expected))
        run_spent = meter.stop()

        meter.start()
        for name in names:
            # Exit status 1: "No such container", as for the timer.
            subprocess.run(["docker", "rm", "-f", name], capture_output=True)
        rm_spent = meter.stop()
        if subprocess.run(["docker", "info"], capture_output=True).returncode != 0:
            raise RuntimeError("the engine went away during the removals")
        return run_spent, rm_spent

    again = 0
    for _ in range(blocks):
        (run_spent, rm_spent), retried = with_engine(block)
        again += retried
        runs.append(cpu_per_run(run_spent, block_size))
        removals.append(cpu_per_run(rm_spent, block_size))
        removals[-1]["wall"] = rm_spent["wall"] * 1000 / block_size

    def client_engine(figures):
        return figures["client"] + figures["engine"]

    return {
        "blocks": blocks,
        "block_size": block_size,
        "blocks_run_again": again,
        "rm_cpu_ms": summarise(removals),
        "run_cpu_ms": summarise(runs),
        "rm_client_engine_ms": spread([client_engine(f) for f in removals]),
        "run_client_engine_ms": spread([client_engine(f) for f in runs]),
        "rm_over_run": pairwise([client_engine(f) for f in removals],
                                [client_engine(f) for f in runs]),
    }


def runtimes(binary, pairs, clients, runs_each, warmup=2):
    """The service started twice, with the engine's default runtime and with
    gVisor (RUN_RUNTIME=runsc), measured side by side in one session: the
    latency of a hello world (bash `echo hi`) in interleaved pairs, then the
    throughput of `clients` clients posting `runs_each` runs each, on one
    service after the other."""
    default = subprocess.run(["docker", "info", "-f", "{{.DefaultRuntime}}"],
                             capture_output=True, text=True).stdout.strip() or "default"
    services = {default: Service(binary), "runsc": Service(binary, RUN_RUNTIME="runsc")}
    code, expected = PROGRAMS["bash"]
    # The bash template with room for gVisor's slower start on a busy machine:
    # a run that reached the 5 s limit would only say "too slow".
    tpl = dict(load_template("bash"), timeout=60)
    for s in services.values():
        with open(os.path.join(s.workdir, "lang", "bash.json"), "w") as f:
            json.dump(tpl, f)
    try:
        clients_by_runtime = {name: Client(s.port) for name, s in services.items()}

        def one(name):
            start = time.monotonic()
            envelope = clients_by_runtime[name].run("bash", code)
            elapsed = time.monotonic() - start
            services[name].runs += 1
            if not run_ok(envelope, expected):
                raise RuntimeError(f"wrong answer under {name}: {envelope}")
            return elapsed

        order = [default, "runsc"]
        times = {name: [] for name in order}
        for i in range(warmup + pairs):
            # A B, then B A: neither side always follows the other.
            for name in (order if i % 2 == 0 else order[::-1]):
                elapsed, _ = with_engine(lambda: one(name))
                if i >= warmup:
                    times[name].append(elapsed)
        for c in clients_by_runtime.values():
            c.close()

        rates = {}
        for name in order:
            for s in services.values():
                s.wait_for_timers()
            (seconds, bad), _ = with_engine(
                lambda: parallel_service(services[name], clients, runs_each))
            if bad:
                raise RuntimeError(f"{bad} wrong answers under {name}")
            rates[name] = clients * runs_each / seconds
            say(f"  {name}: {rates[name]:.2f} runs/s")
    finally:
        for s in services.values():
            s.stop()
    return {
        "default_runtime": default,
        "pairs": pairs,
        "clients": clients,
        "runs_each": runs_each,
        "latency_s": {name: spread(t) for name, t in times.items()},
        "latency_ratio": pairwise(times["runsc"], times[default]),
        "runs_per_s": rates,
        "throughput_ratio": rates["runsc"] / rates[default],
    }
