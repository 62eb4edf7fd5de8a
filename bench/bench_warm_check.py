"""The box's check on a warm run: build/bench/zembo_warm_check (bench/warm_check.cpp)
feeds pairs of waiting containers with and without the supervisor's line and times
each from its first write to its second trailer."""

import json
import os
import subprocess

from bench_lib import REPO, loadavg, pairwise, spread, with_engine

# From the build that run.sh takes the service from, as the container line is.
WARM_CHECK = os.path.join(REPO, "build", "bench", "zembo_warm_check")


def _rounds(rounds):
    done = subprocess.run([WARM_CHECK, str(rounds)], capture_output=True, text=True,
                          timeout=120 + 20 * rounds)
    if done.returncode != 0:
        raise RuntimeError(f"{WARM_CHECK}: {done.stderr.strip()[:300]}")
    return json.loads(done.stdout)


def warm_check(rounds):
    """`rounds` pairs, in rotating order, under this process's RUN_* settings.
    Adds each side's spread, the per-round ratios and the load around it to the
    program's figures."""
    before = loadavg()
    figures, again = with_engine(lambda: _rounds(rounds))
    checked, plain = figures["checked"]["ms"], figures["plain"]["ms"]
    figures.update({
        "checked_ms": spread(checked), "plain_ms": spread(plain),
        "ready_ms": spread(figures["checked"]["ready_ms"]),
        "pair_ratio": pairwise(checked, plain),
        "pair_difference_ms": spread([c - p for c, p in zip(checked, plain)]),
        "run_again": again, "loadavg_before": before, "loadavg_after": loadavg(),
    })
    return figures
