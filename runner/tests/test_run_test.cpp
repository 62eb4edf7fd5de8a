// A template's build once and its run once per input, in one container, against the real
// engine: every step's own streams, status, limit and measures.
#include "lang/test_run.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine.hpp"
#include "exec/settings.hpp"

namespace zembo_compiler {
namespace {

RunTpl bash_tpl(std::int32_t timeout = 5, const std::string& memory = "256m") {
    return RunTpl{.image = testing::kImage, .file = "main.sh", .prev_cmd = std::nullopt,
                  .cmd = "bash main.sh", .timeout = timeout, .memory = memory, .cpuset = "0"};
}

TestJob bash_job(const std::string& code, std::vector<std::string> inputs,
                 std::int32_t run_timeout = 5) {
    TestJob job;
    job.tpl = bash_tpl();
    job.steps.run = "bash main.sh";
    job.code = code;
    job.inputs = std::move(inputs);
    job.run_timeout = run_timeout;
    job.total_limit = 1 << 20;
    return job;
}

TestsDone done_of(const TestsResult& result) {
    if (const auto* error = std::get_if<RunError>(&result)) {
        ADD_FAILURE() << "run error: " << error->detail;
    } else if (const auto* taken = std::get_if<FileTaken>(&result)) {
        ADD_FAILURE() << "file taken: " << taken->name;
    }
    const auto* done = std::get_if<TestsDone>(&result);
    return done ? *done : TestsDone{};
}

// Under the engine's default runtime and under gVisor.
class TestRun : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        testing::require_engine();
        ExecSettings settings;
        settings.runtime = GetParam();
        set_exec_settings(settings);
    }
    void TearDown() override { set_exec_settings(ExecSettings{}); }
};

// Every input reaches its own run, byte for byte (no newline added, none taken), and each
// run's streams, status and signal are its own.
TEST_P(TestRun, EachInputGetsItsOwnRunAndReport) {
    const std::string code =
        "read -r what rest\n"
        "case $what in\n"
        "  echo) printf '%s' \"$rest\"; printf 'err:%s' \"$what\" >&2 ;;\n"
        "  exit) exit \"$rest\" ;;\n"
        "  kill) kill -\"$rest\" $$ ;;\n"
        "  cat) cat ;;\n"
        "esac";
    const TestsDone done = done_of(run_tests(bash_job(
        code, {"echo a b", "exit 3", "kill KILL", "cat\nline two\nno newline", "exit 0"})));
    EXPECT_FALSE(done.build.has_value());
    ASSERT_EQ(done.runs.size(), 5u);
    EXPECT_EQ(done.runs[0].output.stdout, "a b");
    EXPECT_EQ(done.runs[0].output.stderr, "err:echo");
    EXPECT_EQ(done.runs[0].exit_status, 0);
    EXPECT_EQ(done.runs[1].exit_status, 3);
    EXPECT_EQ(done.runs[1].output.stdout, "");
    EXPECT_EQ(done.runs[2].signal, 9);
    EXPECT_FALSE(done.runs[2].exit_status.has_value());
    EXPECT_EQ(done.runs[3].output.stdout, "line two\nno newline");
    EXPECT_EQ(done.runs[4].exit_status, 0);
    for (const StepResult& run : done.runs) {
        EXPECT_TRUE(run.reported);
        EXPECT_FALSE(run.timed_out);
        EXPECT_FALSE(run.truncated);
        EXPECT_TRUE(run.cpu_time.has_value());
        EXPECT_TRUE(run.peak_memory.has_value());
    }
}

// Each run has the whole limit on its own: one that loops is ended at its limit, its
// background processes with it, and the next runs as usual.
TEST_P(TestRun, ARunThatLoopsTimesOutAndTheNextRuns) {
    const std::string code =
        "read -r what\n"
        "if [ \"$what\" = loop ]; then sleep 100 & echo started; while :; do :; done; fi\n"
        "echo \"got $what\"; n=0; for p in /proc/[0-9]*; do read -r s < $p/stat; "
        "case $s in *'(sleep) Z'*) ;; *'(sleep)'*) n=$((n+1)) ;; esac; done; echo $n >&2";
    // The limit is the first run's end; the first must print before it and the second do
    // its work well within it even on a loaded machine under gVisor, where a second was seen
    // to be too little for the second, and 3 s for the first to print (beside the whole
    // parallel part and stress-ng).
    const TestsDone done = done_of(run_tests(bash_job(code, {"loop", "next"}, 6)));
    ASSERT_EQ(done.runs.size(), 2u);
    EXPECT_TRUE(done.runs[0].timed_out);
    EXPECT_EQ(done.runs[0].output.stdout, "started\n");
    EXPECT_FALSE(done.runs[0].exit_status.has_value());
    EXPECT_FALSE(done.runs[0].signal.has_value());
    EXPECT_GE(done.runs[0].wall_time.count(), 6000);
    // It spent its time on the processor (how much depends on the machine's load).
    EXPECT_GT(done.runs[0].cpu_time.value_or(std::chrono::milliseconds(0)).count(), 0);
    EXPECT_FALSE(done.runs[1].timed_out);
    EXPECT_EQ(done.runs[1].output.stdout, "got next\n");
    // No sleep of the first run is left running (an ended one may wait to be reaped).
    EXPECT_EQ(done.runs[1].output.stderr, "0\n");
}

// A compiled program is built once, sees the extra files beside the main one, and runs for
// every input; a build that fails runs nothing.
TEST_P(TestRun, BuildOnceThenRunEveryInput) {
    TestJob job;
    // The build has the template's limit: one a loaded machine's compiler can't reach
    // (this is about building once, not about time).
    job.tpl = RunTpl{.image = "zembo/gcc",
                     .file = "main.c",
                     .prev_cmd = std::nullopt,
                     .cmd = "gcc -O2 -o main main.c -lm && ./main",
                     .timeout = 60,
                     .memory = "256m",
                     .cpuset = "0"};
    job.steps.build = "gcc -O2 -o main main.c -lm && echo built";
    job.steps.run = "./main";
    job.code =
        "#include <stdio.h>\n#include \"add.h\"\n"
        "int main(void) { long a, b; if (scanf(\"%ld %ld\", &a, &b) != 2) return 4;"
        " printf(\"%ld\\n\", add(a, b)); return 0; }";
    job.files = {{"add.h", "static long add(long a, long b) { return a + b; }\n"}};
    for (int i = 0; i < 20; ++i) job.inputs.push_back(std::to_string(i) + " 1\n");
    job.inputs.push_back("x");
    job.run_timeout = 5;
    job.total_limit = 1 << 20;
    const TestsDone done = done_of(run_tests(job));
    ASSERT_TRUE(done.build.has_value());
    EXPECT_EQ(done.build->output.stdout, "built\n");
    EXPECT_EQ(done.build->exit_status, 0);
    ASSERT_EQ(done.runs.size(), 21u);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(done.runs[i].output.stdout, std::to_string(i + 1) + "\n");
    }
    EXPECT_EQ(done.runs[20].exit_status, 4);

    job.code = "int main(void) { return syntax error; }";
    const TestsDone failed = done_of(run_tests(job));
    ASSERT_TRUE(failed.build.has_value());
    EXPECT_NE(failed.build->exit_status, 0);
    EXPECT_NE(failed.build->output.stderr.find("error"), std::string::npos);
    EXPECT_TRUE(failed.runs.empty());
}

// The largest process's peak memory, per run: a run after a big one reports its own.
TEST_P(TestRun, PeakMemoryIsEachRunsOwn) {
    TestJob job;
    job.tpl = RunTpl{.image = "zembo/python",
                     .file = "main.py",
                     .prev_cmd = std::nullopt,
                     .cmd = "python3 main.py",
                     .timeout = 30,
                     .memory = "256m",
                     .cpuset = "0"};
    job.steps.run = "python3 main.py";
    job.code = "n = int(input())\nx = bytearray(n << 20)\nprint(len(x) >> 20)";
    job.inputs = {"100", "1"};
    // About memory, not time: a limit a loaded machine's interpreter can't reach.
    job.run_timeout = 30;
    job.total_limit = 1 << 20;
    const TestsDone done = done_of(run_tests(job));
    ASSERT_EQ(done.runs.size(), 2u);
    EXPECT_EQ(done.runs[0].output.stdout, "100\n");
    EXPECT_GE(*done.runs[0].peak_memory, 100ull << 20);
    EXPECT_LT(*done.runs[1].peak_memory, 50ull << 20);
}

// Streams are cut at the stream limit and at what is left of the total, and the cut run is
// ended; later runs keep only what the total leaves them.
TEST_P(TestRun, StreamsAreCutAtTheirLimits) {
    ExecSettings settings = exec_settings();
    settings.output_limit = 1000;
    set_exec_settings(settings);
    TestJob job = bash_job("read -r n; head -c \"$n\" /dev/zero | tr '\\0' x; yes err >&2", {"10", "5000", "10"});
    job.total_limit = 1500;
    const TestsDone done = done_of(run_tests(job));
    ASSERT_EQ(done.runs.size(), 3u);
    EXPECT_EQ(done.runs[0].output.stdout, std::string(10, 'x'));
    EXPECT_EQ(done.runs[0].output.stderr.size(), 1000u);
    EXPECT_TRUE(done.runs[0].truncated);
    EXPECT_FALSE(done.runs[0].exit_status.has_value());
    std::size_t kept = 0;
    for (const StepResult& run : done.runs) kept += run.output.stdout.size() + run.output.stderr.size();
    EXPECT_EQ(kept, 1500u);
    EXPECT_TRUE(done.runs[1].truncated);
    EXPECT_TRUE(done.runs[2].truncated);
}

// A program that tries to kill what runs the steps is refused: it and every later run are
// reported as usual.
TEST_P(TestRun, ARunThatTriesToEndWhatRunsTheStepsLeavesTheRestWhole) {
    const TestsDone done = done_of(run_tests(
        bash_job("read -r x; echo \"got $x\"; [ \"$x\" = kill ] && kill -9 $PPID; true",
                 {"a", "kill", "c"})));
    ASSERT_EQ(done.runs.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(done.runs[i].reported);
        EXPECT_EQ(done.runs[i].exit_status, 0);
    }
    EXPECT_EQ(done.runs[0].output.stdout, "got a\n");
    EXPECT_EQ(done.runs[1].output.stdout, "got kill\n");
    EXPECT_NE(done.runs[1].output.stderr.find("Operation not permitted"), std::string::npos)
        << done.runs[1].output.stderr;
    EXPECT_EQ(done.runs[2].output.stdout, "got c\n");
    EXPECT_EQ(done.runs[2].output.stderr, "");
}

// An extra file may not take the main file's name: nothing runs.
TEST_P(TestRun, AFileWithTheMainFilesNameIsRefused) {
    TestJob job = bash_job("echo main", {""});
    job.files = {{"main.sh", "echo other"}};
    const TestsResult result = run_tests(job);
    ASSERT_TRUE(std::holds_alternative<FileTaken>(result));
    EXPECT_EQ(std::get<FileTaken>(result).name, "main.sh");
}

INSTANTIATE_TEST_SUITE_P(Runtimes, TestRun, ::testing::Values("", "runsc"), [](const auto& param) {
    return std::string(param.param).empty() ? "runc" : "gvisor";
});

}  // namespace
}  // namespace zembo_compiler
