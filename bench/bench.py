"""make bench: runs the benchmarks against the built service, prints a table
and writes bench/results/latest.{json,md} with a timestamped copy of each.

    bench.py SERVICE_BINARY INTAKE_BENCH_BINARY [BENCHMARK...]

BENCHMARK is any of intake, agent, http, overhead, latency, latency_gvisor,
tests, parallel, in_flight, cpu, removal, warm_memory, memory, gvisor, submissions,
console_latency, console_memory, reuse, reuse_gvisor (all by default).
The direct runs start their containers with the service's own command line, which
build/bench/zembo_container_line prints. BENCH_TIME_LIMIT=S raises the copied
templates' time limits to S seconds (a loaded machine). BENCH_QUICK=1 runs every
benchmark with small counts, for trying the harness out; its figures mean nothing.
"""

import datetime
import json
import os
import subprocess
import sys
import time

import bench_console
import bench_http
import bench_memory
import bench_reuse
import bench_runs
import bench_submissions
import bench_tests
import bench_warm
from bench_lib import (REPO, Service, container_line, load_template, loadavg, machine_info, say,
                       spread, wait_for_engine)

RESULTS = os.path.join(REPO, "bench", "results")
ALL = ["intake", "agent", "http", "overhead", "latency", "latency_gvisor", "tests", "parallel",
       "in_flight", "cpu", "removal", "warm_memory", "memory", "gvisor", "submissions",
       "console_latency", "console_memory", "reuse", "reuse_gvisor"]

FULL = {
    "overhead_pairs": 30,
    "parallel_clients": 8, "parallel_runs_each": 25, "parallel_rounds": 2,
    "wrk_seconds": 10, "wrk_slices": 2,
    "intake_repetitions": 5,
    "agent_steps": 200, "agent_rounds": 5,
    "removal_blocks": 3, "removal_block_size": 10,
    "memory_connections": 1000, "memory_runs": 1000, "memory_clients": 4,
    "latency_rounds": 10, "latency_pause_s": 1.5,
    "tests_inputs": 50, "tests_rounds": 3,
    "in_flight_values": [2, 4, 8, 16], "in_flight_runs_each": 8,
    "cpu_rounds": 8,
    "gvisor_pairs": 20, "gvisor_clients": 8, "gvisor_runs_each": 10,
    "submissions_count": 200, "submissions_clients": 8, "submissions_rounds": 3,
    "console_rounds": 10, "console_lines": 20, "console_pause_s": 0.1, "console_consoles": 100,
    "reuse_clients": 8, "reuse_runs_each": 25, "reuse_rounds": 2,
}
QUICK = {
    "overhead_pairs": 4,
    "parallel_clients": 8, "parallel_runs_each": 2, "parallel_rounds": 2,
    "wrk_seconds": 2, "wrk_slices": 2,
    "intake_repetitions": 2,
    "agent_steps": 20, "agent_rounds": 2,
    "removal_blocks": 2, "removal_block_size": 3,
    "memory_connections": 200, "memory_runs": 60, "memory_clients": 4,
    "latency_rounds": 3, "latency_pause_s": 1.0,
    "tests_inputs": 50, "tests_rounds": 1,
    "in_flight_values": [2, 8], "in_flight_runs_each": 2,
    "cpu_rounds": 1,
    "gvisor_pairs": 3, "gvisor_clients": 4, "gvisor_runs_each": 2,
    "submissions_count": 16, "submissions_clients": 8, "submissions_rounds": 1,
    "console_rounds": 2, "console_lines": 5, "console_pause_s": 0.1, "console_consoles": 10,
    "reuse_clients": 8, "reuse_runs_each": 2, "reuse_rounds": 1,
}

# The most a latency row's median service/direct may be, by side and language (the
# gVisor rows have the warm ones).
LATENCY_GOALS = {"warm": {"bash": 0.05, "python": 0.10, "c": 0.25},
                 "cold": {"bash": 0.85, "python": 0.85}}

GOALS = {
    "overhead": "median service/direct <= 1.05",
    "parallel": "median service/direct >= 1.0",
    "latency": "median service/direct: warm <= 0.05 (bash), 0.10 (python), 0.25 (c); "
               "cold <= 0.85 (bash, python)",
    "latency_gvisor": "the warm latency goals, service and direct both under gVisor",
    "cpu": "two CPU-bound runs at once / one <= 1.2",
    "tests": "50 inputs of one C program: one /api/v2/run request / 50 /api/run requests <= 0.15",
    "http": "median service/nginx >= 0.9 on every path",
    "reuse": "RUN_BOX_RUNS=100, 8 clients: service/direct >= 25 (bash), >= 12 (python); "
             "warm latency bash <= 0.02 of direct; machine CPU per run <= 40 ms",
    "reuse_gvisor": "the reuse rows under gVisor",
    "memory": "after the runs it settles within 512 bytes per run of its level after the "
              "first runs (no growth with the number of runs)",
    "console_latency": "a console line's delay, warm bash: median service/direct <= 1.5",
}


def intake(binary, repetitions):
    out = subprocess.run([binary, "--benchmark_format=json", "--benchmark_min_time=0.5",
                          f"--benchmark_repetitions={repetitions}"],
                         capture_output=True, text=True, check=True).stdout
    runs = [b for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration"]
    results = {}
    for name in dict.fromkeys(b["name"] for b in runs):
        mine = [b for b in runs if b["name"] == name]
        results[name] = {
            "mb_per_s": spread([b["bytes_per_second"] / 1e6 for b in mine]),
            "ms": spread([b["cpu_time"] / 1000 for b in mine]),  # time unit: us
            "bytes": int(mine[0].get("body_bytes", mine[0].get("envelope_bytes", 0))),
        }
    return results


def agent_steps(service_binary, steps, rounds):
    """The box agent's own cost per step, measured on the host by build/bench."""
    build = os.path.dirname(os.path.dirname(service_binary))
    out = subprocess.run([os.path.join(build, "bench", "agent_step_bench"),
                          os.path.join(build, "runner", "agent", "zembo_box_agent"),
                          str(steps), str(rounds)],
                         capture_output=True, text=True, check=True).stdout
    return json.loads(out)


def fmt_spread(s, digits=3):
    return f"{s['median']:.{digits}f} ({s['min']:.{digits}f}–{s['max']:.{digits}f})"


def table(results):
    """The figures as Markdown table rows."""
    rows = ["| benchmark | service | reference | ratio median (min–max) | goal |",
            "|---|---|---|---|---|"]

    def verdict(met):
        return "met" if met else "**missed**"

    b = results["benchmarks"]
    for run in b.get("overhead", []):
        r = run["ratio"]
        rows.append(f"| run overhead, {run['lang']} (`{bench_runs.PROGRAMS[run['lang']][0]}`), "
                    f"{run['pairs']} pairs | {run['service_s']['median'] * 1000:.0f} ms | "
                    f"direct {run['direct_s']['median'] * 1000:.0f} ms | {fmt_spread(r)} | "
                    f"≤ 1.05: {verdict(r['median'] <= 1.05)} |")
    latency_runs = ([("", run) for run in b.get("latency", [])] +
                    [(" under gVisor", run) for run in b.get("latency_gvisor", [])])
    for where, run in latency_runs:
        for side in [side for side in ("warm", "cold") if f"{side}_ratio" in run]:
            r = run[f"{side}_ratio"]
            limit = LATENCY_GOALS[side].get(run["lang"])
            goal = f"≤ {limit:.2f}: {verdict(r['median'] <= limit)}" if limit else ""
            rows.append(f"| latency at low load{where}, {run['lang']}, {side} "
                        f"({run['rounds']} rounds, "
                        f"{run['pause_s']} s apart) | {run[f'{side}_s']['median'] * 1000:.0f} ms "
                        f"| direct {run['direct_s']['median'] * 1000:.0f} ms | {fmt_spread(r)} "
                        f"| {goal} |")
    if "tests" in b:
        t = b["tests"]
        r = t["ratio"]
        rows.append(f"| {t['inputs']} inputs of one C program, {t['rounds']} rounds in "
                    f"alternating order: one /api/v2/run request (built once) | "
                    f"{t['v2_s']['median'] * 1000:.0f} ms | {t['inputs']} /api/run requests "
                    f"one after another {t['v1_s']['median'] * 1000:.0f} ms | {fmt_spread(r)} | "
                    f"≤ 0.15: {verdict(r['median'] <= 0.15)} |")
    if "parallel" in b:
        p = b["parallel"]
        rows.append(f"| parallel runs, {p['clients']}×{p['runs_each']}, {p['rounds']} rounds "
                    f"(every answer right; {p['rounds_run_again']} run again for an engine "
                    f"outage) | {p['service_runs_per_s']['median']:.2f} runs/s"
                    f" | direct {p['direct_runs_per_s']['median']:.2f} runs/s | "
                    f"{fmt_spread(p['ratio'])} | ≥ 1.0: "
                    f"{verdict(p['ratio']['median'] >= 1.0)} |")
    for name, where in (("reuse", ""), ("reuse_gvisor", " under gVisor")):
        if name not in b:
            continue
        u = b[name]
        for lang, least in (("bash", 25), ("python", 12)):
            f = u[lang]
            machine = f["service_cpu_ms_per_run"]["machine"]["median"]
            rows.append(f"| boxes of {u['box_runs']} runs{where}, {lang}, {u['clients']}×"
                        f"{u['runs_each']}, {u['rounds']} rounds | "
                        f"{f['service_runs_per_s']['median']:.2f} runs/s, machine "
                        f"{machine:.1f} ms per run | direct "
                        f"{f['direct_runs_per_s']['median']:.2f} runs/s, machine "
                        f"{f['direct_cpu_ms_per_run']['machine']['median']:.1f} ms per run | "
                        f"{fmt_spread(f['ratio'])} | ≥ {least}: "
                        f"{verdict(f['ratio']['median'] >= least)}; ≤ 40 ms: "
                        f"{verdict(machine <= 40)} |")
        w = u["latency"]
        rows.append(f"| boxes of {u['box_runs']} runs{where}, warm latency, bash, {w['rounds']} "
                    f"rounds | {w['warm_s']['median'] * 1000:.0f} ms | direct "
                    f"{w['direct_s']['median'] * 1000:.0f} ms | {fmt_spread(w['warm_ratio'])} | "
                    f"≤ 0.02: {verdict(w['warm_ratio']['median'] <= 0.02)} |")
    if "in_flight" in b:
        f = b["in_flight"]
        for v in f["values"]:
            wrong = (f", {v['service_wrong']} wrong + {v['direct_wrong']} direct wrong"
                     if v.get("service_wrong") or v.get("direct_wrong") else ", every answer right")
            rows.append(f"| parallel runs with RUNS_IN_FLIGHT={v['in_flight']}, "
                        f"{f['clients']}×{f['runs_each']}{wrong} | "
                        f"{v['service_runs_per_s']:.2f} runs/s "
                        f"| direct {v['direct_runs_per_s']:.2f} runs/s | {v['ratio']:.3f} | |")
    for lang, c in b.get("cpu", {}).items():
        pinned = {"cpu_any": "runs on any processor", "cpu_0": "runs pinned to CPU 0",
                  "host": "the same program on the host, no container"}[lang]
        goal = f"≤ 1.2: {verdict(c['ratio']['median'] <= 1.2)}" if lang == "cpu_any" else ""
        rows.append(f"| two CPU-bound at once, {pinned} | {c['two_s']['median']:.2f} s | "
                    f"one alone {c['one_s']['median']:.2f} s | {fmt_spread(c['ratio'])} | "
                    f"{goal} |")
    if "warm_memory" in b:
        w = b["warm_memory"]
        rows.append(f"| idle memory with the pool full ({w['waiting']} waiting) | service "
                    f"{w['service_kib'] / 1024:.1f} MiB + its `docker` clients "
                    f"{w['clients_kib'] / 1024:.1f} MiB + containers (engine) "
                    f"{w['containers_kib'] / 1024:.1f} MiB | | | |")
    if "gvisor" in b:
        g = b["gvisor"]
        d = g["default_runtime"]
        rows.append(f"| hello world under gVisor (bash `echo hi`), {g['pairs']} pairs | "
                    f"{g['latency_s']['runsc']['median'] * 1000:.0f} ms | "
                    f"{d} {g['latency_s'][d]['median'] * 1000:.0f} ms | "
                    f"{fmt_spread(g['latency_ratio'])} | |")
        rows.append(f"| parallel runs under gVisor, {g['clients']}×{g['runs_each']} | "
                    f"{g['runs_per_s']['runsc']:.2f} runs/s | {d} {g['runs_per_s'][d]:.2f} "
                    f"runs/s | {g['throughput_ratio']:.3f} | |")
    if "console_latency" in b:
        c = b["console_latency"]
        r = c["ratio"]
        rows.append(f"| console: a line's write to its receipt, warm bash, {c['rounds']} rounds "
                    f"of {c['lines']} lines {c['pause_s']} s apart | "
                    f"{c['service_ms']['median']:.2f} ms | `docker run -i` of the same line "
                    f"{c['direct_ms']['median']:.2f} ms | {fmt_spread(r)} | "
                    f"≤ 1.5: {verdict(r['median'] <= 1.5)} |")
    if "console_memory" in b:
        c = b["console_memory"]
        rows.append(f"| memory with {c['consoles']} open consoles, each program waiting on its "
                    f"input | {c['rss_held_kib'] / 1024:.1f} MiB "
                    f"({c['per_console_bytes'] / 1024:.1f} KiB each; before "
                    f"{c['rss_before_kib'] / 1024:.1f} MiB) | | | |")
    if "http" in b:
        h = b["http"]
        for name, path in h["paths"].items():
            rows.append(f"| HTTP {name} (wrk -t{h['threads']} -c{h['connections']}, "
                        f"{h['seconds_per_side']} s a side), {path['wrong_answers']} wrong | "
                        f"{path['service_rps']['median']:.0f} req/s | "
                        f"nginx {path['nginx_rps']['median']:.0f} req/s | "
                        f"{fmt_spread(path['ratio'])} | ≥ 0.9: "
                        f"{verdict(path['ratio']['median'] >= 0.9)} |")
    for store, f in b.get("submissions", {}).items():
        name = {"sqlite": "SQLite", "postgresql": "PostgreSQL"}[store]
        rows.append(f"| {f['count']} submissions through the store ({name}), "
                    f"{f['clients']} clients, each submitting then long-polling, "
                    f"{f['rounds']} rounds in alternating order, {f['wrong_answers']} wrong | "
                    f"{f['submissions_s']['median']:.2f} s | {f['count']} /api/v2/run calls "
                    f"{f['run_s']['median']:.2f} s | {fmt_spread(f['ratio'])}; the store's cost "
                    f"{f['store_ms_per_submission']['median']:.2f} ms a submission | |")
    if "agent" in b:
        a = b["agent"]
        rows.append(f"| box agent, a step of `bash -c :` on the host, spawn to report "
                    f"({a['steps']} steps a job, {a['rounds']} rounds) | "
                    f"{a['agent_us']['median']:.0f} µs | the same shell started and reaped "
                    f"directly {a['direct_us']['median']:.0f} µs | the agent's own: "
                    f"{a['own_us']['median']:.0f} µs ({a['own_us']['min']:.0f}–"
                    f"{a['own_us']['max']:.0f}) | |")
    for name, figures in b.get("intake", {}).items():
        rows.append(f"| intake `{name}` ({figures['bytes'] / 1e6:.2f} MB) | "
                    f"{figures['mb_per_s']['median']:.0f} MB/s "
                    f"({figures['mb_per_s']['min']:.0f}–{figures['mb_per_s']['max']:.0f}), "
                    f"{figures['ms']['median']:.2f} ms | | | |")
    if "memory" in b:
        m = b["memory"]
        c = m["connections"]
        rows.append(f"| memory idle | {m['idle_kib'] / 1024:.1f} MiB | | | |")
        rows.append(f"| memory with {c['connections']} idle connections | "
                    f"{c['rss_held_kib'] / 1024:.1f} MiB "
                    f"({c['per_connection_bytes'] / 1024:.1f} KiB each); after closing "
                    f"{c['rss_after_close_kib'] / 1024:.1f} MiB | | | |")
        rows.append(f"| memory after {m['runs']} runs (settled; {m['wrong_answers']} wrong) | "
                    f"{m['settled_kib'] / 1024:.1f} MiB; highest during the runs "
                    f"{m['peak_kib'] / 1024:.1f} MiB; "
                    f"after {m['warm_runs']} runs {m['warm_kib'] / 1024:.1f} MiB | | | "
                    f"no growth: {verdict(m['no_growth'])} |")
    if "removal" in b:
        r = b["removal"]
        rows.append(f"| `docker rm -f` of a finished run (the timer no longer issues it), CPU "
                    f"(client + engine) | "
                    f"{r['rm_client_engine_ms']['median']:.1f} ms "
                    f"(client {r['rm_cpu_ms']['client']['median']:.1f}, dockerd "
                    f"{r['rm_cpu_ms']['dockerd']['median']:.1f}), "
                    f"{r['rm_cpu_ms']['wall']['median']:.0f} ms wall | "
                    f"a run: {r['run_client_engine_ms']['median']:.1f} ms | "
                    f"{fmt_spread(r['rm_over_run'])} | |")
    return rows


def details(results):
    """Where the time and memory go, as Markdown."""
    b = results["benchmarks"]
    lines = []
    if "http" in b:
        lines += ["", "CPU per request of each server under wrk, median (µs):", "",
                  "| path | service user | service system | nginx user | nginx system |",
                  "|---|---|---|---|---|"]
        for name, p in b["http"]["paths"].items():
            lines.append(f"| {name} | {p['service_cpu_us']['user']['median']:.1f} | "
                         f"{p['service_cpu_us']['system']['median']:.1f} | "
                         f"{p['nginx_cpu_us']['user']['median']:.1f} | "
                         f"{p['nginx_cpu_us']['system']['median']:.1f} |")
        for d in b["http"]["answer_differences"]:
            lines.append(f"- answers differ: {d}")
    cpu_keys = [("client", "clients (+ service)"), ("dockerd", "dockerd"),
                ("containerd", "containerd"), ("shims", "shims, runc, container"),
                ("machine", "whole machine")]
    if "parallel" in b:
        p = b["parallel"]
        lines += ["", "CPU per run in the parallel benchmark, median (ms), and how busy the "
                  "machine was:", "", "| | " + " | ".join(k[1] for k in cpu_keys) +
                  " | machine busy |", "|---" * (len(cpu_keys) + 2) + "|"]
        for side in ("service", "direct"):
            f = p[f"{side}_cpu_ms_per_run"]
            lines.append(f"| {side} | " + " | ".join(f"{f[k]['median']:.1f}" for k, _ in cpu_keys)
                         + f" | {f['machine_busy']['median']:.0%} |")
    for name, where in (("reuse", ""), ("reuse_gvisor", " under gVisor")):
        if name not in b:
            continue
        lines += ["", f"CPU per run with boxes of {b[name]['box_runs']} runs{where}, median "
                  "(ms), and how busy the machine was:", "", "| | " +
                  " | ".join(k[1] for k in cpu_keys) + " | machine busy |",
                  "|---" * (len(cpu_keys) + 2) + "|"]
        for lang in ("bash", "python"):
            for side in ("service", "direct"):
                f = b[name][lang][f"{side}_cpu_ms_per_run"]
                lines.append(f"| {lang}, {side} | " +
                             " | ".join(f"{f[k]['median']:.1f}" for k, _ in cpu_keys) +
                             f" | {f['machine_busy']['median']:.0%} |")
    if "removal" in b:
        r = b["removal"]
        lines += ["", "CPU of one `docker rm -f` of a finished run against one run, median (ms):",
                  "", "| | " + " | ".join(k[1] for k in cpu_keys) + " |",
                  "|---" * (len(cpu_keys) + 1) + "|"]
        for label, key in (("rm -f", "rm_cpu_ms"), ("run", "run_cpu_ms")):
            lines.append(f"| {label} | " + " | ".join(f"{r[key][k]['median']:.1f}"
                                                       for k, _ in cpu_keys) + " |")
    if "memory" in b:
        lines += ["", "Resident memory of the service along the session:", "",
                  "| when | runs served | VmRSS (KiB) | threads |", "|---|---|---|---|"]
        for entry in b["memory"]["samples"]:
            lines.append(f"| {entry.get('at', 'during the runs')} | {entry['runs']} | "
                         f"{entry['rss_kib']} | {entry['threads']} |")
    return lines


def memory(service, warm_kib, warm_runs, settings, samples):
    """Tops the service's runs up to the target, then waits for the timers."""
    wrong = bench_memory.runs_until(service, settings["memory_runs"],
                                    settings["memory_clients"], 100, samples)
    lifetime_peak = service.status_field("VmHWM")
    peak = max((entry["rss_kib"] for entry in samples if entry["runs"] > warm_runs),
               default=warm_kib)
    service.wait_for_timers()
    time.sleep(2)
    settled = bench_memory.sample(service, "settled after the runs", samples)
    # Growth with the runs: what the settled memory adds over a warm point,
    # per run served since.
    growth_per_run = ((settled["rss_kib"] - warm_kib) * 1024 /
                      max(1, settled["runs"] - warm_runs))
    return {"runs": settled["runs"], "wrong_answers": wrong, "settled_kib": settled["rss_kib"],
            "peak_kib": peak, "lifetime_peak_kib": lifetime_peak, "warm_kib": warm_kib,
            "warm_runs": warm_runs,
            "growth_bytes_per_run": growth_per_run, "no_growth": growth_per_run < 512,
            "samples": samples}


def main():
    service_binary, intake_binary = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    chosen = sys.argv[3:] or ALL
    quick = os.environ.get("BENCH_QUICK") == "1"
    settings = QUICK if quick else FULL
    started = datetime.datetime.now(datetime.timezone.utc)
    results = {"date": started.isoformat(timespec="seconds"), "quick": quick,
               "loadavg_start": loadavg(), "machine": machine_info(), "settings": settings,
               "goals": GOALS, "benchmarks": {}}
    say(f"load average {results['loadavg_start']}, {results['machine']}")
    b = results["benchmarks"]

    if "intake" in chosen:
        say("intake (Google Benchmark)")
        b["intake"] = intake(intake_binary, settings["intake_repetitions"])

    if "agent" in chosen:
        say("box agent, steps on the host")
        b["agent"] = agent_steps(service_binary, settings["agent_steps"],
                                 settings["agent_rounds"])

    wait_for_engine()
    # A missing tool or a bad RUN_* setting stops the session here, not in every benchmark.
    container_line(load_template("bash"))
    service = Service(service_binary)
    samples = []
    failed = results["failed"] = {}

    def measure(name, title, step):
        """One benchmark; a failure is recorded and the others go on."""
        if name not in chosen:
            return None
        say(title)
        try:
            figures = step()
            # Kept as it comes, should the session be cut short.
            os.makedirs(RESULTS, exist_ok=True)
            with open(os.path.join(RESULTS, "partial.json"), "w") as f:
                json.dump(dict(results, partial_after=name, last=figures), f, indent=2,
                          ensure_ascii=False)
            return figures
        except Exception as e:  # noqa: BLE001 - reported, and the exit status says so
            say(f"{name} FAILED: {e!r}"[:400])
            failed[name] = repr(e)
            return None

    s = settings

    def overhead():
        figures = []
        for lang in ("bash", "python"):
            say(f"  {lang}, {s['overhead_pairs']} pairs")
            figures.append(bench_runs.run_overhead(service, lang, s["overhead_pairs"]))
        return figures

    try:
        idle = bench_memory.sample(service, "idle", samples)
        connections = measure(
            "memory", f"memory: {s['memory_connections']} idle keep-alive connections",
            lambda: bench_memory.idle_connections(service, s["memory_connections"]))
        b["http"] = measure(
            "http", "HTTP answers without a container: service against nginx",
            lambda: bench_http.http_paths(service, s["wrk_seconds"], s["wrk_slices"]))
        bench_memory.sample(service, "after the HTTP benchmark", samples)

        b["overhead"] = measure("overhead", "run overhead: service against direct", overhead)
        service.wait_for_timers()
        warm = bench_memory.sample(service, "after the overhead benchmark", samples)

        def latency():
            cold = Service(service_binary, RUN_WARM_PER_SHAPE="0")
            try:
                figures = []
                for lang in ("bash", "python", "c"):
                    say(f"  {lang}, {s['latency_rounds']} rounds")
                    figures.append(bench_warm.latency(service, cold, lang, s["latency_rounds"],
                                                      s["latency_pause_s"]))
                return figures
            finally:
                cold.stop()

        b["latency"] = measure("latency", "latency at low load: warm, cold and direct", latency)
        service.wait_for_timers()

        def latency_gvisor():
            runsc = {"RUN_RUNTIME": "runsc"}
            gvisor = Service(service_binary, **runsc)
            try:
                # A shape's first run starts its container: room for gVisor's slower start.
                gvisor.raise_time_limits(60)
                figures = []
                for lang in ("bash", "python", "c"):
                    say(f"  {lang}, {s['latency_rounds']} rounds")
                    figures.append(bench_warm.latency(gvisor, None, lang, s["latency_rounds"],
                                                      s["latency_pause_s"], settings=runsc))
                return figures
            finally:
                gvisor.stop()

        b["latency_gvisor"] = measure(
            "latency_gvisor", "latency at low load under gVisor: warm and direct",
            latency_gvisor)

        service.wait_for_timers()
        b["tests"] = measure(
            "tests", f"{s['tests_inputs']} inputs of one C program: one /api/v2/run request "
            f"against {s['tests_inputs']} /api/run requests, {s['tests_rounds']} rounds",
            lambda: bench_tests.tests_against_runs(service, s["tests_inputs"],
                                                   s["tests_rounds"]))

        b["parallel"] = measure(
            "parallel", f"parallel runs: {s['parallel_clients']} clients × "
            f"{s['parallel_runs_each']} runs, {s['parallel_rounds']} rounds",
            lambda: bench_runs.parallel(service, s["parallel_clients"],
                                        s["parallel_runs_each"], s["parallel_rounds"]))
        bench_memory.sample(service, "after the parallel benchmark", samples)

        b["in_flight"] = measure(
            "in_flight", f"parallel runs for RUNS_IN_FLIGHT in {s['in_flight_values']}",
            lambda: bench_warm.in_flight_sweep(
                lambda **env: Service(service_binary, **env), s["in_flight_values"],
                s["parallel_clients"], s["in_flight_runs_each"]))
        b["cpu"] = measure("cpu", "two CPU-bound runs at once against one",
                           lambda: bench_warm.cpu_bound(
                               lambda: Service(service_binary), s["cpu_rounds"]))
        service.wait_for_timers()
        b["warm_memory"] = measure(
            "warm_memory", "idle memory with the pool full",
            lambda: bench_warm.idle_memory(service, ["bash", "python", "c"], 6))

        # The service's own timers would add their removals to the engine's
        # figures: wait for them first.
        service.wait_for_timers()
        b["removal"] = measure(
            "removal", "the timer's removal of finished runs: CPU",
            lambda: bench_runs.removal_cost(service, s["removal_blocks"],
                                            s["removal_block_size"]))

        b["gvisor"] = measure(
            "gvisor", f"gVisor against the default runtime: {s['gvisor_pairs']} pairs of "
            f"hello worlds, then {s['gvisor_clients']} clients × {s['gvisor_runs_each']} runs "
            "on each",
            lambda: bench_runs.runtimes(service_binary, s["gvisor_pairs"], s["gvisor_clients"],
                                        s["gvisor_runs_each"]))

        b["submissions"] = measure(
            "submissions", f"{s['submissions_count']} submissions through the store against "
            f"as many /api/v2/run calls, {s['submissions_clients']} clients, SQLite and "
            "PostgreSQL",
            lambda: bench_submissions.against_runs(service_binary, s["submissions_count"],
                                                   s["submissions_clients"],
                                                   s["submissions_rounds"]))

        b["console_latency"] = measure(
            "console_latency", "console: a line's write to its receipt against a direct "
            "`docker run -i`",
            lambda: bench_console.latency(service, s["console_rounds"], s["console_lines"],
                                          s["console_pause_s"]))

        def console_memory():
            # Every console's program runs: as many runs in flight as consoles.
            consoles = Service(service_binary, RUNS_IN_FLIGHT=str(s["console_consoles"]))
            try:
                return bench_console.idle_memory(consoles, s["console_consoles"])
            finally:
                consoles.stop()

        b["console_memory"] = measure(
            "console_memory", f"memory: {s['console_consoles']} open consoles", console_memory)

        for name, runtime in (("reuse", None), ("reuse_gvisor", "runsc")):
            service.wait_for_timers()
            b[name] = measure(
                name, f"boxes of {bench_reuse.BOX_RUNS} runs"
                f"{' under gVisor' if runtime else ''}: {s['reuse_clients']} clients × "
                f"{s['reuse_runs_each']} runs against direct loops, {s['reuse_rounds']} rounds",
                lambda runtime=runtime: bench_reuse.reuse(
                    service_binary, s["reuse_clients"], s["reuse_runs_each"], s["reuse_rounds"],
                    s["latency_rounds"], s["latency_pause_s"], runtime))

        if connections:
            b["memory"] = measure(
                "memory", f"memory: runs up to {s['memory_runs']}",
                lambda: memory(service, warm["rss_kib"], warm["runs"], s, samples))
            if b["memory"]:
                b["memory"]["idle_kib"] = idle["rss_kib"]
                b["memory"]["connections"] = connections
    finally:
        service.stop()
    for name in [name for name, figures in b.items() if figures is None]:
        del b[name]

    results["loadavg_end"] = loadavg()
    results["seconds"] = round((datetime.datetime.now(datetime.timezone.utc) - started)
                               .total_seconds())
    rows = table(results) + details(results)
    for name, error in failed.items():
        rows.append(f"- {name} FAILED: {error}")
    print("\n".join(rows))
    write_results(results, rows, started)
    return 1 if failed else 0


def write_results(results, rows, started):
    os.makedirs(RESULTS, exist_ok=True)
    stamp = started.strftime("%Y%m%dT%H%M%SZ")
    m = results["machine"]
    md = [f"# Benchmark results {results['date']}", "",
          f"Machine: {m['nproc']} processors, {m['cpu_model']}, {m['memory_gib']} GiB, "
          f"Linux {m['kernel']}, Docker {m['docker']}.",
          f"Load average at start {results['loadavg_start']}, at end {results['loadavg_end']};"
          f" {results['seconds']} s." + (" QUICK counts: figures mean nothing." if
                                          results["quick"] else ""), ""] + rows + [""]
    partial = os.path.join(RESULTS, "partial.json")
    if os.path.exists(partial):
        os.remove(partial)
    for base in ("latest", stamp):
        with open(os.path.join(RESULTS, base + ".json"), "w") as f:
            json.dump(results, f, indent=2, ensure_ascii=False)
            f.write("\n")
        with open(os.path.join(RESULTS, base + ".md"), "w") as f:
            f.write("\n".join(md))
    say(f"written bench/results/latest.json, latest.md and {stamp}.*")


if __name__ == "__main__":
    sys.exit(main())
