// Programs that attack their box: fork and memory bombs (the latter on a
// host with swap), endless output and loops, a program that closes its output
// and goes on, one that looks for a network, one that writes without end
// wherever it can, one that opens files without end, one that looks for the
// service's environment and the host's files. Each case checks the host
// afterwards: the run's containers are gone once the time limit has passed,
// no process of the sandbox is left, the host's process count and the
// service's threads, descriptors and memory are back where they were, and the
// service answered others meanwhile.
//
// The suite runs under the engine's default runtime, and once more under
// gVisor when registered with RUN_RUNTIME=runsc in its environment (the
// service under test takes it from there).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>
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
// RUN_TMPFS_SIZE for this suite's service: a quarter of the default, so that
// filling every folder stays quick under gVisor.
constexpr long long kTmpfsSize = 16777216;
constexpr long long kOpenFiles = 1024;  // RUN_OPEN_FILES's default

// The runtime this suite's runs get: RUN_RUNTIME, or the engine's default.
std::string expected_runtime() {
    const char* chosen = std::getenv("RUN_RUNTIME");
    if (chosen != nullptr && *chosen != '\0') return chosen;
    const std::string info = shell_output("docker info -f '{{.DefaultRuntime}}' 2>/dev/null");
    return info.substr(0, info.find('\n'));
}

bool under_gvisor() { return expected_runtime() == "runsc"; }

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Bytes of the regular files below `dir` (0 when it is gone or empty).
long long bytes_under(const std::string& dir) {
    namespace fs = std::filesystem;
    long long total = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code size_ec;
        if (it->is_regular_file(size_ec)) {
            const auto size = it->file_size(size_ec);
            if (!size_ec) total += static_cast<long long>(size);
        }
    }
    return total;
}

double free_mib(const std::string& path) {
    struct statvfs disk {};
    if (statvfs(path.c_str(), &disk) != 0) return -1;
    return static_cast<double>(disk.f_bavail) * disk.f_frsize / (1 << 20);
}

// The lines of a file, or nothing when it can't be read.
std::vector<std::string> file_lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A swap file switched on for the object's life, off and removed at its end
// (a failed assertion included). One left by a test that was killed is
// cleaned up by the next.
class SwapFile {
public:
    explicit SwapFile(int mib) {
        for (const auto& entry : std::filesystem::directory_iterator("/var/tmp")) {
            const std::string name = entry.path().filename().string();
            if (!name.starts_with(kPrefix)) continue;
            const pid_t owner = std::atoi(name.c_str() + std::string(kPrefix).size());
            if (owner > 0 && !process_alive(owner)) remove(entry.path().string());
        }
        path_ = "/var/tmp/" + std::string(kPrefix) + std::to_string(getpid());
        on_ = shell_status("fallocate -l " + std::to_string(mib) + "M " + path_ + " && chmod 600 " +
                           path_ + " && mkswap " + path_ + " >/dev/null && swapon " + path_ +
                           " 2>&1") == 0;
    }
    ~SwapFile() { remove(path_); }
    SwapFile(const SwapFile&) = delete;
    SwapFile& operator=(const SwapFile&) = delete;

    bool on() const { return on_ && used_kib() >= 0; }

    // KiB of this file in use as swap (from /proc/swaps); -1 when it isn't on.
    long used_kib() const {
        for (const std::string& line : file_lines("/proc/swaps")) {
            std::istringstream fields(line);
            std::string name, type;
            long size = 0, used = -1;
            fields >> name >> type >> size >> used;
            if (name == path_) return used;
        }
        return -1;
    }

private:
    static constexpr const char* kPrefix = "zembo-test-swap-";
    static void remove(const std::string& path) {
        shell_status("swapoff " + path + " 2>/dev/null; rm -f " + path);
    }
    std::string path_;
    bool on_ = false;
};

// The memory control group of a running container, read from the host:
// cgroup v1 (memory.*) or v2 (memory.max, memory.swap.*).
struct MemoryGroup {
    std::string dir;
    bool v2 = false;

    static MemoryGroup of_container(const std::string& name) {
        const std::string pid =
            first_line(shell_output("docker inspect -f '{{.State.Pid}}' " + name + " 2>/dev/null"));
        for (const std::string& line : file_lines("/proc/" + pid + "/cgroup")) {
            // "N:memory:/path" (v1) or "0::/path" (v2).
            if (const auto at = line.find(":memory:"); at != std::string::npos) {
                return {"/sys/fs/cgroup/memory" + line.substr(at + 8), false};
            }
            if (line.starts_with("0::")) return {"/sys/fs/cgroup" + line.substr(3), true};
        }
        return {};
    }
    long long read(const std::string& file) const {
        const auto lines = file_lines(dir + "/" + file);
        if (lines.empty()) return -1;
        return lines[0] == "max" ? -2 : std::atoll(lines[0].c_str());
    }
    long long stat(const std::string& key) const {
        for (const std::string& line : file_lines(dir + "/memory.stat")) {
            if (line.starts_with(key + " ")) return std::atoll(line.c_str() + key.size() + 1);
        }
        return -1;
    }
    long long limit() const { return read(v2 ? "memory.max" : "memory.limit_in_bytes"); }
    // Swap the group may use on top of its memory; -1 when the group went
    // away between the two reads (the container ending as it is sampled).
    long long swap_allowed() const {
        if (v2) return read("memory.swap.max");
        const long long both = read("memory.memsw.limit_in_bytes");
        const long long memory = read("memory.limit_in_bytes");
        return both < 0 || memory < 0 ? -1 : both - memory;
    }
    long long swap_used() const { return v2 ? read("memory.swap.current") : stat("swap"); }
    long long peak() const { return read(v2 ? "memory.peak" : "memory.max_usage_in_bytes"); }
    // The most memory and swap held together (cgroup v1, which limits the two as one); -1
    // under v2, whose swap limit is a limit of its own.
    long long both_peak() const { return v2 ? -1 : read("memory.memsw.max_usage_in_bytes"); }
};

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
        // The cases that test the box rather than the time limit: they must
        // end by themselves, under gVisor's slower start and allocation and
        // on a busy engine too.
        std::ofstream(dir_->path() / "lang" / "bash_box.json")
            << R"({"image":"zembo/bash","file":"main.sh","prev_cmd":null,"cmd":"bash main.sh",)"
            << R"("timeout":60,"memory":"128m","cpuset":"0"})";
        std::ofstream(dir_->path() / "lang" / "python_box.json")
            << R"({"image":"zembo/python","file":"main.py","prev_cmd":null,)"
            << R"("cmd":"python3 main.py","timeout":45,"memory":"128m","cpuset":"0"})";
        // The cases that fill the process limit. Under gVisor each process costs the box
        // about 0.65 MiB of memory (runc: 0.2) and starts slowly: 256 of them outgrow
        // bash's 128 MiB. With room to spare the limit, not the memory, is what they meet.
        std::ofstream(dir_->path() / "lang" / "bash_procs.json")
            << R"({"image":"zembo/bash","file":"main.sh","prev_cmd":null,"cmd":"bash main.sh",)"
            << R"("timeout":90,"memory":"512m","cpuset":"0"})";
        std::ofstream(dir_->path() / "lang" / "c_procs.json")
            << R"({"image":"zembo/gcc","file":"main.c","prev_cmd":null,)"
            << R"("cmd":"gcc -O2 -o main main.c && ./main","timeout":90,"memory":"512m",)"
            << R"("cpuset":"0"})";
        // What must not reach a run: a variable of the service's environment
        // and a file of the host, both holding the marker.
        marker_ = "zembo-box-marker-" + std::to_string(getpid());
        write_file(dir_->path() / "host-secret.txt", marker_ + "\n");
        port_ = free_port();
        service_ =
            new ServiceProcess(dir_->path(), {{"PORT", std::to_string(port_)},
                                              {"PATH", docker_->path_env()},
                                              {"RUN_WARM_PER_SHAPE", "0"},
                                              {"ZEMBO_BOX_MARKER", marker_},
                                              {"RUN_TMPFS_SIZE", std::to_string(kTmpfsSize)}});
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

    // The most processes seen while a run went on: in the containers started since a
    // point (the box's own, seen under runc only: under gVisor the host sees the
    // sandbox's processes, not the box's) and on the whole host.
    struct ProcessPeaks {
        std::size_t box = 0;
        std::size_t host = 0;
    };
    // A run's `during` that keeps `peaks` for the containers started since `first`.
    static std::function<void()> watch_processes(std::size_t first, ProcessPeaks& peaks) {
        return [first, &peaks] {
            auto ours = containers_since(first);
            peaks.box = std::max(peaks.box, sandbox_processes({ours.begin(), ours.end()}));
            peaks.host = std::max(peaks.host, host_process_count());
        };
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
    static std::string marker_;
};
TempDir* HostileCode::dir_ = nullptr;
DockerRecorder* HostileCode::docker_ = nullptr;
ServiceProcess* HostileCode::service_ = nullptr;
int HostileCode::port_ = 0;
std::string HostileCode::marker_;

TEST_F(HostileCode, ForkBombStaysInsideItsProcessLimit) {
    const Snapshot before = snapshot();
    const std::size_t first = docker_->started().size();
    ProcessPeaks peaks;
    std::string answer = run(run_body("bash", "bomb() { bomb | bomb & }; bomb; sleep 60"),
                             watch_processes(first, peaks));
    // Under runc the bomb stalls at the process limit until the time limit
    // ends the run. Under gVisor bash's 128 MiB run out before the bomb
    // reaches the limit and the whole sandbox is killed, which may end the
    // run first, as an ordinary one: held either way. (With the memory to
    // reach it, the bomb meets the limit: see the next test.)
    if (under_gvisor() && answer != kTimedOutEnvelope) {
        EXPECT_TRUE(answer.starts_with(R"({"code":0,"msg":"success","data":)")) << answer;
    } else {
        EXPECT_EQ(answer, kTimedOutEnvelope);
    }
    // It did go off, and never past the container's process limit. Under
    // gVisor the host sees only the sandbox's own processes, not the box's.
    if (!under_gvisor()) {
        EXPECT_GT(peaks.box, 16u);
        EXPECT_LE(peaks.box, kPidsLimit);
    }
    EXPECT_LE(peaks.host, before.host_processes + kPidsLimit + kHostProcessSlack);
    std::printf(
        "[reliability] fork bomb: at most %zu processes in its container, %zu on the "
        "host (%zu before)\n",
        peaks.box, peaks.host, before.host_processes);
    expect_host_back(first, before);
}

// On a host with swap the limit holds all the same: the container may not
// swap at all, so the bomb is killed when it reaches its memory limit.
TEST_F(HostileCode, MemoryBombIsKilledAtTheLimitEvenWithSwapOn) {
    SwapFile swap(512);
    ASSERT_TRUE(swap.on()) << "could not switch a swap file on (swapon needs root)";
    const Snapshot before = snapshot();
    const std::size_t first = docker_->started().size();
    const std::string since = first_line(shell_output("date +%s"));
    MemoryGroup group;
    long long limit = -1, swap_allowed = -1, swap_used = 0, peak = 0, both_peak = 0;
    long swap_file_used = 0;
    std::string answer =
        run(run_body("python_box",
                     "chunks = []\nwhile True:\n    chunks.append(bytearray(16 << 20))\n"),
            [&] {
                swap_file_used = std::max(swap_file_used, swap.used_kib());
                auto ours = containers_since(first);
                if (ours.empty()) return;
                if (group.dir.empty()) group = MemoryGroup::of_container(ours[0]);
                if (group.dir.empty()) return;
                // A sample counts only when the group was there for all of it.
                const long long now_limit = group.limit();
                const long long allowed = group.swap_allowed();
                if (now_limit < 0 || allowed == -1) return;
                limit = now_limit;
                swap_allowed = allowed;
                swap_used = std::max(swap_used, group.swap_used());
                peak = std::max(peak, group.peak());
                both_peak = std::max(both_peak, group.both_peak());
            });
    ASSERT_FALSE(group.dir.empty()) << "the container's memory group was never seen";
    auto ours = containers_since(first);
    ASSERT_EQ(ours.size(), 1u);
    // An ordinary run either way. Under runc the kernel kills the program
    // and the shell reports it; under gVisor the whole sandbox is killed
    // and the run ends with what was printed before (nothing here).
    ASSERT_TRUE(answer.starts_with(R"({"code":0,"msg":"success","data":{"stderr":")")) << answer;
    if (!under_gvisor()) {
        EXPECT_NE(answer.find("Killed"), std::string::npos) << answer;
    }
    // The engine files the event on its own time: look again for a few seconds.
    // The kernel's killer may fire more than once before the memory comes back
    // (one event each), but every event must be an out-of-memory kill.
    const auto only_oom = [](const std::string& seen) {
        if (seen.empty()) return false;
        std::istringstream lines(seen);
        for (std::string line; std::getline(lines, line);) {
            if (line != "oom") return false;
        }
        return seen.back() == '\n';
    };
    std::string events;
    for (int look = 0; look < 20 && !only_oom(events); ++look) {
        if (look > 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
        events = shell_output("docker events --since " + since + " --until " +
                              first_line(shell_output("date +%s")) + " --filter container=" +
                              ours[0] + " --filter event=oom --format '{{.Status}}' 2>&1");
    }
    if (under_gvisor()) {
        // gVisor's sandbox is torn down as a whole, which the engine does not
        // always report as an out-of-memory kill: then the memory group shows it.
        EXPECT_TRUE(only_oom(events) || peak >= (128ll << 20) * 9 / 10)
            << "neither an out-of-memory kill nor the limit reached: " << events;
    } else {
        EXPECT_TRUE(only_oom(events)) << "the engine saw no out-of-memory kill: " << events;
    }
    // Under gVisor the engine's limit holds gVisor's own memory, 32 MiB, on top of the box's.
    EXPECT_EQ(limit, (128ll << 20) + (under_gvisor() ? 32ll << 20 : 0));
    EXPECT_EQ(swap_allowed, 0) << "the container may swap";
    if (group.v2) {
        // No swap at all: its limit is 0.
        EXPECT_EQ(swap_used, 0);
        EXPECT_EQ(swap_file_used, 0);
    } else {
        // cgroup v1 holds memory and swap together to the limit, and may still page a little
        // out within it (60 KiB seen under gVisor): swap never adds to what the run may hold.
        // The kernel may charge a page or so past the limit on its way to the kill (one
        // page, 4 KiB, seen under gVisor): a quarter of a MiB is far below any swap's worth.
        constexpr long long kChargedPast = 256 << 10;
        EXPECT_GT(both_peak, 0);
        EXPECT_LE(both_peak, limit + kChargedPast);
        EXPECT_LE(swap_used, limit);
    }
    std::printf(
        "[reliability] memory bomb with %d MiB of swap on: limit %lld MiB, swap allowed %lld, "
        "peak seen %lld MiB (with swap %lld MiB), swap used by the container %lld, swap file "
        "used %ld KiB\n",
        512, limit >> 20, swap_allowed, peak >> 20, both_peak >> 20, swap_used, swap_file_used);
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

// Input that a program leaves unread is discarded: the shell that ran the
// program never reads it as commands, whatever the language and however much
// input there is.
TEST_F(HostileCode, UnreadInputIsNeverRunAsCommands) {
    struct Case {
        std::string name;
        std::string lang;
        std::string code;
        std::string input;
        std::string envelope;
    };
    // Lines that would print INJECTED if the shell ran them.
    std::string lines;
    while (lines.size() < 12000) lines += "echo INJECTED; id\n";
    const std::vector<Case> cases = {
        {"bash reads one line of three", "bash", "read x; echo got $x", "1\n2\n3",
         success_envelope("got 1\n")},
        {"python reads nothing", "python", "print(1)", "echo INJECTED; id",
         success_envelope("1\n")},
        {"c reads nothing", "c", "int main(){return 0;}", "echo INJECTED", success_envelope("")},
        {"python reads one number of 12 KB", "python", "print(int(input()) + 1)", "41\n" + lines,
         success_envelope("42\n")},
        {"c reads one int of 5 KB", "c",
         "#include <stdio.h>\nint main(){int x;scanf(\"%d\",&x);printf(\"%d\\n\",x);return 0;}",
         "7\n" + lines.substr(0, 5000), success_envelope("7\n")},
        {"a run-time error", "python", "raise SystemExit(2)", "12345\n6789", success_envelope("")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Snapshot before = snapshot();
        const std::size_t first = docker_->started().size();
        EXPECT_EQ(run(run_body(c.lang, c.code, c.input)), c.envelope);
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

// Every folder the program may write into is memory-backed and capped: a
// write without end stops at the cap with the write error, the run is an
// ordinary one, and nothing reaches the engine's disk. Everywhere else the
// root file system is read-only.
TEST_F(HostileCode, WritingWithoutEndStopsAtTheCapsAndNeverReachesTheDisk) {
    const Snapshot before = snapshot();
    const std::size_t first = docker_->started().size();
    const std::string docker_root =
        first_line(shell_output("docker info -f '{{.DockerRootDir}}' 2>/dev/null"));
    const double free_before = free_mib(docker_root);
    ASSERT_GT(free_before, 0) << docker_root;

    // /dev/mqueue holds message queues, bounded by their own limits, not files.
    const std::string code =
        "find / \\( -path /proc -o -path /sys \\) -prune -o -type d -writable -print 2>/dev/null"
        " | grep -vx /dev/mqueue | sort\n"
        "for d in /box \"$HOME\" /tmp /dev/shm; do\n"
        "    head -c 20G /dev/zero > \"$d/fill\"\n"
        // Full, and the file took (nearly: the stored code takes a page of
        // /box) the whole cap.
        "    free=$(df -B1 --output=avail \"$d\" | tail -n 1 | tr -d ' ')\n"
        "    echo \"$d $free $(( $(wc -c < \"$d/fill\") > " +
        std::to_string(kTmpfsSize - 65536) +
        " ))\"\n"
        "    rm -f \"$d/fill\"\n"
        "done\n";
    std::string id, runtime, upper;
    long long upper_bytes = 0;  // most seen in the container's writable layer
    std::string answer = run(run_body("bash_box", code), [&] {
        auto ours = containers_since(first);
        if (ours.empty()) return;
        if (upper.empty()) {
            std::istringstream fields(
                shell_output("docker inspect -f '{{.Id}} {{.HostConfig.Runtime}} "
                             "{{.GraphDriver.Data.UpperDir}}' " +
                             ours[0] + " 2>/dev/null"));
            fields >> id >> runtime >> upper;
        }
        if (!upper.empty()) upper_bytes = std::max(upper_bytes, bytes_under(upper));
    });
    EXPECT_EQ(answer, success_envelope("/box\n/dev/shm\n/tmp\n/box 0 1\n/box 0 1\n/tmp 0 1\n"
                                       "/dev/shm 0 1\n",
                                       [] {
                                           std::string err;
                                           for (int i = 0; i < 4; ++i) {
                                               err +=
                                                   "head: error writing 'standard output': No "
                                                   "space left on device\n";
                                           }
                                           return err;
                                       }()));
    ASSERT_FALSE(upper.empty()) << "the container's layer was never seen";
    EXPECT_EQ(runtime, expected_runtime());
    EXPECT_EQ(upper_bytes, 0) << "bytes reached the container's writable layer";
    expect_host_back(first, before);

    // Nothing is left: no layer, no mount of the container on the host.
    struct stat st {};
    EXPECT_NE(::stat(upper.c_str(), &st), 0) << "the container's layer is still there: " << upper;
    for (const std::string& line : file_lines("/proc/self/mountinfo")) {
        EXPECT_EQ(line.find(id), std::string::npos) << "left mounted: " << line;
    }
    // Others share the disk; a box that wrote through would take gigabytes.
    const double free_after = free_mib(docker_root);
    EXPECT_GT(free_after, free_before - 1024);
    std::printf(
        "[reliability] writing without end (%s): 4 x %lld MiB in memory-backed folders, %lld "
        "bytes in the writable layer; free space of %s %.0f MiB before, %.0f MiB after\n",
        runtime.c_str(), kTmpfsSize >> 20, upper_bytes, docker_root.c_str(), free_before,
        free_after);
}

TEST_F(HostileCode, OpeningFilesWithoutEndStopsAtTheLimit) {
    const Snapshot before = snapshot();
    const std::size_t first = docker_->started().size();
    const std::string code =
        "import os, resource\n"
        "fds = []\n"
        "try:\n"
        "    while True:\n"
        "        fds.append(os.open('/dev/null', os.O_RDONLY))\n"
        "except OSError as e:\n"
        "    print(max(fds) + 1, e.strerror)\n"
        "print(resource.getrlimit(resource.RLIMIT_NOFILE))\n"
        "try:\n"
        "    resource.setrlimit(resource.RLIMIT_NOFILE, (1 << 20, 1 << 20))\n"
        "    print('raised')\n"
        "except (ValueError, OSError) as e:\n"
        "    print(type(e).__name__)\n";
    const std::string n = std::to_string(kOpenFiles);
    EXPECT_EQ(run(run_body("python_box", code)),
              success_envelope(n + " Too many open files\n(" + n + ", " + n + ")\nValueError\n"));
    expect_host_back(first, before);
}

// The box's environment is the image's (with the engine's HOSTNAME, and the
// step user's names that the box's agent sets); the service's variables and
// the host's files stay outside. The program's parent is the shell the agent
// started: its environment is the one every step gets.
TEST_F(HostileCode, TheBoxSeesNeitherTheServiceNorTheHost) {
    const Snapshot before = snapshot();
    const std::size_t first = docker_->started().size();
    const std::string secret = (dir_->path() / "host-secret.txt").string();
    // A host file could only come in through a mount: every mount point is
    // the box's own (root, the kernel's file systems, the writable folders),
    // one of the engine's three files in /etc, or the agent, read-only.
    const std::string code =
        "tr '\\0' '\\n' < /proc/$PPID/environ | grep -v '^HOSTNAME=' | sort\n"
        "echo ---\n"
        "env | grep -c " +
        marker_ +
        "\n"
        "cut -d' ' -f5 /proc/self/mountinfo | grep -vxE "
        "'/|/(proc|sys|dev)(/.*)?|/box|/tmp|/etc/(hosts|hostname|resolv.conf)|/zembo_box_agent'\n"
        "echo ---\n"
        "cat " +
        secret +
        " 2>&1\n"
        "cat /etc/resolv.conf\n";
    std::string env = shell_output(
        "(docker image inspect -f '{{range .Config.Env}}{{println .}}{{end}}' zembo/bash; "
        "echo USER=runner; echo LOGNAME=runner) | grep . | sort");
    EXPECT_EQ(run(run_body("bash_box", code)),
              success_envelope(env + "---\n0\n---\ncat: " + secret +
                               ": No such file or directory\nnameserver 0.0.0.0\n"));
    expect_host_back(first, before);
}

// Last of the suite: its hundreds of processes in 512m boxes leave the host
// reclaiming memory for a while, and the memory bomb above measures swap.
// A box's user gets the same process limit (256, threads included) under
// either runtime: processes up to it all start, and past it a fork fails
// while the box goes on. The box's agent (under runc), its shell and the
// program count among them. Under gVisor the engine's limit counts the sandbox's
// host threads instead, so the box's own limit is held inside the sandbox.
TEST_F(HostileCode, ProcessesStartUpToTheLimitAndForksFailPastIt) {
    struct Case {
        std::string name;
        std::string lang;
        std::string code;
        std::string stdout_text;
        // What stderr must mention; none: stderr is empty.
        std::vector<std::string> stderr_mentions;
    };
    // The bomb's messages go to a file that the shell watches with
    // builtins only (a fork of its own would fail there and end the
    // script), until a fork of the bomb has failed; then it passes them on.
    const std::string bomb_then_a_line =
        "exec 3<> <(:)\n"
        "bomb() { bomb | bomb & }\n"
        "bomb 2>/tmp/bomb.err\n"
        "until mapfile -t said </tmp/bomb.err; [[ \"${said[*]}\" == *'fork: '* ]] ||"
        " ((SECONDS > 75)); do\n"
        "    read -t 0.2 -u 3\n"
        "done\n"
        "printf '%s\\n' \"${said[@]}\" >&2\n"
        "echo alive\n";
    // Children that wait until the box ends, as many as it takes; a count
    // in the limit's range is printed as the range.
    const std::string fork_until_refused =
        "#include <errno.h>\n#include <stdio.h>\n#include <string.h>\n#include <unistd.h>\n"
        "int main(void) {\n"
        "    int n = 0;\n"
        "    for (pid_t pid; (pid = fork()) >= 0; ++n) {\n"
        "        if (pid == 0) { pause(); _exit(0); }\n"
        "    }\n"
        "    const char* why = strerror(errno);\n"
        "    if (n >= 250 && n < 256) printf(\"250 to 255 children, then: %s\\n\", why);\n"
        "    else printf(\"%d children, then: %s\\n\", n, why);\n"
        "    return 0;\n"
        "}\n";
    const std::string threads_until_refused =
        "import threading\n"
        "stop = threading.Event()\n"
        "n = 0\n"
        "try:\n"
        "    while n < 1000:\n"
        "        threading.Thread(target=stop.wait, daemon=True).start()\n"
        "        n += 1\n"
        "    print(n, 'threads')\n"
        "except RuntimeError as e:\n"
        "    print('250 to 255' if 250 <= n < 256 else n, 'threads, then:', e)\n"
        "stop.set()\n";
    const std::vector<Case> cases = {
        {"40 background sleeps, then wait for them",
         "bash_box",
         "for i in $(seq 40); do sleep 2 & done; echo launched; wait; echo all-done",
         "launched\nall-done\n",
         {}},
        // A fork that fails for good ends the script: the count comes only
        // once all of them have started.
        {"250 background sleeps all start",
         "bash_procs",
         "for ((i = 0; i < 250; ++i)); do sleep 600 & done\n"
         "jobs -p >/tmp/jobs; mapfile -t running </tmp/jobs; echo \"${#running[@]} running\"\n",
         "250 running\n",
         {}},
        {"a fork bomb, then a line of the shell",
         "bash_procs",
         bomb_then_a_line,
         "alive\n",
         {"fork: ", "Resource temporarily unavailable"}},
        {"a C program forks until refused",
         "c_procs",
         fork_until_refused,
         "250 to 255 children, then: Resource temporarily unavailable\n",
         {}},
        {"a Python program starts threads until refused",
         "python_box",
         threads_until_refused,
         "250 to 255 threads, then: can't start new thread\n",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Snapshot before = snapshot();
        const std::size_t first = docker_->started().size();
        ProcessPeaks peaks;
        const std::string answer = run(run_body(c.lang, c.code), watch_processes(first, peaks));
        if (c.stderr_mentions.empty()) {
            EXPECT_EQ(answer, success_envelope(c.stdout_text));
        } else {
            EXPECT_TRUE(answer.starts_with(R"({"code":0,"msg":"success","data":{"stderr":")") &&
                        answer.ends_with(R"(","stdout":)" + json_string(c.stdout_text) + "}}"))
                << answer.substr(0, 300);
            for (const std::string& mention : c.stderr_mentions) {
                EXPECT_NE(answer.find(mention), std::string::npos) << mention;
            }
        }
        if (!under_gvisor()) {
            EXPECT_LE(peaks.box, kPidsLimit);
        }
        EXPECT_LE(peaks.host, before.host_processes + kPidsLimit + kHostProcessSlack);
        std::printf(
            "[reliability] %s: at most %zu processes in its container, %zu on the host "
            "(%zu before)\n",
            c.name.c_str(), peaks.box, peaks.host, before.host_processes);
        expect_host_back(first, before);
    }
}

}  // namespace
}  // namespace zembo_test
