"""Where an answer without a container spends its instructions: the service
and nginx each under callgrind while wrk sends one path for a few seconds.
Prints instructions per request of both and the service's costliest
functions, grouped. Not part of make bench (callgrind slows the servers some
fifty times); run it after `make bench` has installed wrk and nginx:

    /usr/bin/python3 bench/profile_http.py [PATH_NAME] [SECONDS]

PATH_NAME is one of bench_http.PATHS (404 by default).
"""

import collections
import os
import re
import subprocess
import sys
import tempfile
import time

import bench_http
from bench_lib import REPO, free_port, say, wait_for_port

BINARY = os.path.join(REPO, "build", "src", "zembo_code")

# Function-name patterns, first match wins.
GROUPS = [
    ("malloc / free", r"malloc|free|operator new|operator delete|_int_|arena"),
    ("asio executors, strands, scheduler", r"any_executor|strand|scheduler|executor_op|"
     r"executor_function|thread_info_base|work_dispatcher|handler_work|prefer|"
     r"io_context|awaitable_thread|awaitable_frame|co_spawn|awaitable"),
    ("locks", r"pthread_mutex|futex|pthread_cond"),
    ("beast: reading, parsing", r"basic_parser|parse_|read_some_op|read_op|flat_buffer|"
     r"http::detail::read|beast::http::parser"),
    ("beast: writing, buffer sequences", r"buffers_cat|buffers_suffix|buffers_prefix|"
     r"serializer|write_op|write_some|mp_with_index|variant|basic_fields|chunk"),
    ("beast stream timers", r"basic_stream|timer|expires|timeout"),
    ("socket operations", r"reactive_socket|socket_ops|epoll_reactor|descriptor"),
    ("the service's own code", r"zembo"),
    ("string, formatting, other libc", r"str|mem|std::|__"),
]


def callgrind(argv, cwd, out_file, env=None):
    return subprocess.Popen(["valgrind", "--tool=callgrind", "--instr-atstart=no",
                             f"--callgrind-out-file={out_file}"] + argv,
                            cwd=cwd, env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def control(pid, *args):
    subprocess.run(["callgrind_control", *args, str(pid)], capture_output=True, check=True)


def profile(proc, port, name, seconds):
    """Collects only while wrk runs; returns the requests answered."""
    wait_for_port(port, proc, seconds=120)
    control(proc.pid, "-i", "on")
    script = os.path.join(bench_http.HERE, "wrk", bench_http.PATHS[name][0])
    out = subprocess.run(["wrk", "-t1", "-c8", f"-d{seconds}s", "-s", script,
                          f"http://127.0.0.1:{port}"], capture_output=True, text=True,
                         check=True).stdout
    control(proc.pid, "-i", "off")
    control(proc.pid, "-d")
    time.sleep(1)
    proc.terminate()
    proc.wait(timeout=30)
    return int(re.search(r"(\d+) requests in", out).group(1))


def total_and_functions(out_prefix):
    """Instructions in all dumps of one run, and the self cost per function."""
    files = [os.path.join(os.path.dirname(out_prefix), f)
             for f in os.listdir(os.path.dirname(out_prefix))
             if f.startswith(os.path.basename(out_prefix))]
    total = 0
    functions = collections.Counter()
    for path in files:
        text = subprocess.run(["callgrind_annotate", "--threshold=100", "--auto=no", path],
                              capture_output=True, text=True).stdout
        m = re.search(r"([\d,]+) \(100.0%\)\s+PROGRAM TOTALS", text)
        if not m:
            continue
        total += int(m.group(1).replace(",", ""))
        for line in text.splitlines():
            fm = re.match(r"\s*([\d,]+) \(\s*[\d.]+%\)\s+(.+)$", line)
            if fm and "PROGRAM TOTALS" not in line and "=>" not in line:
                functions[fm.group(2)] += int(fm.group(1).replace(",", ""))
    return total, functions


def bare_name(function):
    """file:qualified::name of a callgrind entry, without template arguments
    and parameters, which name every other library's types."""
    name = function.split(" [")[0]
    while True:
        shorter = re.sub(r"<[^<>]*>", "", name)
        if shorter == name:
            break
        name = shorter
    while True:
        shorter = re.sub(r"\([^()]*\)", "", name)
        if shorter == name:
            break
        name = shorter
    return name


def main():
    name = sys.argv[1] if len(sys.argv) > 1 else "404"
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    work = tempfile.mkdtemp(prefix="zembo-profile-")

    # The service, from a working directory with the templates and logging.
    subprocess.run(["cp", "-r", os.path.join(REPO, "lang"), os.path.join(REPO, "logging.yaml"),
                    work], check=True)
    port = free_port()
    proc = callgrind([BINARY], work, os.path.join(work, "service.out"),
                     env=dict(os.environ, PORT=str(port)))
    ours = profile(proc, port, name, seconds)
    our_total, our_functions = total_and_functions(os.path.join(work, "service.out"))

    # nginx in one process, so that callgrind sees the worker.
    nginx_dir = os.path.join(work, "nginx")
    os.makedirs(nginx_dir)
    nginx_port = free_port()
    with open(os.path.join(bench_http.HERE, "nginx.conf.in")) as f:
        conf = f.read().replace("@DIR@", nginx_dir).replace("@PORT@", str(nginx_port))
    conf = conf.replace("worker_processes auto;", "worker_processes 1;\nmaster_process off;")
    with open(os.path.join(nginx_dir, "nginx.conf"), "w") as f:
        f.write(conf)
    proc = callgrind(["nginx", "-c", os.path.join(nginx_dir, "nginx.conf"), "-p", nginx_dir,
                      "-e", os.path.join(nginx_dir, "error.log")], nginx_dir,
                     os.path.join(work, "nginx.out"))
    theirs = profile(proc, nginx_port, name, seconds)
    their_total, _ = total_and_functions(os.path.join(work, "nginx.out"))

    print(f"path {name}: service {our_total / ours:,.0f} instructions per request "
          f"({ours} requests); nginx {their_total / theirs:,.0f} ({theirs} requests)")
    groups = collections.Counter()
    for function, cost in our_functions.items():
        for group, pattern in GROUPS:
            if re.search(pattern, bare_name(function)):
                groups[group] += cost
                break
        else:
            groups["other"] += cost
    print("\nthe service's instructions per request, by kind (self cost):")
    for group, cost in groups.most_common():
        print(f"  {cost / ours:9,.0f}  {100 * cost / our_total:5.1f}%  {group}")
    print("\nits costliest functions (self cost per request):")
    for function, cost in our_functions.most_common(15):
        short = bare_name(function)[-140:]
        print(f"  {cost / ours:9,.0f}  {100 * cost / our_total:5.1f}%  {short}")
    say(f"callgrind files in {work}")


if __name__ == "__main__":
    main()
