// Programs that attack their box: fork and memory bombs, endless output and
// loops, a program that closes its output and goes on, one that looks for a
// network, one that fills the disk. Each case checks the host afterwards: the
// run's containers are gone once the time limit has passed, no process of
// the sandbox is left, the host's process count and the service's threads,
// descriptors and memory are back where they were, and the service answered
// others meanwhile.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <memory>
#include <tuple>

#include "reliability_support.hpp"
#include "service_process.hpp"

namespace zembo_test {
namespace {

using namespace std::chrono_literals;

// Other work on the machine (builds, other users of the engine) starts and
// ends processes meanwhile; what a run leaves behind is counted exactly by
// the service's descendants and the sandbox's processes, and the host-wide
// count is held to a slack well below a process limit's worth (256).
constexpr std::size_t kHostProcessSlack = 100;
// Freed memory isn't always handed back to the system at once.
constexpr long kRssSlackKib = 32 * 1024 * kMemoryBoundFactor;
constexpr std::size_t kPidsLimit = 256;  // RUN_PIDS_LIMIT's default

struct Snapshot {
    std::size_t host_processes = 0;
    std::size_t service_children = 0;  // docker clients and removals under way
    std::size_t fds = 0;
    std::size_t threads = 0;
    long rss_kib = 0;
};

class HostileCode : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        docker_ = new DockerRecorder();
        prepare_workdir(dir_->path());
        // The endless-output case must end by its output cap, not by the
        // time limit: bash's 5 s is tight on a loaded machine (a sanitized
        // build, removals of the bombs' containers still under way).
        std::ofstream(dir_->path() / "lang" / "bash_long.json")
            << R"({"image":"zembo/bash","file":"main.sh","prev_cmd":null,"cmd":"bash main.sh",)"
            << R"("timeout":20,"memory":"128m","cpuset":"0"})";
        port_ = free_port();
        service_ = new ServiceProcess(dir_->path(), {{"PORT", std::to_string(port_)},
                                                     {"PATH", docker_->path_env()},
                                                     {"RUN_WARM_PER_SHAPE", "0"}});
        service_->wait_ready(port_);
    }
    static void TearDownTestSuite() {
        delete service_;
        delete docker_;
        delete dir_;
    }

    Snapshot snapshot() const {
        pid_t pid = service_->pid();
        return {host_process_count(), descendant_count(pid), settled_fd_count(pid),
                settled_count(pid, "task"), vm_rss_kib(pid)};
    }

    // Sends `body` on its own connection and returns the envelope; while it
    // runs, `during` is called every 100 ms and a probe checks that others
    // are served.
    std::string run(const std::string& body, const std::function<void()>& during = {}) {
        auto answer =
            std::async(std::launch::async, [body] { return round_trip(port_, post_run(body)); });
        bool probed = false;
        while (answer.wait_for(100ms) != std::future_status::ready) {
            if (during) during();
            if (!probed) {
                probed = true;
                EXPECT_TRUE(probe(port_)) << "no answer to others during the run";
            }
        }
        HttpResponse response = answer.get();
        EXPECT_EQ(response.status_line, "HTTP/1.1 200 OK");
        return response.body;
    }

    // The names of the containers started since `first` (an index into the
    // recorder's list).
    static std::vector<std::string> containers_since(std::size_t first) {
        auto all = docker_->started();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(first, all.size())), all.end()};
    }

    // Waits for every container started since `first` to go (by itself or
    // by its timer at the limit), then checks the host against `before`.
    void expect_host_back(std::size_t first, const Snapshot& before) {
        const std::vector<std::string> ours = containers_since(first);
        EXPECT_FALSE(ours.empty()) << "no container was started";
        const std::set<std::string> names(ours.begin(), ours.end());
        EXPECT_TRUE(containers_gone(ours, 60s)) << "a container never went";
        auto left = existing_containers();
        for (const std::string& name : ours) EXPECT_EQ(left.count(name), 0u) << "left: " << name;
        std::size_t sandbox = 0;
        EXPECT_TRUE(wait_until([&] { return (sandbox = sandbox_processes(names)) == 0; }, 30s))
            << sandbox << " processes of the sandbox are left";

        Snapshot after;
        pid_t pid = service_->pid();
        EXPECT_TRUE(wait_until(
            [&] {
                after = snapshot();
                return after.host_processes <= before.host_processes + kHostProcessSlack &&
                       after.service_children <= before.service_children &&
                       after.fds <= before.fds && after.threads <= before.threads;
            },
            30s));
        EXPECT_LE(after.host_processes, before.host_processes + kHostProcessSlack);
        EXPECT_LE(after.service_children, before.service_children);
        EXPECT_LE(after.fds, before.fds);
        EXPECT_LE(after.threads, before.threads);
        EXPECT_LE(after.rss_kib, before.rss_kib + kRssSlackKib);
        EXPECT_TRUE(process_alive(pid));
        EXPECT_TRUE(probe(port_));
        std::printf(
            "[reliability] %s: containers %zu started, %zu left; host processes %zu -> %zu; "
            "service children %zu -> %zu, fds %zu -> %zu, threads %zu -> %zu, VmRSS %ld -> "
            "%ld KiB\n",
            ::testing::UnitTest::GetInstance()->current_test_info()->name(), ours.size(),
            ours.size() - std::count_if(ours.begin(), ours.end(),
                                        [&](const std::string& n) { return !left.count(n); }),
            before.host_processes, after.host_processes, before.service_children,
            after.service_children, before.fds, after.fds, before.threads, after.threads,
            before.rss_kib, after.rss_kib);
    }

    static TempDir* dir_;
    static DockerRecorder* docker_;
    static ServiceProcess* service_;
    static int port_;
};
TempDir* HostileCode::dir_ = nullptr;
DockerRecorder* HostileCode::docker_ = nullptr;
ServiceProcess* HostileCode::service_ = nullptr;
int HostileCode::port_ = 0;

TEST_F(HostileCode, ForkBombStaysInsideItsProcessLimit) {
    const Snapshot before = snapshot();
    const std::size_t first = docker_->started().size();
    std::size_t most = 0, host_most = 0;
    std::string answer = run(run_body("bash", "bomb() { bomb | bomb & }; bomb; sleep 60"), [&] {
        auto ours = containers_since(first);
        most = std::max(most, sandbox_processes({ours.begin(), ours.end()}));
        host_most = std::max(host_most, host_process_count());
    });
    EXPECT_EQ(answer, kTimedOutEnvelope);
    // It did go off, and never past the container's process limit.
    EXPECT_GT(most, 16u);
    EXPECT_LE(most, kPidsLimit);
    EXPECT_LE(host_most, before.host_processes + kPidsLimit + kHostProcessSlack);
    std::printf(
        "[reliability] fork bomb: at most %zu processes in its container, %zu on the "
        "host (%zu before)\n",
        most, host_most, before.host_processes);
    expect_host_back(first, before);
}

TEST_F(HostileCode, MemoryBombIsKilledByTheContainerLimit) {
    const Snapshot before = snapshot();
    const std::size_t first = docker_->started().size();
    std::string answer = run(
        run_body("python", "chunks = []\nwhile True:\n    chunks.append(bytearray(16 << 20))\n"));
    // The kernel kills it inside the container; the run itself ends normally.
    EXPECT_TRUE(answer.starts_with(R"({"code":0,"msg":"success","data":{"stderr":")")) << answer;
    EXPECT_NE(answer.find("Killed"), std::string::npos) << answer;
    expect_host_back(first, before);
}

TEST_F(HostileCode, EndlessOutputIsCutAtTheLimitWithAMarker) {
    const Snapshot before = snapshot();
    const std::size_t first = docker_->started().size();
    std::string answer = run(run_body("bash_long", "yes err >&2 & yes out"));
    // An ordinary run, not a time-out: the container is removed as soon as
    // one stream passes 1 MiB. That stream is kept to exactly 1 MiB and says
    // it was cut; the other one has what had arrived by then.
    const std::string head = R"({"code":0,"msg":"success","data":{"stderr":")";
    const std::string middle = R"(","stdout":")";
    ASSERT_TRUE(answer.starts_with(head) && answer.ends_with("\"}}")) << answer.substr(0, 200);
    const std::size_t split = answer.find(middle);
    ASSERT_NE(split, std::string::npos);
    const auto unescape = [](std::string text) {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
                out += '\n';
                ++i;
            } else {
                out += text[i];
            }
        }
        return out;
    };
    const std::string err = unescape(answer.substr(head.size(), split - head.size()));
    const std::string out =
        unescape(answer.substr(split + middle.size(), answer.size() - 3 - split - middle.size()));
    const std::size_t limit = 1048576;
    const std::string marker = "\n[输出超过1048576字节，已截断]\n";
    int cut = 0;
    for (const auto& [name, text, line] : {std::tuple{"stdout", out, std::string("out\n")},
                                           std::tuple{"stderr", err, std::string("err\n")}}) {
        SCOPED_TRACE(name);
        std::string kept = text;
        if (kept.ends_with(marker)) {
            ++cut;
            kept.resize(kept.size() - marker.size());
            EXPECT_EQ(kept.size(), limit);
        } else {
            EXPECT_LE(kept.size(), limit);
        }
        // Nothing but the program's own lines (the last one may be cut short).
        bool lines_only = true;
        for (std::size_t i = 0; i < kept.size() && lines_only; ++i) {
            lines_only = kept[i] == line[i % line.size()];
        }
        EXPECT_TRUE(lines_only);
    }
    EXPECT_GE(cut, 1) << "no stream says it was cut";
    std::printf(
        "[reliability] endless output: stdout %zu bytes, stderr %zu bytes, %d cut with "
        "the marker\n",
        out.size(), err.size(), cut);
    // The removal at the output limit ends the run; its timer then removes
    // nothing more.
    auto ours = containers_since(first);
    ASSERT_EQ(ours.size(), 1u);
    EXPECT_TRUE(wait_until(
        [&] {
            auto removed = docker_->removed();
            return std::count(removed.begin(), removed.end(), ours[0]) == 1;
        },
        60s));
    expect_host_back(first, before);
}

TEST_F(HostileCode, EndlessLoopsEndAtTheTimeLimit) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"bash", "while :; do :; done"},
        {"bash", "trap '' TERM INT HUP; while :; do :; done"},
        {"python", "while True:\n    pass\n"},
        {"c", "int main(void) { for (;;) {} }"},
    };
    for (const auto& [lang, code] : cases) {
        SCOPED_TRACE(lang + ": " + code);
        const Snapshot before = snapshot();
        const std::size_t first = docker_->started().size();
        EXPECT_EQ(run(run_body(lang, code)), kTimedOutEnvelope);
        expect_host_back(first, before);
    }
}

TEST_F(HostileCode, ProgramsThatCloseTheirOutput) {
    struct Case {
        std::string name;
        std::string code;
        std::string envelope;
    };
    const std::vector<Case> cases = {
        {"closes stdout and stderr and keeps running", "exec >&- 2>&-; while :; do sleep 1; done",
         kTimedOutEnvelope},
        {"leaves a child holding stdout and ends", "(exec 2>&-; sleep 60) & echo parent ends",
         success_envelope("parent ends\n")},
        {"closes stdin and keeps printing then stops", "exec <&-; echo one; echo two >&2",
         success_envelope("one\n", "two\n")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Snapshot before = snapshot();
        const std::size_t first = docker_->started().size();
        EXPECT_EQ(run(run_body("bash", c.code)), c.envelope);
        expect_host_back(first, before);
    }
}

TEST_F(HostileCode, TheBoxHasNoNetwork) {
    const Snapshot before = snapshot();
    const std::size_t first = docker_->started().size();
    // Interfaces, routes off the loopback, and the service's own port: inside
    // the box 127.0.0.1 is the box's loopback, where nothing listens.
    const std::string code =
        "import os, socket\n"
        "print(sorted(os.listdir('/sys/class/net')))\n"
        "routes = [l for l in open('/proc/net/route').read().splitlines()[1:] if l.split()[0] != "
        "'lo']\n"
        "routes6 = [l for l in open('/proc/net/ipv6_route') if l.split()[-1] != 'lo']\n"
        "print('routes:', len(routes), len(routes6))\n"
        "try:\n"
        "    socket.create_connection(('127.0.0.1', " +
        std::to_string(port_) +
        "), timeout=3)\n"
        "    print('connected')\n"
        "except OSError as e:\n"
        "    print(type(e).__name__)\n";
    EXPECT_EQ(run(run_body("python", code)),
              success_envelope("['lo']\nroutes: 0 0\nConnectionRefusedError\n"));
    expect_host_back(first, before);
}

TEST_F(HostileCode, ALargeFileGoesWithItsContainer) {
    const Snapshot before = snapshot();
    const std::size_t first = docker_->started().size();
    struct statvfs disk {};
    const std::string root = shell_output("docker info -f '{{.DockerRootDir}}'").substr(0, 256);
    const std::string docker_root = root.substr(0, root.find('\n'));
    ASSERT_EQ(statvfs(docker_root.c_str(), &disk), 0) << docker_root;
    const double free_before = static_cast<double>(disk.f_bavail) * disk.f_frsize / (1 << 20);

    const std::string file = "zembo-big-" + std::to_string(getpid());
    std::string upper;  // the container's writable layer on the host
    long long biggest = 0;
    std::string answer = run(run_body("bash", "head -c 20G /dev/zero > " + file), [&] {
        auto ours = containers_since(first);
        if (ours.empty()) return;
        if (upper.empty()) {
            std::string dir = shell_output("docker inspect -f '{{.GraphDriver.Data.UpperDir}}' " +
                                           ours[0] + " 2>/dev/null");
            upper = dir.substr(0, dir.find('\n'));
        }
        struct stat st {};
        if (!upper.empty() && ::stat((upper + "/box/" + file).c_str(), &st) == 0) {
            biggest = std::max<long long>(biggest, st.st_size);
        }
    });
    EXPECT_EQ(answer, kTimedOutEnvelope);
    ASSERT_FALSE(upper.empty()) << "the container's layer was never seen";
    EXPECT_GT(biggest, 0) << "the file never reached the host's disk";
    expect_host_back(first, before);
    struct stat st {};
    EXPECT_NE(::stat(upper.c_str(), &st), 0) << "the container's layer is still there: " << upper;
    ASSERT_EQ(statvfs(docker_root.c_str(), &disk), 0);
    const double free_after = static_cast<double>(disk.f_bavail) * disk.f_frsize / (1 << 20);
    std::printf(
        "[reliability] large file: %lld MiB seen on the host during the run; free space "
        "%.0f MiB before, %.0f MiB after\n",
        biggest >> 20, free_before, free_after);
}

}  // namespace
}  // namespace zembo_test
