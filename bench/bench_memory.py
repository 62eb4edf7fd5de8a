"""The service's resident memory: idle, holding many idle keep-alive
connections, and along many runs (it must settle, not grow with them)."""

import resource
import socket
import threading
import time

from bench_lib import Client, run_ok, say, wait_for_engine


def idle_connections(service, count):
    """Opens `count` keep-alive connections, has each answered once (a 404),
    and measures the memory while they all sit idle, then after closing them."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < count + 100:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 1000), hard))
    before = service.rss_kib()
    sockets = []
    request = b"GET /nope HTTP/1.1\r\nHost: bench\r\n\r\n"
    try:
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", service.port), timeout=10)
            s.sendall(request)
            sockets.append(s)
        for s in sockets:
            answer = b""
            while b"\r\n\r\n" not in answer:
                chunk = s.recv(4096)
                if not chunk:
                    raise RuntimeError("a keep-alive connection was closed")
                answer += chunk
            if not answer.startswith(b"HTTP/1.1 404"):
                raise RuntimeError(f"unexpected answer {answer[:40]!r}")
        time.sleep(1)
        held = service.rss_kib()
    finally:
        for s in sockets:
            s.close()
    time.sleep(1)
    return {"connections": count, "rss_before_kib": before, "rss_held_kib": held,
            "rss_after_close_kib": service.rss_kib(),
            "per_connection_bytes": (held - before) * 1024 / count}


def runs_until(service, total_runs, clients, checkpoint_every, samples):
    """Posts `bash` runs of `true` from `clients` connections until the
    service has served `total_runs`, recording its memory every
    `checkpoint_every` runs into `samples`."""
    lock = threading.Lock()
    wrong = [0]

    def take():
        with lock:
            if service.runs >= total_runs:
                return False
            service.runs += 1
            if service.runs % checkpoint_every == 0:
                samples.append({"runs": service.runs, "rss_kib": service.rss_kib(),
                                "threads": service.threads()})
            return True

    def one_client():
        client = Client(service.port)
        while take():
            try:
                right = run_ok(client.run("bash", "true"), "")
            except Exception:
                right = False
                client.close()
                client = Client(service.port)
            if not right:
                # Mostly the engine away (someone restarted it): a failing run
                # returns at once, so wait rather than race through the count.
                wrong[0] += 1
                wait_for_engine()
        client.close()

    threads = [threading.Thread(target=one_client) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return wrong[0]


def sample(service, label, samples):
    entry = {"at": label, "runs": service.runs, "rss_kib": service.rss_kib(),
             "threads": service.threads()}
    samples.append(entry)
    say(f"  memory {label}: {entry['rss_kib']} KiB after {entry['runs']} runs, "
        f"{entry['threads']} threads")
    return entry
