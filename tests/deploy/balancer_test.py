#!/usr/bin/python3
"""Three replicas of the built service behind nginx or HAProxy on loopback,
configured from deploy/ with only the addresses changed. A mixed load runs
through the balancer; one replica is killed in the middle and started again.

Checks: every request is answered (the right answer, or 502/503 from the
balancer for a request that was on the killed replica; a request that hangs
past its time-out fails the test), the runs are spread over the replicas,
and the restarted replica serves again.

usage: balancer_test.py nginx|haproxy SOURCE_DIR SERVICE_BINARY
"""
import concurrent.futures
import fcntl
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

REQUEST_TIMEOUT = 120  # seconds, past the balancers' 90 s; past it a request hangs


PORT_LOCKS = "/tmp/zembo-test-ports"
_claimed = []  # the lock files of the ports claimed: open as long as the test runs


def free_port():
    """A port nothing listens on, claimed as the C++ tests claim theirs (see
    tests/service_process.cpp): from below the kernel's ephemeral range, with a
    lock on a file named after it that lasts as long as this process, so that no
    test running beside this one gets it."""
    os.makedirs(PORT_LOCKS, exist_ok=True)
    try:
        os.chmod(PORT_LOCKS, 0o1777)  # every user's tests share it; its maker sets that
    except OSError:
        pass
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        high = int(f.read().split()[0])
    for port in range(10000, high):
        lock = None
        try:
            lock = open(os.path.join(PORT_LOCKS, str(port)), "a")
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            with socket.socket() as s:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind(("0.0.0.0", port))
        except OSError:
            if lock is not None:
                lock.close()
            continue
        _claimed.append(lock)
        return port
    raise SystemExit(f"no free port below {high}")


def wait_port(port, proc, what, seconds=20):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if proc.poll() is not None:
            raise SystemExit(f"{what} ended with status {proc.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.1)
    raise SystemExit(f"{what} does not listen on {port} after {seconds} s")


def request(port, method, path, body=None):
    """(status, body text) or (None, reason) when no answer came."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=REQUEST_TIMEOUT)
    try:
        headers = {"content-type": "application/json"} if body is not None else {}
        conn.request(method, path, body=body, headers=headers)
        resp = conn.getresponse()
        return resp.status, resp.read().decode("utf-8", "replace")
    except (OSError, http.client.HTTPException) as e:
        return None, f"{type(e).__name__}: {e}"
    finally:
        conn.close()


def runs_received(metrics_port):
    """Run requests a replica has taken: finished, in progress or waiting."""
    status, text = request(metrics_port, "GET", "/metrics")
    if status != 200:
        return None
    pattern = r'^zembo_(?:runs_total\{[^}]*\}|runs_in_progress|runs_waiting) (\d+)$'
    return sum(int(m) for m in re.findall(pattern, text, re.M))


def run(lang, code, inp=None):
    body = {"lang": lang, "code": code}
    if inp is not None:
        body["input"] = inp
    return json.dumps(body)


def ok_envelope(stdout):
    return lambda status, text: status == 200 and json.loads(text) == {
        "code": 0, "msg": "success", "data": {"stdout": stdout, "stderr": ""}}


# The mixed load: quick and slow runs, a language without a template, and an
# answer that never reaches a run.
MIX = [
    ("POST", "/api/run", run("bash", 'read n; echo "Hello, $n!"', "zembo\n"),
     ok_envelope("Hello, zembo!\n")),
    ("POST", "/api/run", run("bash", "sleep 1; echo slow"), ok_envelope("slow\n")),
    ("POST", "/api/run", run("python", "print(6 * 7)"), ok_envelope("42\n")),
    ("POST", "/api/run", run("klingon", "x"),
     lambda s, t: s == 200 and json.loads(t)["code"] == 2),
    ("GET", "/api/run", None, lambda s, t: s == 405),
]


class Replica:
    def __init__(self, root, source, binary, index):
        self.dir = os.path.join(root, f"replica{index}")
        os.makedirs(self.dir)
        # The shipped templates with a one-minute limit: on a busy machine a
        # run may take longer than its 5 s, and this test is about the
        # balancer, not the limits.
        lang = os.path.join(self.dir, "lang")
        os.makedirs(lang)
        for name in os.listdir(os.path.join(source, "lang")):
            if name.endswith(".json"):
                with open(os.path.join(source, "lang", name)) as f:
                    tpl = json.load(f)
                tpl["timeout"] = 60
                with open(os.path.join(lang, name), "w") as f:
                    json.dump(tpl, f)
        shutil.copy(os.path.join(source, "logging.yaml"), self.dir)
        self.binary = binary
        self.port = free_port()
        self.metrics_port = free_port()
        self.proc = None
        self.log = open(os.path.join(self.dir, "out.log"), "ab")

    def start(self):
        env = {"PATH": os.environ["PATH"], "PORT": str(self.port),
               "METRICS_PORT": str(self.metrics_port)}
        self.proc = subprocess.Popen([self.binary], cwd=self.dir, env=env,
                                     stdout=self.log, stderr=self.log,
                                     stdin=subprocess.DEVNULL)
        wait_port(self.port, self.proc, f"replica on {self.port}")
        wait_port(self.metrics_port, self.proc, f"metrics of {self.port}")

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.kill()


def balancer_config(kind, source, root, listen_port, replicas):
    """The deploy/ configuration with loopback addresses, and the command."""
    if kind == "nginx":
        text = open(os.path.join(source, "deploy/nginx/zembo_code.conf")).read()
        text = re.sub(r"listen 80;", f"listen 127.0.0.1:{listen_port};", text)
        servers = iter(replicas)
        text = re.sub(r"server 10\.0\.0\.\d+:8000",
                      lambda m: f"server 127.0.0.1:{next(servers).port}", text)
        site = os.path.join(root, "zembo_code.conf")
        open(site, "w").write(text)
        main = os.path.join(root, "nginx.conf")
        open(main, "w").write(f"""daemon off;
worker_processes 1;
pid {root}/nginx.pid;
error_log {root}/error.log warn;
events {{ worker_connections 512; }}
http {{
    access_log {root}/access.log;
    client_body_temp_path {root}/body;
    proxy_temp_path {root}/proxy;
    fastcgi_temp_path {root}/fastcgi;
    uwsgi_temp_path {root}/uwsgi;
    scgi_temp_path {root}/scgi;
    include {site};
}}
""")
        check = ["nginx", "-t", "-q", "-p", root, "-c", main]
        command = ["nginx", "-p", root, "-c", main]
    else:
        text = open(os.path.join(source, "deploy/haproxy/zembo_code.cfg")).read()
        text = text.replace("bind :80", f"bind 127.0.0.1:{listen_port}")
        servers = iter(replicas)
        text = re.sub(r"10\.0\.0\.\d+:8000", lambda m: f"127.0.0.1:{next(servers).port}", text)
        site = os.path.join(root, "zembo_code.cfg")
        open(site, "w").write(text)
        main = os.path.join(root, "global.cfg")
        open(main, "w").write(f"global\n    pidfile {root}/haproxy.pid\n    maxconn 1024\n")
        check = ["haproxy", "-c", "-q", "-f", main, "-f", site]
        command = ["haproxy", "-db", "-f", main, "-f", site]
    if re.search(r"10\.0\.0\.", text):
        raise SystemExit("a replica address of deploy/ was not replaced")
    return check, command


def main():
    kind, source, binary = sys.argv[1], sys.argv[2], sys.argv[3]
    root = tempfile.mkdtemp(prefix=f"zembo-{kind}-")
    replicas = [Replica(root, source, binary, i) for i in range(3)]
    balancer = None
    failures = []
    try:
        for r in replicas:
            r.start()
        listen_port = free_port()
        check, command = balancer_config(kind, source, root, listen_port, replicas)
        subprocess.run(check, check=True)
        log = open(os.path.join(root, "balancer.log"), "ab")
        balancer = subprocess.Popen(command, stdout=log, stderr=log, stdin=subprocess.DEVNULL)
        wait_port(listen_port, balancer, kind)

        # Phase 1: 60 requests from 9 clients; replica 1 is killed once a
        # third have been sent, and started again 2 s later.
        victim = replicas[1]
        total = 60
        results = []
        killed_at = None
        with concurrent.futures.ThreadPoolExecutor(max_workers=9) as pool:
            futures = []
            for i in range(total):
                method, path, body, good = MIX[i % len(MIX)]
                futures.append((i, good, pool.submit(request, listen_port, method, path, body)))
                time.sleep(0.05)
                if i == total // 3:
                    before_kill = [runs_received(r.metrics_port) for r in replicas]
                    victim.kill()
                    killed_at = time.monotonic()
                if killed_at and victim.proc.poll() is not None and \
                        time.monotonic() - killed_at > 2:
                    victim.start()
            for i, good, future in futures:
                status, text = future.result(timeout=REQUEST_TIMEOUT + 10)
                results.append((i, status, text, good))
        if victim.proc.poll() is not None:
            victim.start()

        right = sum(1 for _, s, t, g in results if s is not None and g(s, t))
        gateway = [(i, s) for i, s, t, g in results if s in (502, 503)]
        wrong = [(i, s, t[:200]) for i, s, t, g in results
                 if not (s is not None and g(s, t)) and s not in (502, 503)]
        print(f"{kind}: {total} requests: {right} right, {len(gateway)} 502/503 "
              f"(on the killed replica), {len(wrong)} other")
        print(f"{kind}: run requests taken per replica before the kill: {before_kill}")
        for i, s, t in wrong[:10]:
            print(f"  request {i}: {s} {t}")
        if wrong:
            failures.append(f"{len(wrong)} answers neither right nor 502/503, the first: {wrong[:3]}")
        # Only requests in flight on the killed replica may fail: at most
        # its runs in flight and waiting, a few with 9 clients.
        if len(gateway) > 9:
            failures.append(f"{len(gateway)} answers of 502/503, more than were in flight")
        if any(n is None or n == 0 for n in before_kill):
            failures.append(f"the load was not spread: runs per replica {before_kill}")

        # Phase 2: the restarted replica gets runs again (nginx tries it once
        # its 10 s out are over; HAProxy once its checks pass).
        deadline = time.monotonic() + 40
        served = 0
        sent = 0
        while time.monotonic() < deadline:
            status, text = request(listen_port, "POST", "/api/run", MIX[0][2])
            sent += 1
            if not (status is not None and MIX[0][3](status, text)):
                failures.append(f"after the restart: {status} {text[:200]}")
                break
            served = runs_received(victim.metrics_port) or 0
            if served > 0:
                break
            time.sleep(0.2)
        print(f"{kind}: the restarted replica has taken {served} run requests since its "
              f"restart ({sent} sent in phase 2; {time.monotonic() - killed_at:.1f} s after the kill)")
        if served == 0:
            failures.append("the restarted replica got no run within 40 s")
    finally:
        if balancer and balancer.poll() is None:
            balancer.terminate()
            try:
                balancer.wait(timeout=10)
            except subprocess.TimeoutExpired:
                balancer.kill()
                balancer.wait()
        for r in replicas:
            r.stop()
        if failures:
            for name in ("balancer.log", "error.log"):
                path = os.path.join(root, name)
                if os.path.exists(path):
                    sys.stdout.write(open(path, errors="replace").read()[-3000:])
        shutil.rmtree(root, ignore_errors=True)
    for f in failures:
        print(f"FAILED: {f}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
