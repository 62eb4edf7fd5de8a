// The box agent as a plain program on the host: started with pipes, fed frames, its frames
// read back. The tests run as root, so the agent runs its steps as an unprivileged user: one
// of its own per test process, used by nothing else on the machine, so that a step's
// `kill -9 -1` reaches only that step's processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "box/frame.hpp"
#include "box/payload.hpp"
#include "exec/pipe.hpp"
#include "exec/process.hpp"
#include "support/temp_dir.hpp"

namespace zembo_box {
namespace {

using zembo_compiler::PipedChild;

// Every wait of these tests is for a frame or an end; this only bounds a broken agent.
constexpr int kFrameWaitMs = 30'000;

std::uint32_t test_uid() { return 1'900'000'000u + static_cast<std::uint32_t>(::getpid()); }

StepSpec step(std::string script, std::string input = "", std::uint32_t limit_ms = 10'000,
              std::uint64_t cap = 1 << 20) {
    StepSpec spec;
    spec.script = std::move(script);
    spec.input = std::move(input);
    spec.time_limit_ms = limit_ms;
    spec.stream_cap = cap;
    return spec;
}

Job job_of(std::vector<StepSpec> steps, std::uint64_t total_cap = 1 << 22) {
    Job job;
    job.steps = std::move(steps);
    job.total_cap = total_cap;
    return job;
}

// What the agent said about one step.
struct StepSeen {
    std::string out;
    std::string err;
    std::optional<StepEnd> end;
};

// Everything read until the agent's output ended.
struct Seen {
    std::vector<StepSeen> steps;
    std::vector<ErrorReport> errors;
    int exit_status = -1;

    const StepEnd& end(std::size_t at) const {
        static const StepEnd none;
        return at < steps.size() && steps[at].end ? *steps[at].end : none;
    }
};

std::string repeat(std::string_view part, int times) {
    std::string out;
    for (int at = 0; at < times; ++at) out += part;
    return out;
}

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// One agent with its writable folders in a temporary folder.
class Box {
public:
    // `left_in`, when given, is a writable folder that holds a file before the agent starts:
    // then it says nothing is ready.
    // `runs` above 1 makes a box that serves that many jobs, with `mq` the place it clears
    // beyond its writable folders (a box's /dev/mqueue).
    // `queues_listed` false gives it no folder where its message queues are listed.
    explicit Box(std::int64_t limit_ms = 60'000, const char* left_in = nullptr,
                 std::uint32_t runs = 1, bool queues_listed = true) {
        std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
        for (const char* name : {"box", "tmp", "shm", "mq"}) {
            std::filesystem::create_directory(dir_ / name);
            ::chmod((dir_ / name).c_str(), 01777);
        }
        if (left_in) zembo_test::write_file(dir_ / left_in + "/.left", "x");
        const std::string user = std::to_string(test_uid()) + ":" + std::to_string(test_uid());
        zembo_test::write_file(dir_ / "passwd", "root:x:0:0:root:/root:/bin/bash\nstep:x:" +
                                                    std::to_string(test_uid()) +
                                                    ":1:Step:/home/step:/bin/sh\n");
        auto started = zembo_compiler::spawn_piped(
            {ZEMBO_AGENT,  "--limit-ms",         std::to_string(limit_ms),
             "--workdir",  dir_ / "box",         "--writable",
             dir_ / "box", "--writable",         dir_ / "tmp",
             "--writable", dir_ / "shm",         "--clear",
             dir_ / "mq",  "--queues",           dir_ / (queues_listed ? "mq" : "no-mq"),
             "--runs",     std::to_string(runs), "--user",
             user,         "--passwd",           dir_ / "passwd"});
        if (auto* error = std::get_if<int>(&started)) {
            ADD_FAILURE() << "the agent did not start: " << *error;
            return;
        }
        agent_.emplace(std::move(std::get<PipedChild>(started)));
        if (left_in) return;
        const std::optional<Frame> ready = next();
        EXPECT_TRUE(ready && ready->kind == FrameKind::ready);
    }

    std::string folder(const char* name) const { return dir_ / name; }
    pid_t pid() const { return agent_ ? agent_->child.pid() : -1; }

    void send(FrameKind kind, std::string_view payload) { write_raw(encode_frame(kind, payload)); }
    void write_raw(std::string_view bytes) {
        if (agent_ && agent_->stdin_pipe) {
            EXPECT_EQ(zembo_compiler::write_all(agent_->stdin_pipe.get(), bytes), 0);
        }
    }
    void close_input() {
        if (agent_) agent_->stdin_pipe.reset();
    }

    // The next frame, or nothing once the agent's output has ended (or after the bound,
    // which fails the test).
    std::optional<Frame> next() {
        while (agent_) {
            ReadResult got = reader_.next();
            if (auto* frame = std::get_if<Frame>(&got)) return std::move(*frame);
            if (std::holds_alternative<ReadFault>(got)) {
                ADD_FAILURE() << "the agent wrote a bad frame";
                return std::nullopt;
            }
            pollfd polled{agent_->stdout_pipe.get(), POLLIN, 0};
            if (::poll(&polled, 1, kFrameWaitMs) != 1) {
                ADD_FAILURE() << "no frame from the agent in " << kFrameWaitMs << " ms";
                return std::nullopt;
            }
            char buffer[65536];
            const ssize_t size = ::read(agent_->stdout_pipe.get(), buffer, sizeof buffer);
            if (size <= 0) {
                EXPECT_EQ(reader_.finish(), std::nullopt);
                return std::nullopt;
            }
            reader_.feed(std::string_view(buffer, static_cast<std::size_t>(size)));
        }
        return std::nullopt;
    }

    // Takes a frame into `seen`; false once the output has ended.
    bool take(Seen& seen) {
        const std::optional<Frame> frame = next();
        if (!frame) return false;
        const std::optional<Payload> payload = decode_payload(*frame);
        EXPECT_TRUE(payload.has_value()) << kind_name(frame->kind);
        if (!payload) return false;
        const auto at = [&](std::uint32_t index) -> StepSeen& {
            if (seen.steps.size() <= index) seen.steps.resize(index + 1);
            return seen.steps[index];
        };
        switch (frame->kind) {
            case FrameKind::stdout_chunk: {
                const Chunk& chunk = std::get<Chunk>(*payload);
                at(chunk.step).out += chunk.bytes;
                break;
            }
            case FrameKind::stderr_chunk: {
                const Chunk& chunk = std::get<Chunk>(*payload);
                at(chunk.step).err += chunk.bytes;
                break;
            }
            case FrameKind::step_end: {
                const StepEnd& end = std::get<StepEnd>(*payload);
                EXPECT_FALSE(at(end.step).end.has_value()) << "two ends of step " << end.step;
                at(end.step).end = end;
                break;
            }
            case FrameKind::error:
                seen.errors.push_back(std::get<ErrorReport>(*payload));
                break;
            default:
                ADD_FAILURE() << "unexpected " << kind_name(frame->kind);
        }
        return true;
    }

    // Reads until the agent's output ends, then reaps it.
    Seen finish(Seen seen = {}) {
        while (take(seen)) {
        }
        if (agent_) {
            close_input();
            agent_->child.wait();
            if (agent_->child.status()) seen.exit_status = *agent_->child.status();
        }
        return seen;
    }

    Seen run(const Job& job) {
        send(FrameKind::job, encode(job));
        return finish();
    }

    // Sends the job and reads until its last step's end (or an error, or the output's end):
    // a box of more than one run then waits for its reset.
    Seen run_one(const Job& job) {
        send(FrameKind::job, encode(job));
        Seen seen;
        while (take(seen)) {
            if (!seen.errors.empty()) break;
            if (!seen.steps.empty() && seen.steps.back().end && seen.steps.back().end->job_over) {
                break;
            }
        }
        return seen;
    }

    // Sends `reset` and gives the frame that answers it.
    std::optional<Frame> reset() {
        send(FrameKind::reset, "");
        return next();
    }

private:
    zembo_test::TempDir dir_;
    FrameReader reader_{Direction::out_of_box};
    std::optional<PipedChild> agent_;
};

TEST(BoxAgent, RunsStepsWithTheirOwnInputAndReportsHowTheyEnded) {
    struct Case {
        const char* name;
        StepSpec step;
        std::string out;
        std::string err;
        std::optional<std::int32_t> exit_status;
        std::optional<std::int32_t> signal;
    };
    const std::vector<Case> cases = {
        {"both streams", step("echo hi; echo there >&2"), "hi\n", "there\n", 0, {}},
        {"input byte for byte",
         step("cat", std::string("a\0b\n\xff no newline", 16)),
         std::string("a\0b\n\xff no newline", 16),
         "",
         0,
         {}},
        // The shell reads its script from its argument: input it does not read is the
        // program's, never the shell's.
        {"unread input is not run",
         step("read x; echo \"[$x]\"", "first\necho INJECTED\ntouch injected\n"),
         "[first]\n",
         "",
         0,
         {}},
        {"no input at all", step("cat; echo end"), "end\n", "", 0, {}},
        // Opened again by name, as some programs do: the step's pipes are its user's.
        {"streams opened by name",
         step("cat /dev/stdin; echo out >/dev/stdout; echo err >/proc/self/fd/2", "in\n"),
         "in\nout\n",
         "err\n",
         0,
         {}},
        // More than a pipe holds, both ways at once.
        {"input larger than a pipe",
         step("cat", repeat("0123456789abcdef\n", 20'000)),
         repeat("0123456789abcdef\n", 20'000),
         "",
         0,
         {}},
        {"$0 as when bash reads its input", step("echo \"$0\""), "/bin/bash\n", "", 0, {}},
        // The agent's environment, but the step user's home and name.
        {"the step user's environment",
         step("echo \"$HOME $USER $LOGNAME ${PATH:+path}\""),
         "/home/step step step path\n",
         "",
         0,
         {}},
        {"a here-document",
         step("cat > main.txt <<'EOF'\n$x `y`\nEOF\ncat main.txt"),
         "$x `y`\n",
         "",
         0,
         {}},
        {"exit 1", step("exit 1"), "", "", 1, {}},
        // Exits that a status of 128 + n would have been taken for signals.
        {"exit 137", step("exit 137"), "", "", 137, {}},
        {"exit 129", step("exit 129"), "", "", 129, {}},
        {"exit 192", step("exit 192"), "", "", 192, {}},
        {"SIGKILL", step("kill -9 $$"), "", "", {}, 9},
        {"SIGTERM", step("kill -15 $$"), "", "", {}, 15},
        {"the last command's own signal", step("echo a; sh -c 'kill -TERM $$'"), "a\n", "", {}, 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Box box;
        const Seen seen = box.run(job_of({c.step}));
        ASSERT_EQ(seen.steps.size(), 1u);
        EXPECT_EQ(seen.steps[0].out, c.out);
        EXPECT_EQ(seen.steps[0].err, c.err);
        EXPECT_EQ(seen.end(0).exit_status, c.exit_status);
        EXPECT_EQ(seen.end(0).signal, c.signal);
        EXPECT_FALSE(seen.end(0).timed_out);
        EXPECT_TRUE(seen.end(0).job_over);
        EXPECT_TRUE(seen.errors.empty());
        EXPECT_EQ(seen.exit_status, 0);
        EXPECT_FALSE(std::filesystem::exists(box.folder("box") + "/injected"));
    }
}

TEST(BoxAgent, WritesFilesByteForByteAndRunsAsTheStepUser) {
    Box box;
    Job job = job_of({step("stat -c '%a %u %g %s' main.py other; cat main.py; id -u; id -G")});
    job.files = {{"main.py", std::string("print(1)\n\0\xfe", 11)}, {"other", ""}};
    const Seen seen = box.run(job);
    const std::string id = std::to_string(test_uid());
    EXPECT_EQ(seen.steps.at(0).out, "644 " + id + " " + id + " 11\n644 " + id + " " + id + " 0\n" +
                                        std::string("print(1)\n\0\xfe", 11) + id + "\n" + id +
                                        "\n");
    EXPECT_EQ(seen.end(0).exit_status, 0);
}

TEST(BoxAgent, RefusesFilesAndBoxesTheRulesDoNotAllow) {
    struct Case {
        const char* name;
        std::vector<FileSpec> files;
        const char* left_in;  // a folder that holds something before the job
        bool before_start;    // and before the agent's start
        ErrorCode code;
        std::string subject_ends;
    };
    const std::vector<Case> cases = {
        {"a name twice", {{"a", "1"}, {"a", "2"}}, nullptr, false, ErrorCode::bad_file, "a"},
        {"a path", {{"../a", ""}}, nullptr, false, ErrorCode::bad_file, "../a"},
        {"dot dot", {{"..", ""}}, nullptr, false, ErrorCode::bad_file, ".."},
        {"a hidden file in /tmp", {}, "tmp", false, ErrorCode::stale_box, "/tmp"},
        {"a file in /dev/shm", {}, "shm", false, ErrorCode::stale_box, "/shm"},
        {"a file in /box at the start", {}, "box", true, ErrorCode::stale_box, "/box"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Box box(60'000, c.before_start ? c.left_in : nullptr);
        if (c.left_in && !c.before_start) {
            zembo_test::write_file(box.folder(c.left_in) + "/.left", "x");
        }
        Job job = job_of({step("echo ran")});
        job.files = c.files;
        // A box used before the agent's start is refused at once, and the agent is gone
        // before a job could reach it: nothing is sent then.
        const Seen seen = c.before_start ? box.finish() : box.run(job);
        ASSERT_EQ(seen.errors.size(), 1u);
        EXPECT_EQ(seen.errors[0].code, c.code);
        EXPECT_TRUE(seen.errors[0].subject.ends_with(c.subject_ends)) << seen.errors[0].subject;
        EXPECT_TRUE(seen.steps.empty());
        EXPECT_EQ(seen.exit_status, 0);
    }
}

TEST(BoxAgent, EndsAStepAtItsLimitAndWhatItLeftWithIt) {
    struct Case {
        const char* name;
        std::string script;
        std::uint32_t limit_ms;
        bool timed_out;
    };
    // Each prints the pids it leaves behind, which must all be gone at its end.
    const std::vector<Case> cases = {
        {"sleep past the limit", "echo $$; exec sleep 100", 300, true},
        {"a background sleep", "sleep 100 & echo $!", 20'000, false},
        {"setsid and a double fork", "(setsid sleep 100 & echo $!) ; (sleep 100 & echo $!) &",
         20'000, false},
        {"stopped", "sleep 100 & kill -STOP $!; echo $!", 20'000, false},
        {"ignoring every signal",
         "bash -c 'trap \"\" HUP INT TERM QUIT USR1 USR2; echo $$; sleep 100' & wait", 500, true},
        // The agent, not the step, keeps the clock: stopping its parent changes nothing.
        {"stopping the agent", "kill -STOP $PPID; echo $$; sleep 100", 300, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Box box;
        const Seen seen = box.run(job_of({step(c.script, "", c.limit_ms)}));
        ASSERT_EQ(seen.steps.size(), 1u);
        EXPECT_EQ(seen.end(0).timed_out, c.timed_out);
        if (c.timed_out) {
            EXPECT_EQ(seen.end(0).signal, 9);
            EXPECT_GE(seen.end(0).wall_us, c.limit_ms * 1000ull);
        }
        std::istringstream pids(seen.steps[0].out);
        int count = 0;
        for (pid_t pid; pids >> pid; ++count) EXPECT_TRUE(gone(pid)) << pid;
        EXPECT_GT(count, 0);
    }
}

TEST(BoxAgent, CutsOutputAtItsCapsAndEndsTheStep) {
    struct Case {
        const char* name;
        std::vector<StepSpec> steps;
        std::uint64_t total_cap;
        std::vector<std::string> out;
        std::vector<bool> truncated;
    };
    const std::vector<Case> cases = {
        {"exactly the cap",
         {step("printf 0123456789", "", 10'000, 10)},
         1000,
         {"0123456789"},
         {false}},
        {"a byte over", {step("printf 0123456789A", "", 10'000, 10)}, 1000, {"0123456789"}, {true}},
        // An endless writer ends at its cap, long before its limit.
        {"endless",
         {step("yes ab", "", 60'000, 1001)},
         1 << 20,
         {repeat("ab\n", 333) + "ab"},
         {true}},
        {"the job's total across steps",
         {step("printf 012345"), step("printf 6789AB"), step("printf C")},
         10,
         {"012345", "6789", ""},
         {false, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Box box;
        const Seen seen = box.run(job_of(c.steps, c.total_cap));
        ASSERT_EQ(seen.steps.size(), c.out.size());
        for (std::size_t at = 0; at < c.out.size(); ++at) {
            SCOPED_TRACE(at);
            EXPECT_EQ(seen.steps[at].out, c.out[at]);
            EXPECT_EQ(seen.end(at).stdout_truncated, c.truncated[at]);
            EXPECT_FALSE(seen.end(at).stderr_truncated);
            EXPECT_FALSE(seen.end(at).timed_out);
        }
    }
    // Each stream has a cap of its own.
    Box box;
    const Seen seen =
        box.run(job_of({step("printf 12345; printf abcdefgh >&2; sleep 100", "", 60'000, 5)}));
    EXPECT_EQ(seen.steps.at(0).out, "12345");
    EXPECT_EQ(seen.steps.at(0).err, "abcde");
    EXPECT_FALSE(seen.end(0).stdout_truncated);
    EXPECT_TRUE(seen.end(0).stderr_truncated);
    EXPECT_FALSE(seen.end(0).timed_out);
}

TEST(BoxAgent, AFailedGateEndsTheJob) {
    struct Case {
        const char* name;
        StepSpec gate;
        std::size_t steps_seen;
    };
    StepSpec passes = step("echo built");
    StepSpec fails = step("exit 2");
    StepSpec late = step("sleep 100", "", 200);
    StepSpec noisy = step("printf 123456", "", 10'000, 3);
    for (StepSpec* gate : {&passes, &fails, &late, &noisy}) gate->gate = true;
    const std::vector<Case> cases = {
        {"passes", passes, 3}, {"fails", fails, 1}, {"late", late, 1}, {"noisy", noisy, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Box box;
        const Seen seen = box.run(job_of({c.gate, step("echo 1"), step("echo 2")}));
        EXPECT_EQ(seen.steps.size(), c.steps_seen);
        EXPECT_TRUE(seen.end(c.steps_seen - 1).job_over);
        EXPECT_EQ(seen.exit_status, 0);
    }
}

TEST(BoxAgent, CountsEveryProcessOfAStep) {
    // A grandchild whose parent has gone (so the agent reaps it) uses half a second of CPU
    // by its own clock, then 100 MB; the step's shell waits for it to be reaped.
    const std::string script =
        "(bash -c 'ticks=$(getconf CLK_TCK); "
        "while read -ra s < /proc/$$/stat; (( s[13] + s[14] < ticks / 2 )); do :; done; "
        "python3 -c \"b = b\\\"x\\\" * (100 << 20)\"' & echo $! > grandchild) ; "
        "pid=$(cat grandchild); while kill -0 $pid 2>/dev/null; do sleep 0.05; done; echo done";
    Box box;
    const Seen seen = box.run(job_of({step(script, "", 60'000)}));
    EXPECT_EQ(seen.steps.at(0).out, "done\n");
    EXPECT_EQ(seen.steps.at(0).err, "");
    EXPECT_GE(seen.end(0).cpu_us, 500'000u);
    EXPECT_GE(seen.end(0).peak_memory_bytes, 100u << 20);
    EXPECT_GE(seen.end(0).wall_us, seen.end(0).cpu_us / 2);
}

TEST(BoxAgent, NothingAStepDoesReachesTheAgentOrALaterStep) {
    const std::string secret = "hidden-input-" + std::to_string(::getpid());
    struct Case {
        const char* name;
        std::string script;
        std::string err_has;
    };
    // `$PPID` is the agent. Each attack runs as the first of three steps; the last holds
    // the secret as its input.
    const std::vector<Case> cases = {
        {"read its memory", "cat /proc/$PPID/mem", "Permission denied"},
        {"read its descriptors", "ls /proc/$PPID/fd", "Permission denied"},
        {"write to its output", "echo junk > /proc/$PPID/fd/1", "Permission denied"},
        {"read its environment", "cat /proc/$PPID/environ", "Permission denied"},
        {"kill it", "kill -9 $PPID", "Operation not permitted"},
        {"stop it", "kill -STOP $PPID", "Operation not permitted"},
        {"trace it",
         "python3 -c 'import ctypes, os, sys; libc = ctypes.CDLL(None, use_errno=True); "
         "r = libc.ptrace(16, int(sys.argv[1]), 0, 0); "
         "sys.stderr.write(os.strerror(ctypes.get_errno()) if r else \"attached\")' $PPID",
         "Operation not permitted"},
        {"kill everything it can", "kill -9 -1; kill -STOP -1", ""},
        {"look for the input everywhere",
         "grep -rals \"hidden-[i]nput\" /proc/$PPID/ \"$PWD/..\" 2>/dev/null; "
         "true",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Box box;
        const Seen seen = box.run(
            job_of({step(c.script + "; echo first"), step("echo second"), step("cat", secret)}));
        ASSERT_EQ(seen.steps.size(), 3u);
        EXPECT_NE(seen.steps[0].err.find(c.err_has), std::string::npos) << seen.steps[0].err;
        EXPECT_EQ(seen.steps[0].out.find(secret), std::string::npos);
        EXPECT_EQ(seen.steps[1].out, "second\n");
        EXPECT_EQ(seen.end(1).exit_status, 0);
        EXPECT_EQ(seen.steps[2].out, secret);
        EXPECT_TRUE(seen.errors.empty());
        EXPECT_EQ(seen.exit_status, 0);
    }
}

TEST(BoxAgent, TakesInputAndSignalsWhileAStepRuns) {
    Box box;
    // It waits for the signal in the `wait` builtin, which a trapped signal ends at once: a
    // shell that gets SIGINT while a foreground child exits normally takes it as the child's.
    StepSpec talk = step(
        "trap 'echo interrupted; exit 3' INT; read name; echo \"hello $name\"; cat; echo ready; "
        "sleep 30 & wait",
        "", 30'000);
    talk.input_open = true;
    box.send(FrameKind::job, encode(job_of({talk})));
    box.send(FrameKind::stdin_data, encode(StdinData{"wor"}));
    box.send(FrameKind::stdin_data, encode(StdinData{"ld\nrest "}));
    box.send(FrameKind::stdin_data, encode(StdinData{"of it\n"}));
    box.send(FrameKind::stdin_end, "");
    Seen seen;
    while (seen.steps.empty() || !seen.steps[0].out.ends_with("ready\n")) {
        ASSERT_TRUE(box.take(seen));
    }
    EXPECT_EQ(seen.steps[0].out, "hello world\nrest of it\nready\n");
    box.send(FrameKind::signal, encode(SignalSend{SIGINT}));
    seen = box.finish(std::move(seen));
    EXPECT_EQ(seen.steps[0].out, "hello world\nrest of it\nready\ninterrupted\n");
    EXPECT_EQ(seen.end(0).exit_status, 3);
    EXPECT_FALSE(seen.end(0).timed_out);
}

TEST(BoxAgent, EndsEverythingWhenItsInputEndsOrItsLimitPasses) {
    struct Case {
        const char* name;
        std::int64_t box_limit_ms;
        bool close_input;
        int exit_status;
        std::vector<ErrorCode> errors;
    };
    const std::vector<Case> cases = {
        {"input closed", 60'000, true, 0, {}},
        {"the box's limit", 1'000, false, 4, {ErrorCode::box_deadline}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Box box(c.box_limit_ms);
        box.send(FrameKind::job,
                 encode(job_of({step("setsid sleep 100 & echo $!; exec sleep 100", "", 60'000)})));
        Seen seen;
        while (seen.steps.empty() || !seen.steps[0].out.ends_with("\n")) {
            ASSERT_TRUE(box.take(seen));
        }
        const pid_t left = std::stoi(seen.steps[0].out);
        if (c.close_input) box.close_input();
        seen = box.finish(std::move(seen));
        EXPECT_EQ(seen.exit_status, c.exit_status);
        std::vector<ErrorCode> codes;
        for (const ErrorReport& error : seen.errors) codes.push_back(error.code);
        EXPECT_EQ(codes, c.errors);
        EXPECT_TRUE(gone(left));
    }
}

// A box started ahead is asked again before its job: `ready` while it is as new, the box's
// end once something was left in a writable folder, and no second answer once it has a job.
// The service sends the job right behind the probe: a box found used must not take it.
TEST(BoxAgent, AnswersAProbeWithWhetherItIsStillFresh) {
    struct Case {
        const char* name;
        const char* left_in;  // a writable folder given a file after `ready`
        bool after_job;
        bool job_behind;                 // the job sent right behind the probe, before its answer
        std::optional<ErrorCode> error;  // none: `ready`
        int exit_status;
    };
    const std::vector<Case> cases = {
        {"fresh", nullptr, false, false, std::nullopt, 0},
        {"a file left in /tmp", "tmp", false, false, ErrorCode::stale_box, 0},
        {"a file left in /box", "box", false, false, ErrorCode::stale_box, 0},
        {"after the job came", nullptr, true, false, ErrorCode::unexpected_frame, 0},
        {"fresh, the job behind the probe", nullptr, false, true, std::nullopt, 0},
        {"used, the job behind the probe", "tmp", false, true, ErrorCode::stale_box, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Box box;
        if (c.left_in) zembo_test::write_file(box.folder(c.left_in) + "/left", "x");
        if (c.job_behind) {
            // In one write, as a used box's agent may be gone before a second one.
            box.write_raw(encode_frame(FrameKind::probe, "") +
                          encode_frame(FrameKind::job, encode(job_of({step("echo ran")}))));
            if (!c.error) {
                const std::optional<Frame> answer = box.next();
                ASSERT_TRUE(answer.has_value());
                EXPECT_EQ(answer->kind, FrameKind::ready);
                const Seen seen = box.finish();
                EXPECT_EQ(seen.steps.at(0).out, "ran\n");
                EXPECT_EQ(seen.exit_status, c.exit_status);
                continue;
            }
        } else if (c.after_job) {
            box.send(FrameKind::job, encode(job_of({step("read -r x; echo $x", "", 10'000)})));
            box.send(FrameKind::probe, "");
            box.send(FrameKind::stdin_end, "");
        } else {
            box.send(FrameKind::probe, "");
        }
        if (!c.error) {
            const std::optional<Frame> answer = box.next();
            ASSERT_TRUE(answer.has_value());
            EXPECT_EQ(answer->kind, FrameKind::ready);
            EXPECT_EQ(decode_ready(answer->payload), Ready{});
            // Still waiting for its job: it takes one and runs it.
            const Seen seen = box.run(job_of({step("echo ran")}));
            EXPECT_EQ(seen.steps.at(0).out, "ran\n");
            EXPECT_EQ(seen.exit_status, c.exit_status);
            continue;
        }
        const Seen seen = box.finish();
        ASSERT_EQ(seen.errors.size(), 1u);
        EXPECT_EQ(seen.errors[0].code, *c.error);
        EXPECT_EQ(seen.exit_status, c.exit_status);
        // A box found used runs nothing; one that had its job ran it whole.
        EXPECT_EQ(seen.steps.size(), c.after_job ? 1u : 0u);
    }
}

// A job whose later steps start from the box as its files and its build left it: every
// case's step changes the box, and the step after it sees it exactly as the one before.
TEST(BoxAgent, EachLaterStepStartsFromTheSavedBox) {
    // What the build leaves: files of several modes (one its owner may not read), a folder
    // that may not be written to with a file in it, an empty one, a link, a FIFO, a file in
    // each of the other folders.
    const std::string build =
        "mkdir -p sub/deep empty locked_by_build && echo built > sub/deep/out && "
        "printf '#!/bin/sh\\necho run\\n' > tool && chmod 755 tool && "
        "echo secret > noread && chmod 000 noread && echo kept > locked_by_build/f && "
        "chmod 555 locked_by_build && chmod 700 sub/deep && ln -s main.py link && "
        "mkfifo fifo && touch -d '2001-02-03 04:05:06.789' sub/deep/out && "
        "echo t > \"$T/from_build\" && mkdir \"$T/d\" && echo s > \"$S/from_build\"";
    // Every entry but the folders themselves, with its kind, mode, size, time and target,
    // and every readable file's bytes.
    const std::string look =
        "B=$PWD; for d in \"$B\" \"$T\" \"$S\"; do cd \"$d\"; "
        "find . -mindepth 1 -printf '%p %y %m %s %T@ %l\\n' | sort; "
        "find . -type f -perm -u=r -exec md5sum {} + | sort; done; cd \"$B\"; python3 main.py";
    struct Case {
        const char* name;
        std::string script;
    };
    const std::vector<Case> cases = {
        {"writes in every folder",
         "echo new > new; echo .h > .hidden; mkdir -p d/e; echo t > \"$T/new\"; "
         "echo s > \"$S/new\"; mkdir \"$T/d/more\""},
        {"changes and deletes",
         "echo changed > sub/deep/out; rm -f \"$T/from_build\" \"$S/from_build\"; "
         "rmdir empty \"$T/d\"; chmod 600 tool; touch -d 2010-01-01 main.py; rm link"},
        {"rewrites the main file", "echo 'print(\"replaced\")' > main.py; python3 main.py"},
        {"makes folders unreadable",
         "mkdir locked; echo x > locked/f; chmod 000 locked sub/deep empty sub; "
         "chmod 000 \"$T/d\""},
        {"leaves FIFOs and links",
         "mkfifo \"$T/fifo\"; ln -s /etc/passwd \"$S/link\"; rm link; "
         "ln -s /nonexistent link; ln -s sub/deep/out \"$T/out\""},
        {"removes everything it can",
         "chmod -R u+rwx ./*; rm -rf ./* ./.[!.]* \"$T\"/* \"$S\"/*; ls -A . \"$T\" \"$S\""},
        {"leaves a process that writes",
         "setsid bash -c 'while :; do echo x >> \"$T/spam\"; touch \"$PWD/spam$RANDOM\"; done' "
         "</dev/null >/dev/null 2>&1 & until [ -s \"$T/spam\" ]; do :; done; echo $!"},
    };
    for (const bool builds : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (builds ? " after a build" : " with no build"));
            Box box;
            const std::string folders =
                "export T='" + box.folder("tmp") + "' S='" + box.folder("shm") + "'; ";
            StepSpec gate = step(folders + build);
            gate.gate = true;
            // Each of the case's changes is made after a build; with none, those that need
            // what it would have left fail, and the others are made.
            const std::string change = folders + (builds ? "set -e; " : "") + c.script;
            std::vector<StepSpec> steps = {step(folders + look), step(change), step(folders + look),
                                           step(change), step(folders + look)};
            if (builds) steps.insert(steps.begin(), gate);
            Job job = job_of(steps);
            job.files = {{"main.py", "print('original')\n"}};
            job.saved_cap = 1 << 20;
            const Seen seen = box.run(job);
            const std::size_t first = builds ? 1 : 0;
            ASSERT_EQ(seen.steps.size(), first + 5);
            EXPECT_TRUE(seen.errors.empty());
            EXPECT_EQ(seen.exit_status, 0);
            const std::string& saved = seen.steps[first].out;
            EXPECT_TRUE(saved.ends_with("original\n")) << saved;
            if (builds) {
                EXPECT_NE(saved.find("./sub/deep/out f 644 6 981173106.789"), std::string::npos)
                    << saved;
                EXPECT_NE(saved.find("./noread f 0 7"), std::string::npos) << saved;
                EXPECT_NE(saved.find("./locked_by_build d 555"), std::string::npos) << saved;
                EXPECT_NE(saved.find("./link l 777 7"), std::string::npos) << saved;
                EXPECT_NE(saved.find("./fifo p 644"), std::string::npos) << saved;
                EXPECT_NE(saved.find("./from_build f 644 2"), std::string::npos) << saved;
            }
            for (std::size_t at = first + 1; at < seen.steps.size(); at += 2) {
                if (builds) {
                    EXPECT_EQ(seen.end(at).exit_status, 0) << seen.steps[at].err;
                }
                EXPECT_EQ(seen.steps[at + 1].out, saved) << "after step " << at;
                EXPECT_EQ(seen.steps[at + 1].err, seen.steps[first].err);
            }
        }
    }
}

// The saved state is bounded: past the bound the job ends with a typed error and nothing
// more runs; at the bound it runs.
TEST(BoxAgent, ASavedBoxPastItsBoundEndsTheJob) {
    struct Case {
        const char* name;
        std::vector<FileSpec> files;
        bool build;
        std::size_t written;  // bytes the build writes in /tmp
        std::uint64_t cap;
        std::size_t steps_seen;
    };
    const std::vector<Case> cases = {
        {"the build writes past it", {}, true, 10'000, 4096, 1},
        {"the files alone are past it", {{"big", std::string(5000, 'x')}}, false, 0, 4096, 0},
        {"well under it", {{"big", std::string(5000, 'x')}}, true, 10'000, 1 << 20, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Box box;
        std::vector<StepSpec> steps = {step("cat " + box.folder("tmp") + "/* | wc -c"),
                                       step("echo second")};
        if (c.build) {
            StepSpec gate = step("head -c " + std::to_string(c.written) + " /dev/zero > " +
                                 box.folder("tmp") + "/out");
            gate.gate = true;
            steps.insert(steps.begin(), gate);
        }
        Job job = job_of(steps);
        job.files = c.files;
        job.saved_cap = c.cap;
        const Seen seen = box.run(job);
        EXPECT_EQ(seen.steps.size(), c.steps_seen);
        EXPECT_EQ(seen.exit_status, 0);
        if (c.steps_seen < 3) {
            ASSERT_EQ(seen.errors.size(), 1u);
            EXPECT_EQ(seen.errors[0].code, ErrorCode::saved_too_large);
            EXPECT_EQ(seen.errors[0].subject, std::to_string(c.cap));
        } else {
            EXPECT_TRUE(seen.errors.empty());
            EXPECT_EQ(seen.steps[1].out, std::to_string(c.written) + "\n");
            EXPECT_EQ(seen.steps[2].out, "second\n");
        }
    }
}

TEST(BoxAgent, AnswersBadFramesWithATypedErrorAndExits) {
    const auto header = [](std::uint32_t length, std::uint8_t kind) {
        std::string out = encode_frame(FrameKind::stdin_end, "");
        out[0] = static_cast<char>(length);
        out[1] = static_cast<char>(length >> 8);
        out[2] = static_cast<char>(length >> 16);
        out[3] = static_cast<char>(length >> 24);
        out[4] = static_cast<char>(kind);
        return out;
    };
    struct Case {
        const char* name;
        std::string bytes;
        bool close_after;
        ErrorCode code;
        std::string subject;
        int exit_status;
    };
    const std::vector<Case> cases = {
        {"unknown kind", header(0, 0x42), false, ErrorCode::bad_frame, "unknown_kind", 3},
        {"a kind of the agent's own", header(0, 0x81), false, ErrorCode::bad_frame, "unknown_kind",
         3},
        {"oversized", header(kMaxPayload + 1, 0x01), false, ErrorCode::bad_frame, "oversized", 3},
        {"cut header", "\x05\x00", true, ErrorCode::bad_frame, "truncated", 3},
        {"cut payload", header(100, 0x01) + "abc", true, ErrorCode::bad_frame, "truncated", 3},
        {"a job that does not decode", encode_frame(FrameKind::job, "junk"), false,
         ErrorCode::bad_payload, "job", 3},
        {"a reset", encode_frame(FrameKind::reset, ""), true, ErrorCode::not_supported, "reset", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Box box;
        box.write_raw(c.bytes);
        if (c.close_after) box.close_input();
        const Seen seen = box.finish();
        ASSERT_EQ(seen.errors.size(), 1u);
        EXPECT_EQ(seen.errors[0].code, c.code);
        EXPECT_EQ(seen.errors[0].subject, c.subject);
        EXPECT_EQ(seen.exit_status, c.exit_status);
    }
}

}  // namespace
}  // namespace zembo_box

namespace zembo_box {
namespace {

bool is_ready(const std::optional<Frame>& frame) {
    return frame && frame->kind == FrameKind::ready;
}

std::optional<ErrorReport> error_of(const std::optional<Frame>& frame) {
    if (!frame || frame->kind != FrameKind::error) return std::nullopt;
    return decode_error(frame->payload);
}

// What one job's only step wrote, or the errors that came instead.
std::string output_of(const Seen& seen) {
    std::string out;
    for (const ErrorReport& error : seen.errors) out += "error: " + error.message + "\n";
    for (const StepSeen& step : seen.steps) out += step.out + step.err;
    return out;
}

// Run 1 of a box tries to leave something; after the reset run 2 looks for it, and sees
// what the same look sees as the first run of a new box. The folders are reached from
// the working folder (/box), so that the look reads the same in either box.
TEST(BoxReset, NothingARunLeavesReachesTheNextRun) {
    const std::string places = "../box ../tmp ../shm ../mq";
    const std::string list_places = "find " + places + " -mindepth 1 | sort";
    const std::string mine_ipc = "grep -hw \"$(id -u)\" /proc/sysvipc/* | wc -l";
    const std::string mine_ps = "pgrep -u \"$(id -u)\" -f '4[2]42|leftove[r]' | wc -l";
    struct Case {
        const char* name;
        std::string leave;
        std::string look;
    };
    const std::vector<Case> cases = {
        {"files of every kind in every place",
         "for d in " + places +
             "; do echo x > $d/.hidden; mkfifo $d/fifo; "
             "python3 -c 'import socket,sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "
             "$d/sock; truncate -s 1T $d/sparse; echo r > $d/ro; chmod 0 $d/ro; "
             "mkdir -p $d/deep/er; echo y > $d/deep/er/f; chmod 0 $d/deep/er $d/deep; done; " +
             list_places + " | wc -l",
         list_places},
        {"processes left every way",
         "sleep 4242 & nohup sleep 4242 >/dev/null 2>&1 & "
         "setsid bash -c '(sleep 4242 &) ; sleep 4242' & "
         "sleep 4242 & kill -STOP $!; "
         "bash -c 'trap \"\" HUP INT QUIT TERM USR1 USR2 TSTP; exec -a leftover sleep 4242' & "
         "python3 -c 'import os, time; os.fork() or os._exit(0); time.sleep(4242)' & "
         "strace -o /dev/null sleep 4242 & sleep 0.5; " +
             mine_ps,
         mine_ps},
        {"System V objects, one made unreadable",
         "ipcmk -M 4096 >/dev/null; ipcmk -S 2 >/dev/null; ipcmk -Q >/dev/null; "
         "ipcmk -M 8192 -p 000 >/dev/null; " +
             mine_ipc,
         mine_ipc},
        {"a lock on a file", "exec 9<" ZEMBO_AGENT "; flock -s 9; (sleep 4242 <&9 &)",
         "flock -n -x " ZEMBO_AGENT " true 2>&1 && echo free"},
        {"limits, umask, environment and folder",
         "ulimit -n 32; ulimit -s 1024; umask 0077; export LEFT=yes; cd /; echo $LEFT",
         "ulimit -n; ulimit -s; umask; echo ${LEFT-none}; pwd | sed 's#.*/##'"},
        {"output still coming", "echo run-one; (sleep 1; echo late-run-one) & disown", "echo two"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string fresh;
        {
            Box box;
            fresh = output_of(box.run(job_of({step(c.look)})));
        }
        Box box(60'000, nullptr, 3);
        const Seen left = box.run_one(job_of({step(c.leave)}));
        EXPECT_TRUE(left.errors.empty()) << output_of(left);
        EXPECT_NE(output_of(left), fresh) << "the first run left nothing to find";
        const std::optional<Frame> answer = box.reset();
        ASSERT_TRUE(is_ready(answer)) << (error_of(answer) ? error_of(answer)->subject : "");
        const Seen looked = box.run_one(job_of({step(c.look)}));
        EXPECT_EQ(output_of(looked), fresh);
        EXPECT_EQ(output_of(looked).find("run-one"), std::string::npos);
        // Each later run is as new too.
        ASSERT_TRUE(is_ready(box.reset()));
        EXPECT_EQ(output_of(box.run_one(job_of({step(c.look)}))), fresh);
    }
}

// The frames around a reset: taken only between jobs, by a box of more than one run, and
// the last of its runs ends it as a box of one run ends.
TEST(BoxReset, TakesAResetOnlyBetweenJobsAndEndsAfterItsRuns) {
    {
        SCOPED_TRACE("during a job");
        Box box(60'000, nullptr, 2);
        StepSpec waiting = step("read -r x; echo got $x");
        waiting.input_open = true;
        box.send(FrameKind::job, encode(job_of({waiting})));
        const std::optional<ErrorReport> error = error_of(box.reset());
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->code, ErrorCode::unexpected_frame);
        box.send(FrameKind::stdin_data, encode(StdinData{"on\n"}));
        box.send(FrameKind::stdin_end, "");
        Seen seen;
        while (!seen.steps.size() || !seen.steps[0].end) ASSERT_TRUE(box.take(seen));
        EXPECT_EQ(seen.steps[0].out, "got on\n");
        EXPECT_TRUE(is_ready(box.reset()));
    }
    {
        SCOPED_TRACE("a second job before the reset");
        Box box(60'000, nullptr, 2);
        box.run_one(job_of({step("true")}));
        box.send(FrameKind::job, encode(job_of({step("echo no")})));
        const std::optional<ErrorReport> error = error_of(box.next());
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->code, ErrorCode::unexpected_frame);
        EXPECT_TRUE(is_ready(box.reset()));
    }
    {
        SCOPED_TRACE("its runs used");
        Box box(60'000, nullptr, 2);
        for (int run = 0; run < 2; ++run) {
            if (run > 0) {
                ASSERT_TRUE(is_ready(box.reset()));
            }
            const Seen seen = box.run_one(job_of({step("echo " + std::to_string(run))}));
            EXPECT_EQ(output_of(seen), std::to_string(run) + "\n");
        }
        // As a box of one run: it exits once the last job is reported.
        const Seen rest = box.finish();
        EXPECT_TRUE(rest.errors.empty());
        EXPECT_EQ(rest.exit_status, 0);
    }
}

// A reset that cannot make the box as new says so and exits, so the box is not given again:
// here a file the step user may not remove (root's, in the sticky /tmp).
TEST(BoxReset, AResetThatCannotClearTheBoxEndsIt) {
    Box box(60'000, nullptr, 2);
    box.run_one(job_of({step("true")}));
    const std::string stuck = box.folder("tmp") + "/root-owned";
    zembo_test::write_file(stuck, "x");
    ASSERT_EQ(::chmod(box.folder("tmp").c_str(), 01777), 0);
    const Seen seen = [&] {
        box.send(FrameKind::reset, "");
        return box.finish();
    }();
    ASSERT_EQ(seen.errors.size(), 1u);
    EXPECT_EQ(seen.errors[0].code, ErrorCode::reset_failed);
    EXPECT_NE(seen.errors[0].subject.find("root-owned"), std::string::npos)
        << seen.errors[0].subject;
    EXPECT_EQ(seen.exit_status, 0);
}

// A run's measures are its own: a run after one that took much memory and CPU reports its
// own small peak and time.
TEST(BoxReset, EachRunMeasuresOnlyItself) {
    Box box(60'000, nullptr, 2);
    const Seen big = box.run_one(job_of(
        {step("python3 -c 'b = b\"x\" * (200 << 20); sum(range(20_000_000))'", "", 30'000)}));
    ASSERT_TRUE(big.end(0).job_over);
    ASSERT_TRUE(is_ready(box.reset()));
    const Seen small = box.run_one(job_of({step("true")}));
    EXPECT_GT(big.end(0).peak_memory_bytes, 200u << 20);
    EXPECT_LT(small.end(0).peak_memory_bytes, 50u << 20);
    EXPECT_LT(small.end(0).cpu_us * 10, big.end(0).cpu_us);
    EXPECT_LT(small.end(0).wall_us * 10, big.end(0).wall_us);
}

// A box of many jobs whose queues a reset cannot list (gVisor's has no /dev/mqueue) lets no
// step make one; every other box leaves them as the kernel has them.
TEST(BoxAgent, MessageQueuesAreClosedWhereAResetCouldNotListThem) {
    struct Case {
        const char* name;
        std::uint32_t runs;
        bool queues_listed;
        const char* said;
    };
    const std::vector<Case> cases = {
        {"one job, queues listed", 1, true, "made\n"},
        {"one job, queues not listed", 1, false, "made\n"},
        {"many jobs, queues listed", 2, true, "made\n"},
        {"many jobs, queues not listed", 2, false, "refused 38\n"},
    };
    // A queue of a name of its own, removed again at once (on the host the queues are the
    // host's).
    const std::string script =
        "python3 -c 'import ctypes, os\n"
        "rt = ctypes.CDLL(\"librt.so.1\", use_errno=True)\n"
        "name = b\"/zembo-agent-test-%d\" % os.getpid()\n"
        "fd = rt.mq_open(name, os.O_CREAT | os.O_RDWR, 0o600, None)\n"
        "print(\"made\" if fd >= 0 else \"refused %d\" % ctypes.get_errno())\n"
        "fd >= 0 and rt.mq_unlink(name)'";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Box box(60'000, nullptr, c.runs, c.queues_listed);
        const Seen seen = box.run_one(job_of({step(script)}));
        ASSERT_EQ(seen.steps.size(), 1u);
        EXPECT_EQ(seen.steps[0].out, c.said) << seen.steps[0].err;
    }
}

}  // namespace
}  // namespace zembo_box
