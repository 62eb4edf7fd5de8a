// Warm starts and the line of runs, seen from outside the service: answers are
// the same warm or cold, a changed template takes effect at once, a full line
// answers 503, a run whose client reset its connection starts nothing, and
// the waiting containers go with the service.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include "reliability_support.hpp"
#include "service_process.hpp"

namespace zembo_test {
namespace {

using namespace std::chrono_literals;

// The running containers among those `docker` started: with "--rm", those
// that wait for a run or are running one.
std::set<std::string> running_containers(const DockerRecorder& docker) {
    const std::string listed = shell_output("docker ps --format '{{.Names}}' 2>/dev/null");
    std::set<std::string> running;
    for (const std::string& name : docker.started()) {
        if (listed.find(name + "\n") != std::string::npos) running.insert(name);
    }
    return running;
}

// Waits until at least `count` containers that are not in `before` run
// (while no run is going on: they wait for one) and returns their names.
std::vector<std::string> wait_for_waiting(const DockerRecorder& docker, std::size_t count,
                                          const std::set<std::string>& before = {}) {
    std::vector<std::string> fresh;
    EXPECT_TRUE(wait_until(
        [&] {
            fresh.clear();
            for (const std::string& name : running_containers(docker)) {
                if (before.count(name) == 0) fresh.push_back(name);
            }
            return fresh.size() >= count;
        },
        60s, 250ms))
        << "only " << fresh.size() << " containers wait";
    return fresh;
}

class Service {
public:
    explicit Service(std::map<std::string, std::string> env) {
        prepare_workdir(dir_.path());
        // Time limits that a loaded machine's container starts can't reach.
        write_file(dir_.path() / "lang" / "sh.json",
                   R"({"image":"zembo/bash","file":"m.sh","cmd":"bash m.sh","timeout":60,)"
                   R"("memory":"64m","cpuset":""})");
        write_file(dir_.path() / "lang" / "py.json",
                   R"({"image":"zembo/python","file":"m.py","cmd":"python3 m.py","timeout":60,)"
                   R"("memory":"64m","cpuset":""})");
        write_file(dir_.path() / "lang" / "short.json",
                   R"({"image":"zembo/bash","file":"m.sh","cmd":"bash m.sh","timeout":2,)"
                   R"("memory":"64m","cpuset":""})");
        port_ = free_port();
        env["PORT"] = std::to_string(port_);
        env["PATH"] = docker_.path_env();
        process_ = std::make_unique<ServiceProcess>(dir_.path(), std::move(env));
        process_->wait_ready(port_);
    }
    HttpResponse post(const std::string& body) { return round_trip(port_, post_run(body)); }
    int port() const { return port_; }
    const DockerRecorder& docker() const { return docker_; }
    ServiceProcess& process() { return *process_; }
    const std::filesystem::path& dir() const { return dir_.path(); }

private:
    TempDir dir_;
    DockerRecorder docker_;
    int port_ = 0;
    std::unique_ptr<ServiceProcess> process_;
};

const std::map<std::string, std::string> kCold = {{"RUN_WARM_PER_SHAPE", "0"}};
const std::map<std::string, std::string> kWarm = {{"RUN_WARM_PER_SHAPE", "1"},
                                                  {"RUN_WARM_TOTAL", "2"}};

TEST(WarmStart, AnswersAreTheSameWarmOrCold) {
    Service cold(kCold);
    Service warm(kWarm);
    const std::vector<std::pair<std::string, std::string>> requests = {
        {"both streams and the input",
         run_body("sh", "echo out; echo err >&2; read line; echo \"got:$line\"", "zembo\n")},
        {"python", run_body("py", "import sys\nprint(input()[::-1])\nsys.exit(3)", "olleh")},
        {"the time limit", run_body("short", "echo started; sleep 30")},
    };
    for (const auto& [what, body] : requests) {
        SCOPED_TRACE(what);
        // The first run of a shape starts cold and makes the pool keep one ready.
        const std::string expected = cold.post(body).body;
        const auto before = running_containers(warm.docker());
        EXPECT_EQ(warm.post(body).body, expected);
        const auto waiting = wait_for_waiting(warm.docker(), 1, before);
        EXPECT_EQ(warm.post(body).body, expected);
        // The run took the waiting container, which went with it.
        EXPECT_TRUE(containers_gone(waiting, 30s));
    }
}

TEST(WarmStart, AChangedTemplateIsHonouredAtTheNextRequest) {
    Service service(kWarm);
    const auto write_template = [&](const std::string& memory) {
        write_file(service.dir() / "lang" / "mem.json",
                   R"({"image":"zembo/bash","file":"m.sh","cmd":"bash m.sh","timeout":60,)"
                   R"("memory":")" +
                       memory + R"(","cpuset":""})");
    };
    const std::string body = run_body("mem", "cat /sys/fs/cgroup/memory/memory.limit_in_bytes");
    write_template("64m");
    EXPECT_EQ(service.post(body).body, success_envelope("67108864\n"));
    wait_for_waiting(service.docker(), 1);
    write_template("96m");
    EXPECT_EQ(service.post(body).body, success_envelope("100663296\n"));
}

TEST(RunLine, PastTheWaitingLimitA503ComesAtOnce) {
    Service service(
        {{"RUN_WARM_PER_SHAPE", "0"}, {"RUNS_IN_FLIGHT", "1"}, {"RUNS_WAITING_LIMIT", "1"}});
    RawClient running(service.port());
    ASSERT_TRUE(running.send(post_run(run_body("sh", "sleep 3; echo a"))));
    ASSERT_TRUE(wait_until([&] { return service.docker().started().size() == 1; }, 30s));
    RawClient waiting(service.port());
    ASSERT_TRUE(waiting.send(post_run(run_body("sh", "echo b"))));
    std::this_thread::sleep_for(500ms);

    const HttpResponse refused = service.post(run_body("sh", "echo c"));
    EXPECT_EQ(refused.status_line, "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(refused.header("retry-after"), "5");
    EXPECT_EQ(refused.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(refused.body, "Too many runs are waiting to start; try again in a few seconds\n");
    // The refusal came while the first run was still going on.
    EXPECT_FALSE(running.readable());

    auto a = running.read_response(60s);
    auto b = waiting.read_response(60s);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->body, success_envelope("a\n"));
    EXPECT_EQ(b->body, success_envelope("b\n"));
    // The line is free again.
    EXPECT_EQ(service.post(run_body("sh", "echo d")).body, success_envelope("d\n"));
}

TEST(RunLine, AWaitingRunWhoseClientResetStartsNoContainer) {
    Service service({{"RUN_WARM_PER_SHAPE", "0"}, {"RUNS_IN_FLIGHT", "1"}});
    RawClient running(service.port());
    ASSERT_TRUE(running.send(post_run(run_body("sh", "sleep 2; echo a"))));
    ASSERT_TRUE(wait_until([&] { return service.docker().started().size() == 1; }, 30s));

    // Waits behind the first run, then resets its connection.
    RawClient reset(service.port());
    ASSERT_TRUE(reset.send(post_run(run_body("sh", "echo b"))));
    std::this_thread::sleep_for(300ms);
    const linger abort_on_close{1, 0};
    ASSERT_EQ(
        ::setsockopt(reset.fd(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close), 0);
    reset.close();
    // Waits behind it and only half-closes: it still gets its answer.
    RawClient half(service.port());
    ASSERT_TRUE(half.send(post_run(run_body("sh", "echo c"))));
    half.shutdown_write();

    auto a = running.read_response(60s);
    auto c = half.read_response(60s);
    ASSERT_TRUE(a && c);
    EXPECT_EQ(a->body, success_envelope("a\n"));
    EXPECT_EQ(c->body, success_envelope("c\n"));
    EXPECT_EQ(service.docker().started().size(), 2u) << "the reset run started a container";
}

TEST(WarmStart, WaitingContainersGoWithTheService) {
    for (int signal : {SIGTERM, SIGINT, SIGKILL}) {
        SCOPED_TRACE(strsignal(signal));
        Service service(std::map<std::string, std::string>{{"RUN_WARM_PER_SHAPE", "2"}});
        EXPECT_EQ(service.post(run_body("sh", "echo hi")).body, success_envelope("hi\n"));
        const auto waiting = wait_for_waiting(service.docker(), 2);
        ASSERT_EQ(::kill(service.process().pid(), signal), 0);
        const Exit exit = service.process().wait_exit();
        if (signal != SIGKILL) {
            EXPECT_EQ(exit.status, 0) << exit.err;
        }
        // A killed service can't remove anything: the clients see their input
        // close, bash ends, and "--rm" removes the containers.
        EXPECT_TRUE(containers_gone(waiting, 30s));
    }
}

}  // namespace
}  // namespace zembo_test
