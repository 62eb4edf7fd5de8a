// Every container the service starts ends by its limit, whatever happens to
// the service: a stop lets the runs in progress finish and removes the rest, a
// killed service's containers end on their own, and a restarted one removes
// what an earlier instance on its address left. The limit counts from the
// script's start, warm or cold, and answers that need no container never wait
// behind runs.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "reliability_support.hpp"
#include "service_process.hpp"

namespace zembo_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Env = std::map<std::string, std::string>;

class Service {
public:
    explicit Service(std::map<std::string, std::string> env, int port = 0) {
        prepare_workdir(dir_.path());
        // `loop` ends by its limit; `long` would outlive any test.
        write_file(dir_.path() / "lang" / "loop.json",
                   R"({"image":"zembo/bash","file":"m.sh","cmd":"bash m.sh","timeout":3,)"
                   R"("memory":"64m","cpuset":""})");
        write_file(dir_.path() / "lang" / "long.json",
                   R"({"image":"zembo/bash","file":"m.sh","cmd":"bash m.sh","timeout":60,)"
                   R"("memory":"64m","cpuset":""})");
        write_file(dir_.path() / "lang" / "near.json",
                   R"({"image":"zembo/bash","file":"m.sh","cmd":"bash m.sh","timeout":2,)"
                   R"("memory":"64m","cpuset":""})");
        write_file(dir_.path() / "lang" / "broken.json", R"({"image":)");
        write_file(dir_.path() / "lang" / "named.json",
                   R"({"image":"zembo/bash","file":"regex::class (\\w+)::sh",)"
                   R"("cmd":"bash $cap1.sh","timeout":60,"memory":"64m","cpuset":""})");
        port_ = port != 0 ? port : free_port();
        env["PORT"] = std::to_string(port_);
        process_ = std::make_unique<ServiceProcess>(dir_.path(), std::move(env));
        process_->wait_ready(port_);
    }
    HttpResponse post(const std::string& body) { return round_trip(port_, post_run(body)); }
    int port() const { return port_; }
    ServiceProcess& process() { return *process_; }

private:
    TempDir dir_;
    int port_ = 0;
    std::unique_ptr<ServiceProcess> process_;
};

std::string label_of(int port) { return "zembo-code.instance=127.0.0.1:" + std::to_string(port); }

// Containers (running or not) that carry the label of the instance on `port`.
std::string labelled(int port, const std::string& status = "") {
    return shell_output("docker ps --all --quiet --filter label=" + label_of(port) +
                        (status.empty() ? "" : " --filter status=" + status) + " 2>/dev/null");
}

bool none_labelled(int port, std::chrono::seconds limit, const std::string& status = "") {
    return wait_until([&] { return labelled(port, status).empty(); }, limit, 250ms);
}

// Waits (bounded) until the service has taken a stop signal: it says so as it stops
// taking runs.
bool stopping(ServiceProcess& process) {
    return wait_until(
        [&] {
            return process.out().find("stopping: runs in progress may finish\n") !=
                   std::string::npos;
        },
        60s);
}

// Posts `body` on a connection of its own and waits until its container runs.
std::unique_ptr<RawClient> start_run(Service& service, const std::string& body,
                                     std::size_t running_after) {
    auto client = std::make_unique<RawClient>(service.port());
    EXPECT_TRUE(client->send(post_run(body)));
    EXPECT_TRUE(wait_until(
        [&] {
            const std::string ids = labelled(service.port(), "running");
            return static_cast<std::size_t>(std::count(ids.begin(), ids.end(), '\n')) >=
                   running_after;
        },
        60s, 100ms));
    return client;
}

TEST(Stopping, RunsInProgressFinishThenNothingIsLeft) {
    Service service(Env{{"RUNS_IN_FLIGHT", "4"}, {"RUN_WARM_PER_SHAPE", "1"}});
    auto looping = start_run(service, run_body("loop", "echo start; while :; do :; done"), 1);
    auto sleeping = start_run(service, run_body("long", "sleep 2; echo done"), 2);
    ASSERT_EQ(::kill(service.process().pid(), SIGTERM), 0);
    ASSERT_TRUE(stopping(service.process())) << service.process().out();
    // No run starts once the service is stopping; other requests are still answered.
    const HttpResponse refused = service.post(run_body("long", "echo late"));
    EXPECT_NE(refused.status_line.find("503"), std::string::npos) << refused.raw;
    EXPECT_TRUE(probe(service.port()));

    auto looped = looping->read_response(30s);
    auto slept = sleeping->read_response(30s);
    ASSERT_TRUE(looped && slept);
    EXPECT_EQ(looped->body, kTimedOutEnvelope);
    EXPECT_EQ(slept->body, success_envelope("done\n"));
    const Exit exit = service.process().wait_exit();
    EXPECT_EQ(exit.status, 0) << exit.err;
    EXPECT_TRUE(none_labelled(service.port(), 60s)) << labelled(service.port());
}

TEST(Stopping, ASecondSignalRemovesWhatIsLeftAtOnce) {
    Service service(Env{{"RUN_WARM_PER_SHAPE", "0"}});
    auto sleeping = start_run(service, run_body("long", "sleep 1000"), 1);
    ASSERT_EQ(::kill(service.process().pid(), SIGTERM), 0);
    ASSERT_TRUE(stopping(service.process())) << service.process().out();
    const auto signalled = Clock::now();
    ASSERT_EQ(::kill(service.process().pid(), SIGINT), 0);
    const Exit exit = service.process().wait_exit();
    EXPECT_EQ(exit.status, 0) << exit.err;
    // Without the second signal the service would wait for the run's 60 s limit: any
    // bound well short of it tells the two apart, a loaded engine's removal included.
    EXPECT_LT(Clock::now() - signalled, 40s);
    EXPECT_TRUE(none_labelled(service.port(), 60s)) << labelled(service.port());
}

// Killed, the service can remove nothing: each box ends itself by its limit.
// The next instance on the address removes whatever is left, and nothing else.
TEST(Stopping, AKilledServicesContainersEndByTheirLimitAndTheNextInstanceSweeps) {
    int port = 0;
    {
        Service service(Env{{"RUNS_IN_FLIGHT", "2"}, {"RUN_WARM_PER_SHAPE", "0"}});
        port = service.port();
        auto looping = start_run(service, run_body("loop", "while :; do :; done"), 1);
        auto sleeping = start_run(service, run_body("loop", "sleep 1000"), 2);
        ASSERT_EQ(::kill(service.process().pid(), SIGKILL), 0);
        service.process().wait_exit();
        // 3 s limits: gone a few seconds later, with no service left to remove them
        // (the bound only fails boxes that never end).
        EXPECT_TRUE(none_labelled(port, 60s, "running")) << labelled(port, "running");
    }
    // A container left behind (as after a power cut) and one of another instance.
    const std::string left = shell_output("docker run -d --label " + label_of(port) +
                                          " zembo/bash sleep 600 2>/dev/null");
    const std::string other = shell_output("docker run -d --label " + label_of(port + 1) +
                                           " zembo/bash sleep 600 2>/dev/null");
    ASSERT_FALSE(left.empty());
    ASSERT_FALSE(other.empty());
    Service next(Env{{"RUN_WARM_PER_SHAPE", "0"}}, port);
    EXPECT_EQ(labelled(port), "");
    EXPECT_EQ(labelled(port + 1).substr(0, 12), other.substr(0, 12));
    shell_status("docker rm -f " + other.substr(0, 12) + " >/dev/null 2>&1");
}

// The limit counts from the script's start: a run that needs most of a 2 s
// limit succeeds whether its container was waiting or is created for it (a
// container's creation takes 0.5-1 s, 1-2 s under gVisor). gVisor starts the
// script's processes more slowly, so there the run sleeps a little less.
TEST(Limits, WarmAndColdRunsEndAlikeNearTheLimit) {
    const char* runtime = std::getenv("RUN_RUNTIME");
    const bool gvisor = runtime != nullptr && std::string_view(runtime) == "runsc";
    const std::string near = gvisor ? "sleep 1.2; echo done" : "sleep 1.7; echo done";
    const std::map<std::string, std::string> cold = {{"RUN_WARM_PER_SHAPE", "0"}};
    const std::map<std::string, std::string> warm = {{"RUN_WARM_PER_SHAPE", "1"}};
    for (const auto& [what, env] : {std::pair{"cold", cold}, std::pair{"warm", warm}}) {
        SCOPED_TRACE(what);
        Service service(env);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(service.post(run_body("near", near)).body, success_envelope("done\n"));
            EXPECT_EQ(service.post(run_body("near", "sleep 2.6; echo done")).body,
                      kTimedOutEnvelope);
        }
    }
}

// The run in flight goes on until the test lets it end: an answer that waited
// behind it would never come.
TEST(RunLine, AnswersThatNeedNoContainerDoNotWaitBehindRuns) {
    Service service(Env{{"RUNS_IN_FLIGHT", "1"}, {"RUN_WARM_PER_SHAPE", "0"}});
    auto first = start_run(service, run_body("long", held_until_released("echo a")), 1);
    const std::string held = labelled(service.port(), "running");
    RawClient second(service.port());
    ASSERT_TRUE(second.send(post_run(run_body("long", "sleep 4; echo b"))));
    struct Case {
        std::string name;
        std::string body;
        std::string in_body;
    };
    const Case cases[] = {
        {"an unknown language", run_body("cobol-9", "x"), "暂时不支持该语言:cobol-9"},
        {"code too long", run_body("long", std::string(409601, 'x')), "提交的代码太长"},
        {"input too long", run_body("long", "x", std::string(20481, 'x')), "输入的太长"},
        {"a bad template", run_body("broken", "x"), R"("code":1)"},
        {"no match for the file's rule", run_body("named", "echo hi"), R"("code":1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpResponse answer = round_trip(service.port(), post_run(c.body), 30s);
        EXPECT_NE(answer.body.find(c.in_body), std::string::npos) << answer.body;
    }
    EXPECT_FALSE(first->readable()) << "the held run ended";
    ASSERT_TRUE(release_box(held.substr(0, held.find('\n'))));
    auto a = first->read_response(60s);
    auto b = second.read_response(60s);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->body, success_envelope("a\n"));
    EXPECT_EQ(b->body, success_envelope("b\n"));
}

}  // namespace
}  // namespace zembo_test
