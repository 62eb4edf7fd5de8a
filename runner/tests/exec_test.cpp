// Container runs against the real engine (and the few paths that need no engine).
#include "exec/exec.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "engine.hpp"
#include "exec/box_agent.hpp"
#include "exec/container_command.hpp"
#include "exec/detached.hpp"
#include "exec/process.hpp"
#include "exec/settings.hpp"
#include "lang/run.hpp"
#include "log/console_backend.hpp"
#include "log/log.hpp"

namespace zembo_compiler {
namespace {

using testing::container_gone;
using testing::count_proc_entries;
using testing::kImage;
using testing::RecordingDocker;

RunResult run_script(const std::string& script, const std::string& input = "",
                     std::int32_t timeout = 3, const std::string& memory = "256m",
                     const std::string& image = kImage) {
    return exec(ScriptRun{.image = image,
                          .script = script,
                          .input = input,
                          .timeout = timeout,
                          .memory = memory,
                          .cpuset = "0"});
}

std::string error_of(const RunResult& result) {
    if (const auto* error = std::get_if<RunError>(&result)) return error->detail;
    return "<Output " + debug_string(std::get<Completed>(result).output) + ">";
}

// Whether the run ended as a time_limit failure.
bool timed_out(const RunResult& result) {
    const auto* error = std::get_if<RunError>(&result);
    return error != nullptr && error->kind == RunFailure::time_limit;
}

Completed completed_of(const RunResult& result) {
    EXPECT_TRUE(std::holds_alternative<Completed>(result)) << std::get<RunError>(result).detail;
    if (const auto* done = std::get_if<Completed>(&result)) return *done;
    return {};
}

Output output_of(const RunResult& result) { return completed_of(result).output; }

// The name of the single `docker run` call recorded, checked to be a fresh v4 UUID.
std::string run_container_name(const RecordingDocker& docker) {
    for (const auto& call : docker.calls()) {
        if (call.size() > 1 && call[0] == "run") {
            static const std::regex kName(
                "--name=([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
            std::smatch match;
            EXPECT_TRUE(std::regex_match(call[1], match, kName)) << call[1];
            return match.size() > 1 ? match[1].str() : call[1];
        }
    }
    ADD_FAILURE() << "no docker run call recorded";
    return "";
}

// Polls `condition` every 50 ms until it holds or a minute has passed: far past what a
// loaded machine's engine needs, so only a state that never comes runs out.
bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

std::size_t peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
    }
    return 0;
}

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::require_engine();
        set_exec_settings(ExecSettings{});
    }
    void TearDown() override {
        set_exec_settings(ExecSettings{});
        fail_thread_starts_for_testing("");
    }
};

std::string template_json(const std::string& prev_cmd, const std::string& file,
                          const std::string& cmd, int timeout) {
    return R"({"image":")" + std::string(kImage) + R"(","file":")" + file + R"(","prev_cmd":")" +
           prev_cmd + R"(","cmd":")" + cmd + R"(","timeout":)" + std::to_string(timeout) +
           R"(,"memory":"64m","cpuset":"0"})";
}

TEST_F(EngineTest, RunsTheWorkedExample) {
    const RunResult result =
        run(template_json("mkdir -p /tmp/box && cd /tmp/box", "main.sh", "bash main.sh", 5),
            "read a b\necho $((a + b))", "2 3");
    const Output output = output_of(result);
    EXPECT_EQ(output.stdout, "5\n");
    EXPECT_EQ(output.stderr, "");
}

TEST_F(EngineTest, StoresCodeVerbatimAndFeedsInputUnchanged) {
    struct Case {
        std::string name;
        std::string cmd;
        std::string code;
        std::string input;
        std::string stdout;
    };
    const std::string tricky = "echo $HOME `id` $((1+1)) \\n \\\\ \"q\" 'x'\nEOF\n\\\n$";
    const Case cases[] = {
        {"shell syntax and an EOF line", "cat main.sh", tricky, "", tricky + "\n"},
        {"code with its own final newline", "cat main.sh", "a\n", "", "a\n\n"},
        {"empty code", "od -c main.sh", "", "", "0000000  \\n\n0000001\n"},
        {"input without final newline", "bash main.sh", "cat; echo '[end]'", "x y\nlast",
         "x y\nlast[end]\n"},
        {"empty input", "bash main.sh", "cat; echo '[end]'", "", "[end]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult result =
            run(template_json("cd /tmp", "main.sh", c.cmd, 3), c.code, c.input);
        const Output output = output_of(result);
        EXPECT_EQ(output.stdout, c.stdout);
        EXPECT_EQ(output.stderr, "");
    }
}

TEST_F(EngineTest, BadTemplateStartsNothing) {
    RecordingDocker docker;
    const RunResult result = run(R"({"image":"x"})", "code", "");
    ASSERT_TRUE(std::holds_alternative<RunError>(result));
    EXPECT_EQ(std::get<RunError>(result).kind, RunFailure::bad_template);
    EXPECT_EQ(error_of(result), "missing field `file` at line 1 column 13");
    EXPECT_TRUE(docker.calls().empty());
}

TEST_F(EngineTest, CommandLineAndLimitsReachTheEngine) {
    ExecSettings settings;
    settings.pids_limit = 64;
    settings.tmpfs_size = 8388608;
    settings.open_files = 100;
    set_exec_settings(settings);
    RecordingDocker docker;
    const RunResult result = run_script(
        "cat /sys/fs/cgroup/pids.max 2>/dev/null || cat /sys/fs/cgroup/pids/pids.max\n"
        "grep -E '^(CapEff|NoNewPrivs)' /proc/self/status\n"
        "ulimit -n; ulimit -Hn\n"
        // Swap allowed beyond memory: memory.swap.max (v2), or memsw minus memory (v1).
        "cat /sys/fs/cgroup/memory.swap.max 2>/dev/null || "
        "echo $(( $(cat /sys/fs/cgroup/memory/memory.memsw.limit_in_bytes) - "
        "$(cat /sys/fs/cgroup/memory/memory.limit_in_bytes) ))\n"
        "df -B1 --output=size /box /tmp /dev/shm | tail -n +2 | tr -d ' '\n"
        "touch /box/x /tmp/x /dev/shm/x && echo writable\n"
        "touch /etc/x /x 2>&1",
        "", 10, "64m");
    const Output output = output_of(result);
    EXPECT_EQ(output.stdout,
              "64\nCapEff:\t0000000000000000\nNoNewPrivs:\t1\n100\n100\n0\n"
              "8388608\n8388608\n8388608\nwritable\n"
              "touch: cannot touch '/etc/x': Read-only file system\n"
              "touch: cannot touch '/x': Read-only file system\n");
    EXPECT_EQ(output.stderr, "");

    const std::string name = run_container_name(docker);
    const std::vector<std::string> expected{
        "run",
        "--name=" + name,
        "--rm",
        "--network=none",
        "--dns=0.0.0.0",
        "--memory=64m",
        "--cpus=1",
        "--memory-swap=64m",
        "--cpuset-cpus=0",
        "--pids-limit=64",
        "--cap-drop=ALL",
        "--cap-add=SETUID",
        "--cap-add=SETGID",
        "--cap-add=KILL",
        "--security-opt=no-new-privileges",
        "--user=0:0",
        "--read-only",
        "--tmpfs=/box:rw,exec,nosuid,nodev,size=8388608,uid=1000,gid=1000,mode=0755",
        "--tmpfs=/tmp:rw,exec,nosuid,nodev,size=8388608,uid=1000,gid=1000,mode=1777",
        "--shm-size=8388608",
        "--ulimit=nofile=100:100",
        "--mount=type=bind,\"source=" + default_box_agent() + "\",target=/zembo_box_agent,readonly",
        "--entrypoint=/zembo_box_agent",
        "-i",
        kImage,
        "--limit-ms",
        "86400000"};
    // Timers of earlier runs in this process may have called the wrapper too ("rm").
    std::vector<std::vector<std::string>> runs;
    for (auto& call : docker.calls()) {
        if (!call.empty() && call[0] == "run") runs.push_back(std::move(call));
    }
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], expected);
}

// The box ends itself at its limit, counted from the script's start; a box that cannot (it
// was paused) is removed by the service a few seconds later. Which of the two ended it
// shows in the calls: only the service's removal is a `docker rm`.
TEST_F(EngineTest, TimeLimitDropsTheOutputAndEndsTheContainer) {
    struct Case {
        std::string name;
        bool pause;
        bool removed_by_service;
    };
    const Case cases[] = {
        {"the box ends itself", false, false},
        {"a paused box is removed", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingDocker docker;
        std::thread pauser;
        if (c.pause) {
            pauser = std::thread([&docker] {
                if (!eventually([&docker] { return !docker.started().empty(); })) return;
                // As soon as the engine has the container: before or after its script starts.
                const std::string pause =
                    "docker pause " + docker.started().front() + " >/dev/null 2>&1";
                eventually([&pause] { return std::system(pause.c_str()) == 0; });
            });
        }
        const RunResult result = run_script("echo started; sleep 20; echo never", "", 2);
        if (pauser.joinable()) pauser.join();
        EXPECT_TRUE(timed_out(result)) << error_of(result);
        const std::string name = run_container_name(docker);
        bool removed = false;
        for (const auto& call : docker.calls()) {
            removed = removed || call == std::vector<std::string>{"rm", "-f", name};
        }
        EXPECT_EQ(removed, c.removed_by_service);
        EXPECT_TRUE(container_gone(name));
    }
}

// A box that ends before the program has reported (killed by the engine or the runtime, or
// removed by someone) is no clean run: the answer keeps what the program wrote and says so.
TEST_F(EngineTest, ABoxEndedFromOutsideSaysSo) {
    RecordingDocker docker;
    std::thread killer([&docker] {
        if (!eventually([&docker] { return !docker.started().empty(); })) return;
        const std::string name = docker.started().front();
        // Once the program has written its first line.
        const std::string started = "docker exec " + name + " test -e /tmp/started 2>/dev/null";
        eventually([&started] { return std::system(started.c_str()) == 0; });
        std::system(("docker kill " + name + " >/dev/null 2>&1").c_str());
    });
    // The limit is far past the kill, which a loaded engine's `docker exec` may delay.
    const RunResult result =
        run_script("echo started; : >/tmp/started; sleep 120; echo never", "", 60);
    killer.join();
    const Completed done = completed_of(result);
    EXPECT_EQ(done.output.stdout, "started\n");
    EXPECT_EQ(done.output.stderr, "");
    EXPECT_TRUE(done.box_ended);
    EXPECT_FALSE(done.exit_status.has_value());
}

TEST_F(EngineTest, AFinishedRunsTimerRemovesNothing) {
    std::thread([] {}).join();  // a sanitizer's helper thread starts with the first one
    const std::size_t threads_before = count_proc_entries("task");
    RecordingDocker docker;
    EXPECT_EQ(output_of(run_script("echo ok", "", 120)).stdout, "ok\n");
    // The timer ends with the run (within the helper's 30 s, far from the 120 s limit)
    // and has called no `docker rm`.
    EXPECT_LE(testing::wait_for_threads_at_most(threads_before), threads_before);
    for (const auto& call : docker.calls()) {
        EXPECT_NE(call.at(0), "rm") << "a removal after a run that ended in time";
    }
}

TEST_F(EngineTest, TimeLimitZeroTimesOut) { EXPECT_TRUE(timed_out(run_script("echo hi", "", 0))); }

TEST_F(EngineTest, EngineFaultsComeBackAsOutput) {
    struct Case {
        std::string name;
        std::string image;
        std::string memory;
        std::string in_stderr;
    };
    const Case cases[] = {
        {"unknown image", "zembo-test/no-such-image", "64m", "zembo-test/no-such-image"},
        {"invalid memory", kImage, "abc", "abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Output output = output_of(run_script("echo hi", "", 2, c.memory, c.image));
        EXPECT_EQ(output.stdout, "");
        EXPECT_NE(output.stderr.find(c.in_stderr), std::string::npos) << output.stderr;
    }
}

TEST_F(EngineTest, InvalidUtf8BecomesReplacementCharacters) {
    const Output output = output_of(run_script(R"(printf '\377\376ok\344\270\255\n\344\270')"));
    EXPECT_EQ(output.stdout, "\xEF\xBF\xBD\xEF\xBF\xBDok中\n\xEF\xBF\xBD");
}

// The container fills both pipes far past their capacity before it reads its input.
TEST_F(EngineTest, DrainsBothStreamsBeforeTheInputIsRead) {
    const Output output = output_of(run_script(
        "head -c 600000 /dev/zero | tr '\\0' o; head -c 600000 /dev/zero | tr '\\0' e >&2; "
        "wc -c",
        std::string(20480, 'i')));
    EXPECT_EQ(output.stdout, std::string(600000, 'o') + "20480\n");
    EXPECT_EQ(output.stderr, std::string(600000, 'e'));
}

TEST_F(EngineTest, OutputFloodIsCutAndMarked) {
    RecordingDocker docker;
    const std::size_t peak_before = peak_rss_kib();
    // A limit far past the flood: a run that waited for it (rather than removing its
    // container at once) would time out, with no output to show.
    const RunResult result =
        run_script("head -c 100000000 /dev/zero | tr '\\0' a; sleep 120", "", 30);
    const Completed done = completed_of(result);
    EXPECT_EQ(done.output.stdout, std::string(1048576, 'a'));
    EXPECT_TRUE(done.stdout_truncated);
    EXPECT_FALSE(done.stderr_truncated);
    EXPECT_EQ(done.output_limit, 1048576u);
    // Cut for its output, the box was ended by the service, not from outside.
    EXPECT_FALSE(done.box_ended);
    // 100 MB went through; at most the limit (and a few copies of it) stayed in memory.
    EXPECT_LT(peak_rss_kib() - peak_before, 64u * 1024u);
    // The flood removed the container at once, long before its time limit.
    const std::string name = run_container_name(docker);
    EXPECT_TRUE(container_gone(name));
}

// The cut keeps whole characters, so the client sees no U+FFFD that the program never
// wrote; invalid bytes before the limit still become U+FFFD. Each stream says whether it
// was cut.
TEST_F(EngineTest, CutKeepsWholeCharactersAndSaysWhichStream) {
    set_exec_settings(ExecSettings{256, 10});
    struct Case {
        std::string script;
        std::string stdout;
        std::string stderr;
        bool stdout_cut;
        bool stderr_cut;
    };
    const Case cases[] = {
        {R"(printf 'abcdefghi\344\270\255xyz')", "abcdefghi", "", true, false},
        {R"(printf 'ab\377\344\270\255cdefgh')", "ab\xEF\xBF\xBD中cdef", "", true, false},
        {R"(printf 'abcdefg\360\237\230\200xyz' >&2)", "", "abcdefg", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        // A generous limit: this is about bytes, not time, and a busy engine is slow to start.
        const Completed done = completed_of(run_script(c.script, "", 20));
        EXPECT_EQ(done.output.stdout, c.stdout);
        EXPECT_EQ(done.output.stderr, c.stderr);
        EXPECT_EQ(done.stdout_truncated, c.stdout_cut);
        EXPECT_EQ(done.stderr_truncated, c.stderr_cut);
        EXPECT_TRUE(done.truncated);
        EXPECT_EQ(done.output_limit, 10u);
    }
}

TEST_F(EngineTest, ForkBombIsContained) {
    set_exec_settings(ExecSettings{64, 1048576});
    RecordingDocker docker;
    const RunResult result = run_script(":(){ :|:& };:\nsleep 10", "", 2);
    // Either the bomb fizzled against the pids limit or the timer ended it; the service
    // side survives both and the container is gone.
    if (const auto* error = std::get_if<RunError>(&result)) {
        EXPECT_EQ(error->kind, RunFailure::time_limit) << error->detail;
    }
    EXPECT_TRUE(container_gone(run_container_name(docker)));
    EXPECT_EQ(run_quietly({"true"}), 0);
}

TEST_F(EngineTest, FeederThatCannotStartIsAnAnswer) {
    RecordingDocker docker;
    fail_thread_starts_for_testing("feeder");
    const RunResult result = run_script("echo hi", "", 2);
    fail_thread_starts_for_testing("");
    EXPECT_EQ(error_of(result),
              "Failed to start the feeder thread: Resource temporarily unavailable");
    // The client got end of input and was reaped; its container ends with it.
    EXPECT_TRUE(container_gone(run_container_name(docker)));
}

TEST_F(EngineTest, LeavesNoThreadDescriptorOrContainerBehind) {
    // ThreadSanitizer's runtime starts a helper thread of its own with the
    // process's first thread: let that happen before counting.
    std::thread([] {}).join();
    const std::size_t fds_before = count_proc_entries("fd");
    const std::size_t threads_before = count_proc_entries("task");
    std::vector<std::string> names;
    {
        RecordingDocker docker;
        EXPECT_EQ(output_of(run_script("echo ok", "in", 2)).stdout, "ok\n");
        EXPECT_TRUE(timed_out(run_script("sleep 20", "", 1)));
        // A flood: cut and removed at once, unless the time limit came first.
        set_exec_settings(ExecSettings{256, 1000});
        const RunResult flood = run_script("yes", "", 2);
        if (const auto* done = std::get_if<Completed>(&flood)) {
            EXPECT_TRUE(done->stdout_truncated);
        } else {
            EXPECT_TRUE(timed_out(flood)) << error_of(flood);
        }
        for (const auto& call : docker.calls()) {
            if (!call.empty() && call[0] == "run") names.push_back(call[1].substr(7));
        }
    }
    EXPECT_EQ(names.size(), 3u);
    // Timers end with their runs, or at the limit (2 s at most here).
    EXPECT_LE(testing::wait_for_threads_at_most(threads_before), threads_before);
    EXPECT_EQ(count_proc_entries("fd"), fds_before);
    for (const std::string& name : names) {
        EXPECT_TRUE(container_gone(name)) << name;
    }
}

// How a run ends, under the engine's default runtime and under gVisor: the shell reads
// nothing after the script's last line and reports how that line's command ended.
class RunEnd : public EngineTest, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        ExecSettings settings;
        settings.runtime = GetParam();
        set_exec_settings(settings);
    }
    bool under_gvisor() const { return std::string(GetParam()) == "runsc"; }
    // A template of `image` whose command runs the stored file with `interpreter`.
    static std::string tpl(const std::string& interpreter, const std::string& file,
                           const std::string& image = kImage, int timeout = 30) {
        return R"({"image":")" + image + R"(","file":")" + file + R"(","cmd":")" + interpreter +
               " " + file + R"(","timeout":)" + std::to_string(timeout) +
               R"(,"memory":"256m","cpuset":"0"})";
    }
};

TEST_P(RunEnd, UnreadInputIsNeverRunAsCommands) {
    struct Case {
        std::string name;
        std::string code;
        std::string input;
        std::string stdout;
        int refused_kills;  // lines of `kill` refused on standard error
    };
    const Case cases[] = {
        {"reads one line of three", "read x; echo got $x", "1\n2\n3", "got 1\n", 0},
        {"reads nothing", "echo ran", "echo X\nid", "ran\n", 0},
        {"reads all", "cat; echo; echo end", "echo X\nid", "echo X\nid\nend\n", 0},
        {"ends with exit", "read x; exit 4", "x\nexit 0\necho X", "", 0},
        {"opens its streams by name", "cat /dev/stdin; echo end >/dev/stdout", "x\n", "x\nend\n",
         0},
        // The box's first process is another user's: signals from inside are refused, and
        // the run goes on.
        {"signals process 1", "kill -TERM 1; kill -USR1 1; kill -HUP 1; echo after", "echo X",
         "after\n", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Completed done = completed_of(run(tpl("bash", "main.sh"), c.code, c.input));
        EXPECT_EQ(done.output.stdout, c.stdout);
        std::string refusals;
        for (int at = 0; at < c.refused_kills; ++at) {
            refusals += "main.sh: line 1: kill: (1) - Operation not permitted\n";
        }
        EXPECT_EQ(done.output.stderr, refusals);
    }
}

// Nothing a program prints is taken for a report of the box: text shaped like one (the
// end-of-run lines the box once wrote) is plain output.
TEST_P(RunEnd, LookAlikeTrailersArePlainOutput) {
    const std::string fake = "zembo-end-6f1c2b4e-8d1a-4c3b-9e2f-1a2b3c4d5e6f";
    const std::string trailer = fake + " 0 1 1 100 " + fake + "\n";
    const std::string code = "printf '%s' '" + trailer + "'; printf '%s' '" + fake + " " + fake +
                             "\n' >&2; printf 'zembo-end-'; printf zembo-end- >&2";
    const Completed done = completed_of(run(tpl("bash", "main.sh"), code, ""));
    EXPECT_EQ(done.output.stdout, trailer + "zembo-end-");
    EXPECT_EQ(done.output.stderr, fake + " " + fake + "\nzembo-end-");
    EXPECT_EQ(done.exit_status, 0);
}

TEST_P(RunEnd, StatusSignalCpuAndMemory) {
    const std::string cpu_second =
        "import time\nt = time.process_time()\nwhile time.process_time() - t < 1: pass";
    const std::string python = "zembo/python";
    struct Case {
        std::string name;
        std::string tpl;
        std::string code;
        std::optional<int> exit_status;
        std::optional<int> signal;
    };
    const Case cases[] = {
        {"exit status 3", tpl("bash", "main.sh"), "exit 3", 3, std::nullopt},
        {"killed by signal 9", tpl("bash", "main.sh"), "kill -9 $$", std::nullopt, 9},
        {"200 MB in a 256m box", tpl("python3", "main.py", python),
         "x = b'a' * (200 << 20)\nprint(len(x))", 0, std::nullopt},
        {"one second of CPU", tpl("python3", "main.py", python), cpu_second, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Completed done = completed_of(run(c.tpl, c.code, ""));
        EXPECT_EQ(done.exit_status, c.exit_status);
        EXPECT_EQ(done.signal, c.signal);
        ASSERT_TRUE(done.cpu_time.has_value());
        EXPECT_GT(done.wall_time.count(), 0);
        EXPECT_FALSE(done.truncated);
        // Under gVisor the box has no cgroup files to read.
        if (!under_gvisor()) {
            ASSERT_TRUE(done.peak_memory.has_value());
        }
        if (c.name == "200 MB in a 256m box") {
            EXPECT_EQ(done.output.stdout, "209715200\n");
            if (done.peak_memory) {
                EXPECT_GE(*done.peak_memory, 200u << 20);
            }
        }
        if (c.name == "one second of CPU") {
            // A second of the program's, plus the start of bash and python. Counting a
            // process twice, or the wall time, would give two seconds or more. Under gVisor
            // the sandbox charges the start's system calls to the program as well, and on a
            // loaded machine that start alone was seen to cost 0.6 to 1.1 s: there only the
            // program's own second is checked.
            EXPECT_GE(done.cpu_time->count(), 800);
            if (!under_gvisor()) {
                EXPECT_LT(done.cpu_time->count(), 2000);
            }
        }
        if (c.name == "killed by signal 9") {
            EXPECT_NE(done.output.stderr.find("Killed"), std::string::npos) << done.output.stderr;
        }
    }
}

// A background process's output counts while the command runs; once it has ended the
// run answers, and what the process prints later is not waited for: the process outlives
// the run's 30 s limit, so a run that waited for it would time out.
TEST_P(RunEnd, BackgroundOutputAndTheAnswerComesWithTheCommandsEnd) {
    const Completed done = completed_of(run(
        tpl("bash", "main.sh"), "(echo early) & sleep 1; echo now; (sleep 120; echo late) &", ""));
    EXPECT_EQ(done.output.stdout, "early\nnow\n");
    EXPECT_EQ(done.exit_status, 0);
}

// Output of exactly the limit comes whole with how the program ended; one byte more is cut
// as ever, and how it would have ended is not known.
TEST_P(RunEnd, OutputLimitAroundTheTrailer) {
    ExecSettings settings;
    settings.runtime = GetParam();
    settings.output_limit = 10;
    set_exec_settings(settings);
    Completed done = completed_of(run(tpl("bash", "main.sh"), "printf 0123456789", ""));
    EXPECT_EQ(done.output.stdout, "0123456789");
    EXPECT_FALSE(done.truncated);
    EXPECT_EQ(done.exit_status, 0);

    done = completed_of(run(tpl("bash", "main.sh"), "printf 0123456789x; sleep 30", ""));
    EXPECT_EQ(done.output.stdout, "0123456789");
    EXPECT_TRUE(done.truncated);
    EXPECT_FALSE(done.exit_status.has_value());
}

INSTANTIATE_TEST_SUITE_P(Runtimes, RunEnd, ::testing::Values("", "runsc"), [](const auto& param) {
    return std::string(param.param).empty() ? "runc" : "gvisor";
});

// Paths that never reach an engine.

class NoDockerOnPath : public ::testing::Test {
protected:
    void SetUp() override {
        saved_path_ = std::getenv("PATH");
        testing::wait_for_runs_to_end();
        ::setenv("PATH", dir_.path().c_str(), 1);
        std::thread([] {}).join();  // a sanitizer's helper thread starts with the first one
        threads_ = count_proc_entries("task");
    }
    void TearDown() override {
        // The run's timer outlives it and then starts `docker rm`, which reads
        // the environment: setenv must not change it under that thread.
        testing::wait_for_threads_at_most(threads_);
        ::setenv("PATH", saved_path_.c_str(), 1);
        fail_thread_starts_for_testing("");
    }
    zembo_test::TempDir dir_;  // an empty directory: no `docker` in it
    std::string saved_path_;
    std::size_t threads_ = 0;
};

TEST_F(NoDockerOnPath, ErrorTextAndErrorLine) {
    ::testing::internal::CaptureStdout();
    const RunResult result = run_script("echo hi", "", 1, "64m");
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(error_of(result), "No such file or directory (os error 2)");
    EXPECT_EQ(printed, "error:No such file or directory (os error 2)\n");
}

class CaptureBackend final : public zlog::Backend {
public:
    void log(const zlog::Record& record) noexcept override {
        std::lock_guard lock(mutex_);
        records.push_back({record.level, std::string(record.target), std::string(record.message)});
    }
    struct Seen {
        zlog::Level level;
        std::string target;
        std::string message;
    };
    std::vector<Seen> records;

private:
    std::mutex mutex_;
};

TEST_F(NoDockerOnPath, LogsTheWholeScriptAtDebug) {
    auto capture = std::make_shared<CaptureBackend>();
    zlog::install(capture, zlog::Level::debug);
    ::testing::internal::CaptureStdout();
    run_script("line one\nline two", "", 1, "64m");
    ::testing::internal::GetCapturedStdout();
    zlog::install(std::make_shared<zlog::ConsoleBackend>(), zlog::Level::info);

    ASSERT_EQ(capture->records.size(), 1u);
    EXPECT_EQ(capture->records[0].level, zlog::Level::debug);
    EXPECT_EQ(capture->records[0].target, "zembo_compiler::exec");
    EXPECT_EQ(capture->records[0].message, "cmd:line one\nline two");
}

TEST_F(NoDockerOnPath, TimerThatCannotStartIsAnAnswer) {
    fail_thread_starts_for_testing("timer");
    const RunResult result = run_script("echo hi", "", 1, "64m");
    EXPECT_EQ(error_of(result),
              "Failed to start the timer thread: Resource temporarily unavailable");
}

TEST(ExecLimits, NegativeTimeLimitIsRefused) {
    EXPECT_EQ(error_of(run_script("echo hi", "", -1, "64m")), "Invalid time limit: -1 seconds");
}

// The runtime is named only when the settings give one: otherwise the engine's default.
// The runtime goes on the line only when set. Under gVisor the engine's process limit counts
// the sandbox's own host tasks too: it is raised, and the user's limit is held inside the
// sandbox instead (nproc, which gVisor's kernel counts per sandbox); its memory limit holds
// gVisor's own memory too: 32 MiB are added to it. Under runc neither.
// A box of more than one run tells its agent so, with its life; one of one run has the line
// it always had.
TEST(ExecLimits, RunsAndLifeGoToTheAgent) {
    ExecSettings settings;
    settings.box_agent = "/agent";
    const auto tail = [](const std::vector<std::string>& line) {
        const auto image = std::find(line.begin(), line.end(), std::string("img"));
        return std::vector<std::string>(image, line.end());
    };
    EXPECT_EQ(tail(docker_run_command(container_shape("img", "64m", "0", settings), "n")),
              (std::vector<std::string>{"img", "--limit-ms", "86400000"}));
    settings.box_runs = 100;
    settings.box_life_seconds = 600;
    const ContainerShape many = container_shape("img", "64m", "0", settings);
    EXPECT_EQ(tail(docker_run_command(many, "n")),
              (std::vector<std::string>{"img", "--limit-ms", "600000", "--runs", "100"}));
    // Boxes of another count or life are another shape: the pool keeps them apart.
    settings.box_runs = 1;
    EXPECT_FALSE(container_shape("img", "64m", "0", settings) == many);
}

TEST(ExecLimits, RuntimeGoesOnTheLineOnlyWhenSet) {
    ContainerShape shape{.image = "img", .memory = "64m", .cpuset = "0", .pids_limit = 1};
    const auto without = docker_run_command(shape, "n");
    for (const char* flag : {"--runtime", "--ulimit=nproc"}) {
        EXPECT_EQ(std::count_if(without.begin(), without.end(),
                                [&](const std::string& arg) { return arg.starts_with(flag); }),
                  0)
            << flag;
    }
    shape.runtime = "runsc";
    auto with = docker_run_command(shape, "n");
    // The agent's mount and entry point, the image and the agent's arguments end the line.
    const std::vector<std::string> tail{
        "--mount=type=bind,\"source=\",target=/zembo_box_agent,readonly",
        "--entrypoint=/zembo_box_agent",
        "-i",
        "img",
        "--limit-ms",
        "86400000"};
    ASSERT_GE(with.size(), tail.size() + 2);
    EXPECT_EQ(std::vector<std::string>(without.end() - 6, without.end()), tail);
    EXPECT_EQ(std::vector<std::string>(with.end() - 8, with.end()),
              (std::vector<std::string>{"--ulimit=nproc=1:1", "--runtime=runsc", tail[0], tail[1],
                                        tail[2], tail[3], tail[4], tail[5]}));
    with.erase(with.end() - 8, with.end() - 6);
    auto expected = without;
    std::replace(expected.begin(), expected.end(), std::string("--pids-limit=1"),
                 std::string("--pids-limit=280"));
    std::replace(expected.begin(), expected.end(), std::string("--memory=64m"),
                 std::string("--memory=100663296"));  // (64 + 32) MiB
    std::replace(expected.begin(), expected.end(), std::string("--memory-swap=64m"),
                 std::string("--memory-swap=100663296"));
    EXPECT_EQ(with, expected);

    // A limit the engine would not read goes on as it is, for the engine to refuse.
    shape.memory = "lots";
    with = docker_run_command(shape, "n");
    EXPECT_NE(std::find(with.begin(), with.end(), std::string("--memory=lots")), with.end());
}

}  // namespace
}  // namespace zembo_compiler
