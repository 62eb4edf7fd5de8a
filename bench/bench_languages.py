"""Hello-world time through the service for every language of lang/, the
figure the templates' time limits are set from: each language's hello sample
(samples/<lang>.json) posted to POST /api/run, cold (no warm containers), one
run at a time, under the engine's default runtime and under gVisor.

    bench_languages.py SERVICE_BINARY [ROUNDS [LANG...]]

Prints one line per language: the median of ROUNDS runs (default 3) under each
runtime, and the template's limits. A run that does not print the sample's
stdout with an empty stderr is reported, not timed.
"""

import json
import os
import statistics
import sys
import time

from bench_lib import REPO, Client, Service, load_template, run_ok, say

RUNTIMES = [("runc", {}), ("gvisor", {"RUN_RUNTIME": "runsc"})]


def hello_sample(lang):
    with open(os.path.join(REPO, "samples", lang + ".json"), encoding="utf-8") as f:
        return json.load(f)["hello"]


def time_hello(client, lang, rounds):
    """The median wall time of `rounds` hello runs in seconds, or an error text."""
    sample = hello_sample(lang)
    times = []
    for _ in range(rounds):
        start = time.monotonic()
        envelope = client.run(lang, sample["code"])
        took = time.monotonic() - start
        if not run_ok(envelope, sample["stdout"]):
            return f"wrong answer: {json.dumps(envelope)[:200]}"
        times.append(took)
    return statistics.median(times)


def main():
    binary = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    langs = sys.argv[3:] or sorted(f[:-5] for f in os.listdir(os.path.join(REPO, "lang"))
                                   if f.endswith(".json"))
    figures = {lang: {} for lang in langs}
    for runtime, settings in RUNTIMES:
        service = Service(binary, RUN_WARM_PER_SHAPE="0", **settings)
        client = Client(service.port)
        try:
            for lang in langs:
                figures[lang][runtime] = time_hello(client, lang, rounds)
                say(f"{lang} {runtime}: {figures[lang][runtime]}")
        finally:
            client.close()
            service.stop()

    def cell(value):
        return f"{value:.2f} s" if isinstance(value, float) else value

    print(f"| lang | runc | gVisor | limits |  (median of {rounds} cold runs, one at a time)")
    print("|---|---|---|---|")
    for lang in langs:
        tpl = load_template(lang)
        print(f"| `{lang}` | {cell(figures[lang]['runc'])} | {cell(figures[lang]['gvisor'])} | "
              f"{tpl['timeout']} s, {tpl['memory']} |")


if __name__ == "__main__":
    main()
