"""Consoles (GET /api/v2/connect): how long a line a program writes takes to reach the
client, against the same line read from a direct `docker run -i` of the service's own
container line; and the service's memory per open console whose program waits on input."""

import base64
import json
import os
import resource
import socket
import struct
import subprocess
import time
import uuid

from bench_lib import docker_run_argv, load_template, pairwise, say, spread

# Each line is the time it was written, in microseconds (bash's own clock, no process
# started for it): the reader subtracts it from the time it read the line.
STAMPS = "for i in $(seq {lines}); do echo $EPOCHREALTIME; sleep {pause}; done"
WAITS = "echo ready\nread -r line\necho \"$line\""


class Console:
    """A WebSocket client of the console, enough for the benchmark: text frames out
    (masked, as a client's must be), text and close frames in."""

    def __init__(self, port, timeout=120):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /api/v2/connect HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                           "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                           f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n")
                          .encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise RuntimeError("the console was closed before its upgrade")
            self.buffer += chunk
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 101"):
            raise RuntimeError(f"no upgrade: {head[:60]!r}")
        self.close_code = None

    def send(self, message):
        payload = json.dumps(message).encode()
        mask = os.urandom(4)
        header = bytes([0x81])
        if len(payload) < 126:
            header += bytes([0x80 | len(payload)])
        elif len(payload) < 65536:
            header += bytes([0x80 | 126]) + struct.pack("!H", len(payload))
        else:
            header += bytes([0x80 | 127]) + struct.pack("!Q", len(payload))
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(header + mask + masked)

    def _take(self, count):
        while len(self.buffer) < count:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("the console's connection ended inside a frame")
            self.buffer += chunk
        taken, self.buffer = self.buffer[:count], self.buffer[count:]
        return taken

    def next(self):
        """The next message as (receipt time in ns, object), or None once closed."""
        while True:
            first, second = self._take(2)
            length = second & 0x7F
            if length == 126:
                length = struct.unpack("!H", self._take(2))[0]
            elif length == 127:
                length = struct.unpack("!Q", self._take(8))[0]
            payload = self._take(length)
            at = time.time_ns()
            opcode = first & 0x0F
            if opcode == 0x8:
                self.close_code = struct.unpack("!H", payload[:2])[0] if payload else None
                return None
            if opcode == 0x1:
                return at, json.loads(payload)

    def close(self):
        self.sock.close()


def service_stamps(service, lines, pause):
    """The delays (s) of every stamped line of one console run."""
    console = Console(service.port)
    try:
        console.send({"lang": "bash", "code": STAMPS.format(lines=lines, pause=pause)})
        delays, ended, pending = [], False, ""
        while True:
            got = console.next()
            if got is None:
                break
            at, message = got
            if message["type"] == "stdout":
                pending += message["data"]
                *whole, pending = pending.split("\n")
                delays += [(at - int(stamp.replace(".", "")) * 1000) / 1e9 for stamp in whole]
            elif message["type"] == "end":
                ended = message["exit_code"] == 0
        if not ended or len(delays) != lines or console.close_code != 1000:
            raise RuntimeError(f"a console run ended wrong: {len(delays)} lines, "
                               f"close {console.close_code}")
        return delays
    finally:
        console.close()


def direct_stamps(tpl, lines, pause):
    """The same lines from the service's `docker run -i` line with bash reading the loop."""
    process = subprocess.Popen(docker_run_argv(tpl, str(uuid.uuid4())), stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0)
    process.stdin.write((STAMPS.format(lines=lines, pause=pause) + "\n").encode())
    process.stdin.close()
    delays = []
    for line in iter(process.stdout.readline, b""):
        at = time.time_ns()
        delays.append((at - int(line.strip().replace(b".", b"")) * 1000) / 1e9)
    process.wait(timeout=120)
    if len(delays) != lines:
        raise RuntimeError(f"a direct run printed {len(delays)} of {lines} lines")
    return delays


def latency(service, rounds, lines, pause):
    """Rounds in alternating order; each side's median delay per round, and their ratios."""
    tpl = load_template("bash")
    # One console first: the warm pool has a bash box waiting from then on.
    service_stamps(service, 2, 0.05)
    service_medians, direct_medians = [], []
    for index in range(rounds):
        sides = [("service", lambda: service_stamps(service, lines, pause)),
                 ("direct", lambda: direct_stamps(tpl, lines, pause))]
        if index % 2:
            sides.reverse()
        for side, step in sides:
            delays = sorted(step())
            median = delays[len(delays) // 2]
            (service_medians if side == "service" else direct_medians).append(median)
        time.sleep(1)  # the warm pool refills
    return {"rounds": rounds, "lines": lines, "pause_s": pause,
            "service_ms": spread([d * 1000 for d in service_medians]),
            "direct_ms": spread([d * 1000 for d in direct_medians]),
            "ratio": pairwise(service_medians, direct_medians)}


def idle_memory(service, count):
    """The service's resident memory before and while `count` consoles are open, each with
    a program that has started and waits on its input; then they are closed."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < count + 100:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 1000), hard))
    # One console to its end first: what every console needs is paged in.
    first = Console(service.port)
    first.send({"lang": "bash", "code": WAITS, "input": "x\n"})
    while first.next() is not None:
        pass
    first.close()
    time.sleep(1)
    before = service.rss_kib()
    consoles = []
    try:
        for _ in range(count):
            console = Console(service.port)
            console.send({"lang": "bash", "code": WAITS})
            consoles.append(console)
        for console in consoles:
            while True:
                got = console.next()
                if got is None:
                    raise RuntimeError(f"a console closed before its program started "
                                       f"({console.close_code})")
                if got[1]["type"] == "stdout" and "ready" in got[1]["data"]:
                    break
        time.sleep(1)
        held = service.rss_kib()
        threads = service.threads()
    finally:
        for console in consoles:
            console.close()
    return {"consoles": count, "rss_before_kib": before, "rss_held_kib": held,
            "threads_held": threads, "per_console_bytes": (held - before) * 1024 / count}
