"""Boxes that serve many runs (RUN_BOX_RUNS): the service with RUN_BOX_RUNS=100
against direct `docker run` loops, side by side in one session: runs per second
of 8 clients for bash and python, where the machine's CPU went per run, and the
warm latency of one run at a time. Under the engine's default runtime and under
gVisor."""

import bench_runs
import bench_warm
from bench_lib import CpuMeter, Service, pairwise, say, spread, with_engine

# Runs one box serves, and boxes kept per shape: one for each client, so that a
# run never waits for a box to be made once the pool is full.
BOX_RUNS = "100"


def _rate(service, clients, runs_each, lang, direct_settings):
    """One round of the service, then one of the direct loops: runs per second
    and CPU per run of each."""
    meter = CpuMeter(service.pid)
    total = clients * runs_each
    figures = {}
    for side, run_side in (
            ("service", lambda: bench_runs.parallel_service(service, clients, runs_each, lang)),
            ("direct", lambda: bench_runs.parallel_direct(clients, runs_each, lang,
                                                          direct_settings))):
        service.wait_for_timers()

        def measured():
            meter.start()
            seconds, bad = run_side()
            if bad:
                raise RuntimeError(f"{bad} wrong answers")
            return seconds, meter.stop()

        (seconds, spent), _ = with_engine(measured)
        figures[side] = (total / seconds, bench_runs.cpu_per_run(spent, total))
        say(f"    {side:7} {lang:6} {total / seconds:.2f} runs/s, machine "
            f"{figures[side][1]['machine']:.1f} ms per run")
    return figures


def reuse(binary, clients, runs_each, rounds, latency_rounds, pause, runtime=None):
    """The figures of one runtime (None: the engine's default)."""
    runtime_env = {"RUN_RUNTIME": runtime} if runtime else {}
    service = Service(binary, RUN_BOX_RUNS=BOX_RUNS, RUN_WARM_PER_SHAPE=str(clients),
                      RUN_WARM_TOTAL=str(2 * clients), **runtime_env)
    try:
        if runtime:
            service.raise_time_limits(60)
        figures = {"box_runs": int(BOX_RUNS), "clients": clients, "runs_each": runs_each,
                   "rounds": rounds, "runtime": runtime or "default"}
        for lang in ("bash", "python"):
            # The shape's first runs fill the pool: every client then has a box.
            bench_runs.parallel_service(service, clients, 3, lang)
            rates = {"service": [], "direct": []}
            cpu = {"service": [], "direct": []}
            for r in range(rounds):
                say(f"  {lang}, round {r + 1}")
                got = _rate(service, clients, runs_each, lang, runtime_env)
                for side in rates:
                    rates[side].append(got[side][0])
                    cpu[side].append(got[side][1])
            figures[lang] = {
                "service_runs_per_s": spread(rates["service"]),
                "direct_runs_per_s": spread(rates["direct"]),
                "ratio": pairwise(rates["service"], rates["direct"]),
                "service_cpu_ms_per_run": bench_runs.summarise(cpu["service"]),
                "direct_cpu_ms_per_run": bench_runs.summarise(cpu["direct"]),
            }
        say(f"  warm latency, bash, {latency_rounds} rounds")
        figures["latency"] = bench_warm.latency(service, None, "bash", latency_rounds, pause,
                                                settings=runtime_env)
        return figures
    finally:
        service.stop()
