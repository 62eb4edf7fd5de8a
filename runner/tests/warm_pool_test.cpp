// Warm starts against the real engine: a run that takes a waiting container answers as a
// cold one would, keeps its time limit, and never gets a container that died while it
// waited.
#include "exec/warm_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "engine.hpp"
#include "exec/exec.hpp"
#include "exec/settings.hpp"
#include "support/shell.hpp"

namespace zembo_compiler {
namespace {

using namespace std::chrono_literals;
using testing::container_gone;
using testing::kImage;
using zembo_test::shell_output;

// Prints on both streams and echoes a line of its input: all that a run carries back.
constexpr const char* kScript = "echo out; echo err >&2; read line; echo \"got:$line\"";

// A run of `script` in a box of the test image with 64 MiB.
RunResult run_script(std::string script, std::string input = "", std::int32_t timeout = 20,
                     std::string cpuset = "") {
    return exec(ScriptRun{.image = kImage,
                          .script = std::move(script),
                          .input = std::move(input),
                          .timeout = timeout,
                          .memory = "64m",
                          .cpuset = std::move(cpuset)});
}

std::string text_of(const RunResult& result) {
    if (const auto* error = std::get_if<RunError>(&result)) {
        return error->kind == RunFailure::time_limit ? "time limit" : "error " + error->detail;
    }
    return debug_string(std::get<Completed>(result).output);
}

// Polls `condition` until it holds, for at most two minutes: far past what a loaded
// machine's engine needs, so that only a state that never comes fails the test.
bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(200ms);
    }
    return true;
}

// Waits (bounded) until `count` containers wait, all of them running in the engine.
std::vector<std::string> wait_for_waiting(std::size_t count) {
    std::vector<std::string> names;
    const bool filled = eventually([&] {
        names = waiting_container_names();
        return names.size() >= count &&
               std::all_of(names.begin(), names.end(), [](const std::string& name) {
                   return shell_output("docker ps -q --filter name=^/" + name + "$").size() > 0;
               });
    });
    if (!filled) ADD_FAILURE() << "the pool did not fill";
    return names;
}

// Waits (bounded) until the keeper has begun and finished a whole look since the call:
// whatever the pool would start or drop for the state at the call, it has by then.
void wait_for_a_whole_look() {
    const std::uint64_t from = warm_pool_looks();
    EXPECT_TRUE(eventually([&] { return warm_pool_looks() >= from + 2; })) << "the keeper stopped";
}

bool is_waiting(const std::string& name) {
    const auto names = waiting_container_names();
    return std::count(names.begin(), names.end(), name) != 0;
}

class WarmPool : public ::testing::Test {
protected:
    void SetUp() override {
        testing::require_engine();
        set_exec_settings(ExecSettings{});
    }
    void TearDown() override { stop_warm_pool(); }

    static void start(std::size_t per_shape, std::size_t total) {
        start_warm_pool(WarmSettings{per_shape, total, std::chrono::seconds(300)});
    }
};

TEST_F(WarmPool, WarmAndColdRunsGiveTheSameAnswer) {
    struct Case {
        const char* what;
        std::string cpuset;
        std::string script;
        bool fills;  // the engine takes the shape: a container waits for the next run
    };
    const Case cases[] = {
        {"both streams and the input", "", kScript, true},
        // The engine refuses the shape: the warm start fails, runs start cold and carry
        // the engine's message.
        {"a CPU set the machine lacks", "4095", "echo never", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        stop_warm_pool();
        const std::string cold = text_of(run_script(c.script, "zembo\n", 20, c.cpuset));

        start(1, 1);
        // The first run of a shape starts cold and asks the pool for more of its kind.
        EXPECT_EQ(text_of(run_script(c.script, "zembo\n", 20, c.cpuset)), cold);
        if (c.fills) {
            wait_for_waiting(1);
        } else {
            // The pool has tried the shape, and dropped the container the engine refused.
            wait_for_a_whole_look();
            EXPECT_TRUE(eventually([] { return waiting_container_names().empty(); }));
        }
        EXPECT_EQ(text_of(run_script(c.script, "zembo\n", 20, c.cpuset)), cold);
        EXPECT_EQ(text_of(run_script(c.script, "zembo\n", 20, c.cpuset)), cold);
    }
}

TEST_F(WarmPool, ARunTakesAWaitingContainerAndThePoolRefills) {
    start(2, 2);
    (void)run_script("true");
    const auto before = wait_for_waiting(2);
    const RunResult result = run_script(kScript, "zembo\n");
    EXPECT_EQ(text_of(result), debug_string(Output{"out\ngot:zembo\n", "err\n"}));
    // The oldest waiting container served the run and went with it.
    EXPECT_TRUE(container_gone(before[0]));
    const auto after = wait_for_waiting(2);
    EXPECT_EQ(std::count(after.begin(), after.end(), before[0]), 0);
    EXPECT_EQ(std::count(after.begin(), after.end(), before[1]), 1);
}

TEST_F(WarmPool, NothingStartsAheadWhileEveryProcessorHasARun) {
    start(1, 1);  // as on one processor
    (void)run_script("true");
    wait_for_waiting(1);
    {
        const RunInProgress busy;  // a long run holds the processor
        EXPECT_EQ(text_of(run_script(kScript, "zembo\n")),
                  debug_string(Output{"out\ngot:zembo\n", "err\n"}));
        wait_for_a_whole_look();
        EXPECT_TRUE(waiting_container_names().empty());
    }
    // The processor is free again: the pool refills.
    wait_for_waiting(1);
}

TEST_F(WarmPool, ATakenContainerIsReplacedOnlyWhenItsRunEnds) {
    // Processors to spare: only the run's own replacement is held back.
    start_warm_pool(WarmSettings{2, 2, std::chrono::seconds(300), 4});
    (void)run_script("true");
    const auto before = wait_for_waiting(2);
    std::string answer;
    std::atomic<bool> answered{false};
    // The run goes on until the test lets it end (a file in its box, put there once the
    // script has started: before, the box would take it for one left by someone else).
    std::thread run([&] {
        answer =
            text_of(run_script(": >/tmp/started; until [ -e /tmp/go ]; do sleep 0.1; done; "
                               "echo done",
                               "", 120));
        answered = true;
    });
    // The run took the oldest waiting container; a whole look of the keeper later, while
    // the run is still in progress, nothing has replaced it.
    EXPECT_TRUE(eventually([&] { return !is_waiting(before[0]); }));
    wait_for_a_whole_look();
    EXPECT_EQ(waiting_container_names().size(), 1u);
    EXPECT_FALSE(answered.load());
    EXPECT_TRUE(eventually([&] {
        return shell_output("docker exec " + before[0] +
                            " sh -c 'test -e /tmp/started && touch /tmp/go' 2>&1 && echo let go") ==
               "let go\n";
    }));
    run.join();
    EXPECT_EQ(answer, debug_string(Output{"done\n", ""}));
    wait_for_waiting(2);
}

TEST_F(WarmPool, TimeLimitEndsAWarmRunAndRemovesItsContainer) {
    start(1, 1);
    (void)run_script("true");
    const std::string name = wait_for_waiting(1).at(0);
    EXPECT_EQ(text_of(run_script("echo started; sleep 30", "", 1)), "time limit");
    EXPECT_TRUE(container_gone(name));
}

// A box of three runs serves three runs one after another, each from a box as new, goes
// back to the pool between them, and is removed after the third.
TEST_F(WarmPool, ABoxOfManyRunsServesThemAndIsThenRemoved) {
    ExecSettings settings;
    settings.box_runs = 3;
    set_exec_settings(settings);
    start(1, 1);
    const std::string look = "hostname; ls -A /box /tmp /dev/shm; echo left > /tmp/left";
    const std::string first = text_of(run_script(look));
    ASSERT_NE(first.find("/tmp:"), std::string::npos) << first;
    const std::string name = wait_for_waiting(1).at(0);
    for (int run = 2; run <= 3; ++run) {
        SCOPED_TRACE(run);
        // The same box, and nothing of the run before in it.
        EXPECT_TRUE(eventually([&] { return is_waiting(name); }));
        EXPECT_EQ(text_of(run_script(look)), first);
    }
    EXPECT_TRUE(container_gone(name));
    // The pool starts another box in its place, which serves the next run.
    const std::string next = wait_for_waiting(1).at(0);
    EXPECT_NE(next, name);
    EXPECT_EQ(text_of(run_script("echo fine")), debug_string(Output{"fine\n", ""}));
    EXPECT_TRUE(eventually([&] { return is_waiting(next); }));
}

TEST_F(WarmPool, AContainerKilledFromOutsideIsNotHandedToARun) {
    start(1, 1);
    (void)run_script("true");
    const std::string name = wait_for_waiting(1).at(0);
    shell_output("docker rm -f " + name + " 2>&1");
    // Once its client has seen the container go (its pipes hang up), the pool drops it.
    EXPECT_TRUE(eventually([&] { return !is_waiting(name); }));
    const RunResult result = run_script(kScript, "zembo\n");
    EXPECT_EQ(text_of(result), debug_string(Output{"out\ngot:zembo\n", "err\n"}));
}

TEST_F(WarmPool, ShapesAreKeptApartAndTheTotalHolds) {
    start(2, 3);
    (void)run_script("true");
    (void)exec(ScriptRun{.image = kImage, .script = "true", .timeout = 20, .memory = "96m"});
    wait_for_waiting(3);
    // A whole look after the pool filled, it still holds no more than the total.
    wait_for_a_whole_look();
    const auto names = waiting_container_names();
    EXPECT_EQ(names.size(), 3u);
    // Each container's memory limit is the one of the shape it waits for.
    std::multiset<std::string> limits;
    for (const std::string& name : names) {
        limits.insert(shell_output("docker inspect -f '{{.HostConfig.Memory}}' " + name));
    }
    EXPECT_EQ(limits.count("67108864\n") + limits.count("100663296\n"), 3u);
    EXPECT_GE(limits.count("100663296\n"), 1u);  // the latest shape is filled first
    // A run of the 96m shape sees its own limit.
    const RunResult result =
        exec(ScriptRun{.image = kImage,
                       .script = "cat /sys/fs/cgroup/memory/memory.limit_in_bytes",
                       .timeout = 20,
                       .memory = "96m"});
    EXPECT_EQ(text_of(result), debug_string(Output{"100663296\n", ""}));
}

TEST_F(WarmPool, StoppingThePoolRemovesTheWaitingContainers) {
    start(2, 2);
    (void)run_script("true");
    const auto names = wait_for_waiting(2);
    stop_warm_pool();
    for (const std::string& name : names) EXPECT_TRUE(container_gone(name)) << name;
    EXPECT_TRUE(waiting_container_names().empty());
}

TEST(WarmSettingsFromEnv, DefaultsZeroAndRefusals) {
    ::unsetenv("RUN_WARM_PER_SHAPE");
    ::unsetenv("RUN_WARM_TOTAL");
    ::unsetenv("RUN_WARM_IDLE_SECONDS");
    const WarmSettings defaults = warm_settings_from_env();
    EXPECT_GT(defaults.per_shape, 0u);
    EXPECT_GE(defaults.total, defaults.per_shape);

    ::setenv("RUN_WARM_PER_SHAPE", "0", 1);
    ::setenv("RUN_WARM_TOTAL", "7", 1);
    ::setenv("RUN_WARM_IDLE_SECONDS", "60", 1);
    const WarmSettings set = warm_settings_from_env();
    EXPECT_EQ(set.per_shape, 0u);
    EXPECT_EQ(set.total, 7u);
    EXPECT_EQ(set.idle, std::chrono::seconds(60));

    ::setenv("RUN_WARM_IDLE_SECONDS", "0", 1);
    try {
        warm_settings_from_env();
        ADD_FAILURE() << "an idle time of 0 was taken";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "RUN_WARM_IDLE_SECONDS: expected a positive whole number of seconds, got `0`");
    }
    ::setenv("RUN_WARM_IDLE_SECONDS", "60", 1);
    ::setenv("RUN_WARM_TOTAL", "-1", 1);
    try {
        warm_settings_from_env();
        ADD_FAILURE() << "a negative total was taken";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(
            e.what(),
            "RUN_WARM_TOTAL: expected a non-negative whole number of containers, got `-1`");
    }
    ::unsetenv("RUN_WARM_PER_SHAPE");
    ::unsetenv("RUN_WARM_TOTAL");
    ::unsetenv("RUN_WARM_IDLE_SECONDS");
}

}  // namespace
}  // namespace zembo_compiler
