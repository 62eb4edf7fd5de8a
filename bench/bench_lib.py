"""Shared pieces of the benchmarks: statistics, the service process, HTTP and
direct container runs, and CPU and memory accounting from /proc."""

import functools
import http.client
import json
import os
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import tempfile
import time
import uuid

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CLK_TCK = os.sysconf("SC_CLK_TCK")


def say(text):
    print(f"[bench] {text}", flush=True)


# --- statistics ------------------------------------------------------------

def spread(values):
    """Median, min and max of a list of numbers."""
    return {"median": statistics.median(values), "min": min(values), "max": max(values),
            "n": len(values)}


def pairwise(a_values, b_values):
    """The ratios a/b of interleaved pairs, summarised."""
    return spread([a / b for a, b in zip(a_values, b_values)])


# --- ports, files ----------------------------------------------------------

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, proc, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"the server on port {port} ended at start-up "
                               f"(status {proc.returncode})")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port} after {seconds} s")


def load_template(lang):
    with open(os.path.join(REPO, "lang", lang + ".json"), encoding="utf-8") as f:
        return json.load(f)


# --- the service -----------------------------------------------------------

class Service:
    """The built service on a free loopback port, from a temporary working
    directory with copies of lang/ and logging.yaml."""

    def __init__(self, binary, **settings):
        self.workdir = tempfile.mkdtemp(prefix="zembo-bench-")
        shutil.copytree(os.path.join(REPO, "lang"), os.path.join(self.workdir, "lang"))
        # On a machine so loaded that a container start nears the templates'
        # limits, BENCH_TIME_LIMIT raises them (seconds): speed is unaffected.
        if os.environ.get("BENCH_TIME_LIMIT"):
            self.raise_time_limits(int(os.environ["BENCH_TIME_LIMIT"]))
        shutil.copy(os.path.join(REPO, "logging.yaml"), self.workdir)
        self.port = free_port()
        env = dict(os.environ, PORT=str(self.port), HOST="127.0.0.1", **settings)
        self.log = open(os.path.join(self.workdir, "service.log"), "wb")
        self.proc = subprocess.Popen([binary], cwd=self.workdir, env=env,
                                     stdout=self.log, stderr=subprocess.STDOUT)
        wait_for_port(self.port, self.proc)
        self.pid = self.proc.pid
        self.runs = 0  # runs posted to it, for the memory figures
        self.idle_threads = self.threads()

    def raise_time_limits(self, seconds):
        """Gives every copied template a time limit of at least `seconds` (the
        service reads them for each run)."""
        for name in os.listdir(os.path.join(self.workdir, "lang")):
            path = os.path.join(self.workdir, "lang", name)
            with open(path, encoding="utf-8") as f:
                tpl = json.load(f)
            tpl["timeout"] = max(tpl["timeout"], seconds)
            with open(path, "w", encoding="utf-8") as f:
                json.dump(tpl, f, ensure_ascii=False)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        shutil.rmtree(self.workdir, ignore_errors=True)

    def status_field(self, name):
        """A field of /proc/PID/status, e.g. VmRSS (KiB) or Threads."""
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith(name + ":"):
                    return int(line.split()[1])
        raise KeyError(name)

    def rss_kib(self):
        return self.status_field("VmRSS")

    def threads(self):
        return self.status_field("Threads")

    def wait_for_timers(self, seconds=30):
        """Waits until the per-run timer threads (which end with their run, or
        at the time limit after removing the container) have ended."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.threads() <= self.idle_threads:
                return True
            time.sleep(0.25)
        return False


class Client:
    """One keep-alive connection that posts runs to the service."""

    def __init__(self, port):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)

    def run(self, lang, code, stdin=""):
        body = json.dumps({"lang": lang, "code": code, "input": stdin}).encode()
        self.conn.request("POST", "/api/run", body=body,
                          headers={"content-type": "application/json"})
        response = self.conn.getresponse()
        data = response.read()
        if response.status != 200:
            raise RuntimeError(f"status {response.status}: {data[:200]!r}")
        return json.loads(data)

    def close(self):
        self.conn.close()


def run_ok(envelope, expected_stdout):
    """A run that printed what it should, and nothing on stderr (where the
    engine's own complaints arrive)."""
    return (envelope.get("code") == 0 and envelope["data"]["stdout"] == expected_stdout
            and envelope["data"]["stderr"] == "")


# --- direct container runs -------------------------------------------------

def build_script(tpl, code, stdin):
    """The script the service feeds to the container's shell, and its input."""
    delimiter = str(uuid.uuid4())
    prev_cmd = tpl.get("prev_cmd") or ""
    script = (f"{prev_cmd}\ncat>{tpl['file']}<<\\{delimiter}\n{code}\n{delimiter}\n"
              f"{tpl['cmd']}")
    return script + "\n" + stdin


# The service's own `docker run` line (bench/container_line.cpp), from the build that
# run.sh takes the service from.
CONTAINER_LINE = os.path.join(REPO, "build", "bench", "zembo_container_line")
# What the line is asked for in place of a container's name; each run puts its own there.
NAME_MARK = "zembo-bench-container-name"


@functools.lru_cache(maxsize=None)
def _container_line(tpl_json, settings):
    with tempfile.NamedTemporaryFile("w", suffix=".json", encoding="utf-8") as f:
        f.write(tpl_json)
        f.flush()
        done = subprocess.run([CONTAINER_LINE, f.name, NAME_MARK], capture_output=True,
                              text=True, env=dict(os.environ, **dict(settings)))
    if done.returncode != 0:
        raise RuntimeError(f"{CONTAINER_LINE}: {done.stderr.strip()}")
    return tuple(without_agent(done.stdout.split("\n")[:-1]))


def without_agent(line):
    """The service's line with the image's /bin/bash as the box's first process in
    place of the agent, as the image's user: the direct runs pipe the plain script
    into it, so that they measure the container, with every sandbox flag, and not
    the agent."""
    image_at = line.index("-i") + 1
    kept = [arg for arg in line[:image_at]
            if not arg.startswith(("--mount=", "--entrypoint=", "--user=", "--cap-add="))]
    return kept + [line[image_at], "/bin/bash"]


def container_line(tpl, settings=None):
    """The command line the service starts a container of `tpl` with, under this
    process's environment with the RUN_* `settings` over it (as Service(...,
    **settings) runs), with NAME_MARK for the name, bash in place of the agent
    (without_agent). Asked once per template and settings: no measured run waits
    for the tool."""
    return list(_container_line(json.dumps(tpl, sort_keys=True),
                                tuple(sorted((settings or {}).items()))))


def docker_run_argv(tpl, name, settings=None):
    """The command line of a container `name` for `tpl`, as the service builds it
    (bash in place of the agent)."""
    return [arg.replace(NAME_MARK, name) for arg in container_line(tpl, settings)]


def direct_run(tpl, code, expected, stdin="", settings=None):
    """One run without the service: the plain script piped into the service's
    `docker run` line (`settings` as for docker_run_argv). Checks that it
    printed `expected`; returns the container's name."""
    name = str(uuid.uuid4())
    done = subprocess.run(docker_run_argv(tpl, name, settings),
                          input=build_script(tpl, code, stdin).encode(), capture_output=True,
                          timeout=120)
    out = done.stdout.decode("utf-8", "replace")
    if out != expected:
        raise RuntimeError(f"wrong output of a direct run: {out!r}, "
                           f"stderr {done.stderr.decode('utf-8', 'replace')!r}")
    return name


# --- CPU accounting --------------------------------------------------------

def pids_named(comm):
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/comm") as f:
                    if f.read().strip() == comm:
                        pids.append(int(entry))
            except OSError:
                pass
    return pids


def process_cpu_seconds(pid, children=False):
    """User + system CPU of one process (all its threads) and, with
    `children`, of the children it has reaped."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # fields[0] is field 3 (state): utime, stime, cutime, cstime are 14 to 17.
    ticks = int(fields[11]) + int(fields[12])
    if children:
        ticks += int(fields[13]) + int(fields[14])
    return ticks / CLK_TCK


def machine_busy_seconds():
    """CPU seconds spent by the whole machine (all processes), not idle."""
    with open("/proc/stat") as f:
        values = [int(v) for v in f.readline().split()[1:]]
    idle = values[3] + values[4]  # idle + iowait
    return (sum(values[:8]) - idle) / CLK_TCK


class CpuMeter:
    """CPU spent between start() and stop(), in seconds:
    - client: the `docker` clients (and shell loops) that this process
      started, plus the service with the clients it started, when given;
    - dockerd, containerd: the engine's daemons, with the children they reaped
      (containerd's short-lived shim starters);
    - shims: orphans reaped by process 1, which is where each container's shim
      ends up, with the runc and container processes it reaped;
    - machine: the whole machine, whoever spent it (other work included)."""

    def __init__(self, service_pid=None):
        self.service_pid = service_pid

    def _sample(self):
        children = resource.getrusage(resource.RUSAGE_CHILDREN)
        client = children.ru_utime + children.ru_stime
        if self.service_pid:
            client += process_cpu_seconds(self.service_pid, children=True)
        sample = {"client": client, "shims": process_cpu_seconds(1, children=True) -
                  process_cpu_seconds(1), "machine": machine_busy_seconds(),
                  "wall": time.monotonic()}
        for name, pids in self.engine.items():
            try:
                sample[name] = sum(process_cpu_seconds(pid, children=True) for pid in pids)
            except FileNotFoundError:
                raise RuntimeError(f"{name} was restarted during the measurement") from None
        return sample

    def start(self):
        # Looked up every time: someone else may have restarted the engine.
        self.engine = {name: pids_named(name) for name in ("dockerd", "containerd")}
        self.begin = self._sample()

    def stop(self):
        end = self._sample()
        spent = {key: end[key] - self.begin[key] for key in end}
        spent["engine"] = spent["dockerd"] + spent["containerd"] + spent["shims"]
        return spent


# --- the machine -----------------------------------------------------------

def with_engine(step, tries=5):
    """Runs one measured step again when it failed while the container engine
    was away (on a shared machine others may restart it); returns the step's
    result and how many times it was run again."""
    for attempt in range(tries):
        try:
            return step(), attempt
        except (RuntimeError, OSError) as e:  # OSError: a client that died early
            if attempt == tries - 1:
                raise
            say(f"  failed ({str(e)[:160]}); waiting for the engine, then again")
            time.sleep(5)
            wait_for_engine()


def wait_for_engine(seconds=120):
    """The container engine must answer before runs are measured."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if subprocess.run(["docker", "info"], capture_output=True).returncode == 0:
            return
        time.sleep(2)
    raise RuntimeError(f"the container engine does not answer after {seconds} s")


def loadavg():
    with open("/proc/loadavg") as f:
        return [float(v) for v in f.read().split()[:3]]


def machine_info():
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem_kib = int(f.readline().split()[1])
    docker = subprocess.run(["docker", "version", "--format", "{{.Server.Version}}"],
                            capture_output=True, text=True).stdout.strip()
    return {"nproc": os.cpu_count(), "cpu_model": model,
            "memory_gib": round(mem_kib / 1024 / 1024, 1), "kernel": os.uname().release,
            "docker": docker}
