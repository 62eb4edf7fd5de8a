"""The answers that start no container, under wrk, against nginx on loopback
configured to give the same status, headers and body."""

import http.client
import os
import re
import shutil
import subprocess
import tempfile

from bench_lib import (CLK_TCK, free_port, pairwise, say, spread,
                       wait_for_port)

HERE = os.path.dirname(os.path.abspath(__file__))

# name: (wrk script, method, path, headers, body, status)
PATHS = {
    "404": ("not_found.lua", "GET", "/nope", {}, None, 404),
    "405": ("method_not_allowed.lua", "GET", "/api/run", {}, None, 405),
    "preflight": ("preflight.lua", "OPTIONS", "/api/run",
                  {"Origin": "http://page.example", "Access-Control-Request-Method": "POST",
                   "Access-Control-Request-Headers": "content-type"}, None, 200),
    "415": ("unsupported_media_type.lua", "POST", "/api/run",
            {"Content-Type": "text/plain", "Content-Length": "0"}, None, 415),
    "422": ("unprocessable.lua", "POST", "/api/run", {"Content-Type": "application/json"},
            b'{"lang":"bash"}', 422),
}

# Headers that only one of the two servers sends and that say nothing of the
# answer: nginx always names itself and announces keep-alive.
FRAMING_ONLY = {"date", "server", "connection"}


class Nginx:
    """nginx as a non-daemon child on a free loopback port."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="zembo-bench-nginx-")
        self.port = free_port()
        with open(os.path.join(HERE, "nginx.conf.in")) as f:
            conf = f.read().replace("@DIR@", self.dir).replace("@PORT@", str(self.port))
        conf_path = os.path.join(self.dir, "nginx.conf")
        with open(conf_path, "w") as f:
            f.write(conf)
        self.proc = subprocess.Popen(["nginx", "-c", conf_path, "-p", self.dir,
                                      "-e", os.path.join(self.dir, "error.log")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_port(self.port, self.proc)

    def pids(self):
        """The master and its workers."""
        with open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children") as f:
            return [self.proc.pid] + [int(p) for p in f.read().split()]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()  # nginx's fast shutdown, workers included
            self.proc.wait(timeout=10)
        shutil.rmtree(self.dir, ignore_errors=True)


def answer(port, name):
    """(status, {header: [values]}, body) of one request on `name`'s path."""
    _, method, path, headers, body, _ = PATHS[name]
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request(method, path, body=body, headers=headers)
    response = conn.getresponse()
    data = response.read()
    conn.close()
    fields = {}
    for key, value in response.getheaders():
        if key.lower() not in FRAMING_ONLY:
            fields.setdefault(key.lower(), []).append(value)
    return response.status, fields, data


def same_answers(service_port, nginx_port):
    """Checks that both servers answer every path alike; returns the
    differences found (an empty list when none)."""
    differences = []
    for name, request in PATHS.items():
        ours = answer(service_port, name)
        theirs = answer(nginx_port, name)
        if ours[0] != request[5]:
            differences.append(f"{name}: the service answered {ours[0]}, not {request[5]}")
        if ours != theirs:
            differences.append(f"{name}: service {ours!r} / nginx {theirs!r}")
    return differences


def user_system_seconds(pids):
    """User and system CPU seconds of processes (all their threads)."""
    user = system = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        user += int(fields[11])
        system += int(fields[12])
    return user / CLK_TCK, system / CLK_TCK


def wrk(port, pids, name, seconds, threads, connections):
    """Requests per second, wrong answers, and the server's CPU microseconds
    per request (user, system)."""
    script = os.path.join(HERE, "wrk", PATHS[name][0])
    before = user_system_seconds(pids)
    out = subprocess.run(["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s",
                          "-s", script, f"http://127.0.0.1:{port}"],
                         capture_output=True, text=True, check=True).stdout
    after = user_system_seconds(pids)
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    total = int(re.search(r"(\d+) requests in", out).group(1))
    non_2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    non_2xx = int(non_2xx.group(1)) if non_2xx else 0
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)",
                       out)
    errors = sum(int(v) for v in errors.groups()) if errors else 0
    # Every answer must have the path's status: all or none outside 2xx/3xx.
    expected_non_2xx = 0 if PATHS[name][5] < 400 else total
    cpu_us = [(a - b) * 1e6 / max(1, total) for a, b in zip(after, before)]
    return rps, errors + abs(non_2xx - expected_non_2xx), cpu_us


def http_paths(service, seconds, slices, threads=2, connections=64):
    """For every path, `slices` wrk runs against each server, interleaved,
    each of seconds / slices."""
    nginx = Nginx()
    try:
        differences = same_answers(service.port, nginx.port)
        for d in differences:
            say(f"  answers differ: {d}")
        slice_seconds = max(1, round(seconds / slices))
        results = {}
        for name in PATHS:
            ours, theirs, faults = [], [], 0
            our_cpu, their_cpu = [], []
            for _ in range(slices):
                rps, bad, cpu = wrk(service.port, [service.pid], name, slice_seconds, threads,
                                    connections)
                ours.append(rps)
                our_cpu.append(cpu)
                faults += bad
                rps, bad, cpu = wrk(nginx.port, nginx.pids(), name, slice_seconds, threads,
                                    connections)
                theirs.append(rps)
                their_cpu.append(cpu)
                faults += bad
            results[name] = {
                "service_rps": spread(ours),
                "nginx_rps": spread(theirs),
                "ratio": pairwise(ours, theirs),
                "wrong_answers": faults,
                # CPU microseconds per request, user and system, of each server.
                "service_cpu_us": {"user": spread([c[0] for c in our_cpu]),
                                   "system": spread([c[1] for c in our_cpu])},
                "nginx_cpu_us": {"user": spread([c[0] for c in their_cpu]),
                                 "system": spread([c[1] for c in their_cpu])},
            }
            say(f"  {name}: service {statistics_text(ours)} / nginx {statistics_text(theirs)}"
                f" req/s; CPU per request: service "
                f"{cpu_text(our_cpu)}, nginx {cpu_text(their_cpu)}")
        return {"seconds_per_side": slice_seconds * slices, "slices": slices,
                "threads": threads, "connections": connections,
                "answer_differences": differences, "paths": results}
    finally:
        nginx.stop()


def statistics_text(values):
    return "/".join(f"{v:.0f}" for v in values)


def cpu_text(samples):
    user = sorted(c[0] for c in samples)[len(samples) // 2]
    system = sorted(c[1] for c in samples)[len(samples) // 2]
    return f"{user:.1f} us user + {system:.1f} us system"
