"""Submissions through the store against the same runs through /api/v2/run: the
same bash programs from the same clients, so that the difference is the store's
(the row written, taken, finished and read back, and the long-polls), with the
SQLite file and with a PostgreSQL server of the benchmark's own."""

import http.client
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time

from bench_lib import Service, free_port, say, spread

PG_BIN = "/usr/lib/postgresql/15/bin"


class Postgres:
    """Debian's PostgreSQL 15 in a temporary folder on a free loopback port; under
    root it runs as the postgres user (the server refuses root)."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="zembo-bench-pg-")
        self.port = free_port()
        prefix = []
        if os.geteuid() == 0:
            shutil.chown(self.dir, "postgres", "postgres")
            prefix = ["runuser", "-u", "postgres", "--"]
        self.prefix = prefix
        data = os.path.join(self.dir, "data")
        subprocess.run(prefix + [f"{PG_BIN}/initdb", "-D", data, "-A", "trust", "-U", "zembo",
                                 "-E", "UTF8", "--locale=C", "--no-sync"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # fsync stays on: the figure is the store's cost as it would be kept.
        subprocess.run(prefix + [f"{PG_BIN}/pg_ctl", "-D", data, "-l",
                                 os.path.join(self.dir, "server.log"), "-w", "-o",
                                 f"-k {self.dir} -p {self.port} -c listen_addresses=127.0.0.1",
                                 "start"], check=True, stdout=subprocess.DEVNULL)
        self.connection = f"host=127.0.0.1 port={self.port} user=zembo dbname=postgres"

    def stop(self):
        subprocess.run(self.prefix + [f"{PG_BIN}/pg_ctl", "-D", os.path.join(self.dir, "data"),
                                      "-m", "fast", "-w", "stop"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(self.dir, ignore_errors=True)


def _post(conn, path, body):
    conn.request("POST", path, body=json.dumps(body).encode(),
                 headers={"content-type": "application/json"})
    response = conn.getresponse()
    return response.status, json.loads(response.read())


def _request(text):
    return {"lang": "bash", "code": "read line; echo \"$line\"", "input": text + "\n"}


def _clients(service, clients, each, work):
    """`clients` threads, each doing `work(conn, index, texts)` on a connection of its own
    from one start line. Returns (seconds, wrong answers)."""
    wrong = [0] * clients
    start_line = threading.Barrier(clients + 1)

    def one(index):
        conn = http.client.HTTPConnection("127.0.0.1", service.port, timeout=120)
        texts = [f"client {index} run {i}" for i in range(each)]
        start_line.wait()
        try:
            wrong[index] = work(conn, texts)
        except Exception as e:  # noqa: BLE001 - a broken exchange counts every run wrong
            say(f"  client {index}: {e!r}"[:200])
            wrong[index] = each
        conn.close()

    threads = [threading.Thread(target=one, args=(i,)) for i in range(clients)]
    for t in threads:
        t.start()
    start_line.wait()
    start = time.monotonic()
    for t in threads:
        t.join()
    return time.monotonic() - start, sum(wrong)


def _runs(conn, texts):
    wrong = 0
    for text in texts:
        status, answer = _post(conn, "/api/v2/run", _request(text))
        wrong += status != 200 or answer["runs"][0]["stdout"] != text + "\n"
    return wrong


def _submissions(conn, texts):
    """Submits every one, then long-polls each until it is done."""
    tokens = []
    for text in texts:
        status, answer = _post(conn, "/api/v2/submissions", _request(text))
        if status != 202:
            raise RuntimeError(f"submission refused: {status} {answer}")
        tokens.append(answer["token"])
    wrong = 0
    for token, text in zip(tokens, texts):
        while True:
            conn.request("GET", f"/api/v2/submissions/{token}?wait=60")
            response = conn.getresponse()
            state = json.loads(response.read())
            if response.status != 200 or state["state"] == "done":
                break
        wrong += (response.status != 200 or state["status"] != 200 or
                  state["answer"]["runs"][0]["stdout"] != text + "\n")
    return wrong


def _compare(service, count, clients, rounds):
    each = count // clients
    runs, stored, wrong = [], [], 0
    for r in range(rounds):
        # Alternating order: neither side always comes first to a warm engine.
        order = [("run", runs), ("submissions", stored)]
        if r % 2:
            order.reverse()
        for name, seconds in order:
            work = _runs if name == "run" else _submissions
            took, bad = _clients(service, clients, each, work)
            seconds.append(took)
            wrong += bad
    n = each * clients
    return {"count": n, "clients": clients, "rounds": rounds, "wrong_answers": wrong,
            "run_s": spread(runs), "submissions_s": spread(stored),
            "ratio": spread([s / r for s, r in zip(stored, runs)]),
            "store_ms_per_submission": spread([(s - r) * 1000 / n
                                               for s, r in zip(stored, runs)])}


def against_runs(service_binary, count, clients, rounds):
    """The comparison with each store; a dict by store."""
    figures = {}
    for store in ("sqlite", "postgresql"):
        say(f"  {store}")
        server = Postgres() if store == "postgresql" else None
        # As many runs in flight as clients: submissions would otherwise run more at once
        # than the clients' held requests, and the figure would be the line's, not the store's.
        env = {"RUNS_IN_FLIGHT": str(clients)}
        if server:
            env["SUBMISSIONS_DATABASE"] = server.connection
        service = Service(service_binary, **env)
        try:
            figures[store] = _compare(service, count, clients, rounds)
        finally:
            service.stop()
            if server:
                server.stop()
    return figures
