"""Many inputs against one program: the inputs of one C program through one
POST /api/v2/run (built once, then run once per input in one container) against
as many POST /api/run requests one after another (each builds and runs in a
container of its own), on the same service, in alternating order per round."""

import http.client
import json
import time

from bench_lib import Client, loadavg, pairwise, run_ok, spread

PROGRAM = ('#include <stdio.h>\n'
           'int main(void) { long a, b; if (scanf("%ld %ld", &a, &b) != 2) return 1;\n'
           '  printf("%ld\\n", a + b); return 0; }\n')


def inputs(count):
    return [(f"{i} {2 * i}\n", f"{3 * i}\n") for i in range(count)]


def one_request(service, cases):
    body = json.dumps({"lang": "c", "code": PROGRAM,
                       "tests": [{"input": i, "expected": e} for i, e in cases]}).encode()
    conn = http.client.HTTPConnection("127.0.0.1", service.port, timeout=300)
    try:
        start = time.monotonic()
        conn.request("POST", "/api/v2/run", body=body,
                     headers={"content-type": "application/json"})
        response = conn.getresponse()
        data = response.read()
        took = time.monotonic() - start
    finally:
        conn.close()
    if response.status != 200:
        raise RuntimeError(f"status {response.status}: {data[:200]!r}")
    answer = json.loads(data)
    if len(answer["runs"]) != len(cases) or not all(r["passed"] for r in answer["runs"]):
        raise RuntimeError(f"wrong answer from /api/v2/run: {data[:300]!r}")
    service.runs += 1
    return took


def many_requests(service, cases):
    took = 0.0
    for stdin, expected in cases:
        client = Client(service.port)
        try:
            start = time.monotonic()
            envelope = client.run("c", PROGRAM, stdin)
            took += time.monotonic() - start
        finally:
            client.close()
        service.runs += 1
        if not run_ok(envelope, expected):
            raise RuntimeError(f"wrong answer from /api/run: {envelope}")
    return took


def tests_against_runs(service, count, rounds):
    """`rounds` rounds; each times one v2 request with `count` inputs and `count` v1
    requests, which goes first alternating. A warm-up of each comes first."""
    cases = inputs(count)
    before = loadavg()
    one_request(service, cases[:2])
    many_requests(service, cases[:2])
    v2, v1 = [], []
    for round_ in range(rounds):
        if round_ % 2 == 0:
            v2.append(one_request(service, cases))
            v1.append(many_requests(service, cases))
        else:
            v1.append(many_requests(service, cases))
            v2.append(one_request(service, cases))
    return {"inputs": count, "rounds": rounds, "v2_s": spread(v2), "v1_s": spread(v1),
            "ratio": pairwise(v2, v1), "loadavg_before": before, "loadavg_after": loadavg()}
