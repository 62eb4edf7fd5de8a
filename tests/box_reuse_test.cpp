// Boxes that serve many runs (RUN_BOX_RUNS=100): run N of a box tries to leave something
// for run N+1 of the same box, and run N+1 finds nothing. Each row has a service of its own
// with one box waiting: its first run is a new box's, the second leaves something and
// looks, the third looks again. The look shows what a run can see of the box (the writable
// folders as `ls -la` has them, the processes, the IPC objects, a lock, the limits, the
// memory and processes a run can take). The first run is a new box's; the service then
// keeps one box (a box the pool started meanwhile replaces the first, or is retired), and
// the second and third run in it (its hostname is the container's): the third must show
// what the new box showed, while the second must not.
//
// The suite counts nothing host-wide and runs beside the rest; it is registered again
// with RUN_RUNTIME=runsc, so that the same programs meet gVisor's box.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "reliability_support.hpp"
#include "service_process.hpp"
#include "support/shell.hpp"

namespace zembo_test {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// The box's memory, and what the look takes of it: what is left is the shells' and
// Python's own, with room (under gVisor the sandbox gets its own memory on top).
constexpr int kMemoryMiB = 160;
constexpr int kTakenMiB = 100;
// The box's process limit, and the processes the look starts.
constexpr int kPidsLimit = 64;
constexpr int kStarted = 20;

bool under_gvisor() {
    const char* runtime = std::getenv("RUN_RUNTIME");
    return runtime != nullptr && std::string(runtime).starts_with("runsc");
}

const std::string& look() {
    static const std::string text = R"SH(hostname
echo ---
ipcs 2>&1
python3 - <<'PY'
import ctypes, os, time
libc = ctypes.CDLL(None, use_errno=True)
# `ls -la` without the times (which a reset does not put back), as gVisor's box can show it.
for folder in ["/box", "/tmp", "/dev/shm", "/dev/mqueue"]:
    if not os.path.isdir(folder):
        print(folder, "none")
        continue
    for name in [".", ".."] + sorted(os.listdir(folder)):
        st = os.lstat(os.path.join(folder, name))
        print(folder, oct(st.st_mode), st.st_nlink, st.st_uid, st.st_gid, st.st_size, name)
kids = []
for _ in range(STARTED):
    try:
        pid = os.fork()
    except OSError:
        break
    if pid == 0:
        time.sleep(30)
        os._exit(0)
    kids.append(pid)
print("started", len(kids))
for pid in kids:
    os.kill(pid, 9)
    os.waitpid(pid, 0)
rows = []
for pid in os.listdir("/proc"):
    if not pid.isdigit() or int(pid) == os.getpid():
        continue
    try:
        stat = open(f"/proc/{pid}/stat").read()
        status = dict(l.split(":", 1) for l in open(f"/proc/{pid}/status") if ":" in l)
        cmd = open(f"/proc/{pid}/cmdline", "rb").read().replace(b"\0", b" ").decode()
        cmd = cmd.split("\n")[0]  # a step's script names its files with a new word each run
    except OSError:
        continue
    rows.append(" ".join([status["Uid"].split()[0], stat[stat.rfind(")") + 2],
                          "traced" if status["TracerPid"].strip() != "0" else "-", cmd]))
print("\n".join(sorted(rows)))
print("shm", libc.shmget(0x5a5a, 0, 0) >= 0, "sem", libc.semget(0x5a5b, 0, 0) >= 0,
      "msg", libc.msgget(0x5a5c, 0) >= 0)
rt = ctypes.CDLL("librt.so.1", use_errno=True)
print("queue", rt.mq_open(b"/zembo-left", os.O_RDONLY) >= 0)
try:
    taken = bytearray(TAKEN << 20)
    for at in range(0, len(taken), 4096):
        taken[at] = 1
    print("memory taken")
except MemoryError:
    print("no memory")
PY
flock -n -x /etc/passwd true && echo lock free
ulimit -a; umask; env | grep -v ^HOSTNAME= | sort; pwd
)SH";
    static const std::string filled = [] {
        std::string out = text;
        out.replace(out.find("TAKEN"), 5, std::to_string(kTakenMiB));
        out.replace(out.find("STARTED"), 7, std::to_string(kStarted));
        return out;
    }();
    return filled;
}

class BoxReuse : public ::testing::Test {
protected:
    void SetUp() override {
        prepare_workdir(dir_.path());
        std::ofstream(dir_.path() / "lang" / "reuse.json")
            << R"({"image":"zembo/python","file":"main.sh","prev_cmd":null,)"
            << R"("cmd":"bash main.sh","run":"bash main.sh","timeout":30,)"
            << R"("memory":")" << kMemoryMiB << R"(m","cpuset":""})";
    }

    void start(const std::string& warm_per_shape = "1") {
        port_ = free_port();
        metrics_port_ = free_port();
        service_ = std::make_unique<ServiceProcess>(
            dir_.path(),
            std::map<std::string, std::string>{{"PORT", std::to_string(port_)},
                                               {"METRICS_PORT", std::to_string(metrics_port_)},
                                               {"RUN_BOX_RUNS", "100"},
                                               {"RUN_WARM_PER_SHAPE", warm_per_shape},
                                               {"RUN_PIDS_LIMIT", std::to_string(kPidsLimit)}});
        service_->wait_ready(port_);
    }

    // The run's standard output (its stderr appended), as soon as it is answered.
    std::string answer_of(const std::string& code) {
        const HttpResponse response = http_exchange(
            port_, post_run(json::serialize(json::object{{"lang", "reuse"}, {"code", code}})));
        EXPECT_EQ(response.status_line, "HTTP/1.1 200 OK") << response.body;
        json::error_code ec;
        const json::value answer = json::parse(response.body, ec);
        if (ec || !answer.is_object() || !answer.as_object().contains("data") ||
            !answer.at("data").is_object()) {
            ADD_FAILURE() << "not a run's answer: " << response.body;
            return {};
        }
        const json::object& data = answer.at("data").as_object();
        return std::string(data.at("stdout").as_string()) +
               std::string(data.at("stderr").as_string());
    }

    // The same, once the box it ran in waits again.
    std::string run(const std::string& code) {
        std::string out = answer_of(code);
        // The box is reset after the answer: the next run waits until it is back, and is the
        // service's only container (a box the pool started meanwhile has been retired). A box
        // still starting has its `docker` client already, before the engine lists it.
        const std::string containers =
            "docker ps -q --filter label=zembo-code.instance=127.0.0.1:" + std::to_string(port_) +
            " | wc -l";
        const std::string clients = "pgrep -c -P " + std::to_string(service_->pid()) + " docker";
        EXPECT_TRUE(wait_until(
            [&] {
                return metrics_page(metrics_port_).find("zembo_warm_containers_waiting 1\n") !=
                           std::string::npos &&
                       shell_output(containers) == "1\n" && shell_output(clients) == "1\n";
            },
            60s, 200ms))
            << "the box did not come back";
        return out;
    }

    TempDir dir_;
    int port_ = 0;
    int metrics_port_ = 0;
    std::unique_ptr<ServiceProcess> service_;
};

// The box's hostname (the first line) and the rest of what the look showed.
std::pair<std::string, std::string> split(const std::string& out) {
    const std::size_t cut = out.find("\n---\n");
    if (cut == std::string::npos) return {"", out};
    return {out.substr(0, cut), out.substr(cut + 5)};
}

TEST_F(BoxReuse, NothingOfARunReachesTheNextRunOfItsBox) {
    const std::string places = "/box /tmp /dev/shm $(test -d /dev/mqueue && echo /dev/mqueue)";
    struct Case {
        const char* name;
        std::string leave;
        // What gVisor's box could not clear, and so lets no run make (see below).
        bool refused_under_gvisor = false;
        // The leave comes after the look in its run: what it leaves would end the box there
        // (memory filled ends a gVisor sandbox), and the look comes from the box before.
        bool look_first = false;
        // Under gVisor the run after this one is in a new box: its kernel's count of shared
        // memory segments does not come down when they are removed, so the reset cannot
        // prove the box clean and the box is removed.
        bool new_box_under_gvisor = false;
    };
    const std::vector<Case> cases = {
        {"files of every kind in every writable place",
         "for d in " + places +
             "; do echo x > $d/.hidden; mkfifo $d/fifo; echo r > $d/read-only; "
             "chmod 0444 $d/read-only; truncate -s 1T $d/sparse 2>/dev/null || "
             "truncate -s 1G $d/sparse; mkdir -p $d/.deep/er; echo y > $d/.deep/er/f; "
             "chmod 0 $d/.deep/er $d/.deep; "
             "python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "
             "$d/socket; done"},
        {"processes left every way",
         // The stopped and the traced ones in sessions of their own: gVisor's kernel hangs
         // up a group that holds a stopped process and whose leader's parent is outside it.
         "sleep 4242 & nohup sleep 4242 >/dev/null 2>&1 & "
         "setsid bash -c '(sleep 4242 &); sleep 4242' & "
         "python3 -c 'import os, signal, time; os.setsid(); "
         "signal.signal(signal.SIGHUP, signal.SIG_IGN); os.kill(os.getpid(), signal.SIGSTOP); "
         "time.sleep(4242)' & "
         "bash -c 'trap \"\" HUP INT QUIT TERM USR1 USR2 TSTP TTIN TTOU; sleep 4242' & "
         "python3 -c 'import os, time; os.fork() or os._exit(0); time.sleep(4242)' & "
         "python3 -c 'import ctypes, os, signal, time\n"
         "os.setsid()\n"
         "if os.fork() == 0:\n"
         "    ctypes.CDLL(None).ptrace(0, 0, 0, 0); os.kill(os.getpid(), signal.SIGSTOP)\n"
         "    time.sleep(4242)\n"
         "time.sleep(4242)' & sleep 1"},
        {"System V objects, one its user may not read",
         "python3 -c 'import ctypes; l = ctypes.CDLL(None); "
         "l.shmget(0x5a5a, 4096, 0o1600); l.semget(0x5a5b, 2, 0o1600); l.msgget(0x5a5c, 0o1600); "
         "l.shmget(0, 8192, 0o1000)'; ipcmk -M 4096 >/dev/null; ipcmk -S 1 >/dev/null; "
         "ipcmk -Q >/dev/null",
         false, false, true},
        {"a POSIX queue",
         "python3 -c 'import ctypes, os; "
         "ctypes.CDLL(\"librt.so.1\").mq_open(b\"/zembo-left\", os.O_CREAT | os.O_RDWR, 0o600, "
         "None)'",
         true},
        {"a lock on a file of the image", "(flock -x 9; sleep 4242) 9</etc/passwd & sleep 0.5"},
        {"limits, umask, environment and folder",
         "ulimit -n 64; ulimit -s 2048; umask 0077; export LEFT=yes; cd /tmp"},
        {"memory filled", "head -c 60M /dev/zero > /dev/shm/filled; ls -l /dev/shm/filled", false,
         true},
        // Up to the limit less the look's own: a fork loop until refused ends a gVisor
        // sandbox (container_command.cpp), and the look then cannot start its own. After
        // the look in its run, whose memory on top would end the sandbox as well.
        {"the process limit filled",
         "python3 -c 'import os, time\n"
         "for _ in range(" +
             std::to_string(kPidsLimit - kStarted) +
             "):\n"
             "    try:\n"
             "        pid = os.fork()\n"
             "    except OSError:\n"
             "        break\n"
             "    if pid == 0:\n"
             "        os.setsid(); time.sleep(4242); os._exit(0)'; echo held",
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // gVisor's box has no /dev/mqueue: its POSIX queues cannot be listed, so a reset
        // could not remove them, and a box of many runs lets no run make one
        // (docs/box-agent.md).
        const bool refused = c.refused_under_gvisor && under_gvisor();
        start();
        const auto [new_box, fresh] = split(run(look()));
        ASSERT_FALSE(new_box.empty());
        const auto [box, with_left] =
            split(run(c.look_first ? look() + c.leave : c.leave + "\n" + look()));
        if (refused) {
            // Its own script is in its look; the queue is not.
            EXPECT_NE(with_left.find("\nqueue False\n"), std::string::npos)
                << "a run left what no reset could clear: " << with_left;
        } else {
            EXPECT_NE(with_left, fresh) << "the look saw nothing of what was left";
        }
        const auto [box_after, after] = split(run(look()));
        if (c.new_box_under_gvisor && under_gvisor()) {
            EXPECT_NE(box_after, box) << "a box not proven clean served again";
        } else {
            EXPECT_EQ(box_after, box) << "not the same box: " << service_->err();
        }
        EXPECT_EQ(after, fresh);
        service_.reset();
    }
}

// Output a run's processes still write after its end never comes in the next run's answer.
TEST_F(BoxReuse, ARunsOutputNeverReachesTheNextAnswer) {
    start();
    const std::string first =
        run("echo first-output; (sleep 1; echo late-first-output) & "
            "nohup bash -c 'sleep 1; echo nohup-first-output' & echo $$");
    ASSERT_NE(first.find("first-output"), std::string::npos) << first;
    for (int run_at = 0; run_at < 3; ++run_at) {
        const std::string next = run("sleep 1.5; echo second");
        EXPECT_EQ(next, "second\n");
    }
}

// A client's next run, sent as soon as its last is answered, finds the one box of the shape
// being reset: it waits for that box rather than start a container of its own.
TEST_F(BoxReuse, ARunBehindAResetTakesTheBoxOnceReset) {
    start();
    run("hostname");
    const std::string box = run("hostname");
    ASSERT_FALSE(box.empty());
    for (int at = 0; at < 5; ++at) {
        EXPECT_EQ(answer_of("hostname"), box)
            << "a run started a box of its own: " << service_->err();
    }
}

// Without warm starts no pool keeps a box: each run has one of its own, which ends with it,
// and the service is left with no `docker` client, exited or not.
TEST_F(BoxReuse, WithoutWarmStartsEachRunsBoxEndsWithIt) {
    start("0");
    std::vector<std::string> boxes;
    for (int at = 0; at < 3; ++at) boxes.push_back(answer_of("hostname"));
    for (std::size_t at = 1; at < boxes.size(); ++at) {
        EXPECT_NE(boxes[at], boxes[at - 1]) << "a box served a second run";
    }
    const std::string clients = "pgrep -c -P " + std::to_string(service_->pid()) + " docker";
    EXPECT_TRUE(wait_until([&] { return shell_output(clients) == "0\n"; }, 60s, 200ms))
        << "the service keeps " << shell_output(clients) << " docker clients";
}

}  // namespace
}  // namespace zembo_test
