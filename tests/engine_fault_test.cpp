// The container engine stopped in the middle of a run and started again.
// Every request gets an envelope, the service keeps serving, and once the
// engine is back runs succeed again without a restart of the service. The
// engine is started again in TearDown whatever happened.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>

#include "reliability_support.hpp"
#include "service_process.hpp"

namespace zembo_test {
namespace {

using namespace std::chrono_literals;

bool engine_answers() { return shell_status("timeout 20 docker info >/dev/null 2>&1") == 0; }

// Starts the engine again when it doesn't answer (scripts/engine.sh starts
// dockerd detached and clears what a stopped one left behind).
void ensure_engine() {
    if (engine_answers()) return;
    std::string command =
        "bash '" + std::string(ZEMBO_SOURCE_DIR) + "/scripts/engine.sh' >/dev/null 2>&1";
    shell_status(command);
}

// Stops the engine the way an operator or a crash would: SIGTERM to dockerd.
// Returns once it no longer answers and its process is gone.
bool stop_engine() {
    std::string pid = shell_output("cat /var/run/docker.pid 2>/dev/null");
    pid = pid.substr(0, pid.find('\n'));
    if (pid.empty()) return false;
    if (shell_status("kill " + pid) != 0) return false;
    return wait_until(
        [&] { return !process_alive(static_cast<pid_t>(std::stol(pid))) && !engine_answers(); },
        90s, 250ms);
}

// An envelope that a run gives while the engine is away: the client's
// complaint in stderr, or the time limit.
::testing::AssertionResult engine_away_envelope(const std::string& body) {
    if (body == kTimedOutEnvelope) return ::testing::AssertionSuccess();
    if (body.starts_with(R"({"code":0,"msg":"success","data":{"stderr":")") &&
        body.find("Docker daemon") != std::string::npos) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "not an envelope of a missing engine: " << body;
}

class EngineOutage : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(engine_answers()) << "the engine must run before the test";
        prepare_workdir(dir_.path());
        port_ = free_port();
        service_ = std::make_unique<ServiceProcess>(
            dir_.path(),
            std::map<std::string, std::string>{{"PORT", std::to_string(port_)},
                                               {"PATH", docker_.path_env()},
                                               {"RUN_WARM_PER_SHAPE", warm_per_shape()}});
        service_->wait_ready(port_);
    }
    // Whatever happened, the engine runs again for everyone else.
    void TearDown() override {
        service_.reset();
        ensure_engine();
        EXPECT_TRUE(engine_answers()) << "the engine could not be started again";
    }

    HttpResponse post(const std::string& body) { return round_trip(port_, post_run(body)); }
    // Warm starts off: every container started here belongs to a run.
    virtual std::string warm_per_shape() const { return "0"; }

    TempDir dir_;
    DockerRecorder docker_;
    int port_ = 0;
    std::unique_ptr<ServiceProcess> service_;
};

TEST_F(EngineOutage, EngineStoppedDuringARunThenStartedAgain) {
    const pid_t pid = service_->pid();
    ASSERT_EQ(post(run_body("bash", "echo before")).body, success_envelope("before\n"));
    ASSERT_TRUE(containers_gone(docker_.started(), 30s));
    const std::size_t threads_before = settled_count(pid, "task");
    const std::size_t fds_before = settled_fd_count(pid);
    int sent = 1, answered = 1;

    for (int outage = 1; outage <= 2; ++outage) {
        SCOPED_TRACE("outage " + std::to_string(outage));
        // The first outage comes while a run is in its container.
        std::future<HttpResponse> in_flight;
        if (outage == 1) {
            std::size_t started = docker_.started().size();
            in_flight = std::async(std::launch::async, [&] {
                return post(run_body("bash", "echo started; sleep 30"));
            });
            ++sent;
            ASSERT_TRUE(wait_until(
                [&] {
                    auto names = docker_.started();
                    return names.size() > started &&
                           shell_output("docker inspect -f '{{.State.Running}}' " + names.back() +
                                        " 2>/dev/null") == "true\n";
                },
                60s));
        }
        const auto stopped_at = std::chrono::steady_clock::now();
        ASSERT_TRUE(stop_engine()) << "the engine did not stop";

        // While it is away: every run gets an envelope, everything else is served.
        for (const auto& [lang, code] : std::vector<std::pair<std::string, std::string>>{
                 {"bash", "echo 1"}, {"python", "print(1)"}}) {
            SCOPED_TRACE(lang + " while the engine is away");
            HttpResponse away = post(run_body(lang, code));
            ++sent;
            EXPECT_EQ(away.status_line, "HTTP/1.1 200 OK");
            EXPECT_TRUE(engine_away_envelope(away.body));
            std::printf("[reliability] %s while the engine is away: %s\n", lang.c_str(),
                        away.body.c_str());
            answered += away.status_line == "HTTP/1.1 200 OK";
            EXPECT_TRUE(probe(port_));
        }
        if (in_flight.valid()) {
            HttpResponse cut = in_flight.get();
            EXPECT_EQ(cut.status_line, "HTTP/1.1 200 OK")
                << "raw: " << cut.raw << "\nservice out:\n"
                << service_->out() << "\nservice err:\n"
                << service_->err();
            EXPECT_TRUE(engine_away_envelope(cut.body));
            std::printf("[reliability] the run cut by the outage: %s\n", cut.body.c_str());
            answered += cut.status_line == "HTTP/1.1 200 OK";
        }

        ensure_engine();
        ASSERT_TRUE(engine_answers()) << "the engine did not come back";
        std::printf("[reliability] outage %d: engine away for %lld s\n", outage,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                               std::chrono::steady_clock::now() - stopped_at)
                                               .count()));
        // Back: runs succeed again, with the same service process.
        HttpResponse back = post(run_body("python", "print(input()[::-1])", "kcab"));
        ++sent;
        EXPECT_EQ(back.body, success_envelope("back\n"));
        answered += back.status_line == "HTTP/1.1 200 OK";
        EXPECT_EQ(service_->pid(), pid);
        EXPECT_TRUE(process_alive(pid));
    }
    EXPECT_EQ(answered, sent);

    // Nothing is left behind: every run's container went (by itself or by
    // its timer), and the service holds no more threads or descriptors than
    // before.
    const auto started = docker_.started();
    EXPECT_TRUE(containers_gone(started, 60s));
    auto left = existing_containers();
    std::size_t leftover = 0;
    for (const std::string& name : started) {
        EXPECT_EQ(left.count(name), 0u) << "left: " << name;
        leftover += left.count(name);
    }
    const auto [fds_after, threads_after] = fds_and_threads_back_to(pid, fds_before, threads_before);
    EXPECT_LE(threads_after, threads_before);
    EXPECT_LE(fds_after, fds_before);
    std::printf(
        "[reliability] engine outages: %d requests sent, %d answered; containers %zu "
        "started, %zu left; threads %zu -> %zu, fds %zu -> %zu\n",
        sent, answered, started.size(), leftover, threads_before, threads_after, fds_before,
        fds_after);
}

// An engine started by the set-up that stops answering (here: stopped with
// SIGSTOP) is not left in the way of the next set-up: its goroutines are kept
// for whoever looks into it, it is stopped, a new one is started, and the
// service's runs go to the new one.
TEST_F(EngineOutage, ASilentEngineStartedByTheSetUpIsReplacedByTheNext) {
    std::string pid = shell_output("cat /var/run/docker.pid 2>/dev/null");
    pid = pid.substr(0, pid.find('\n'));
    ASSERT_FALSE(pid.empty());
    std::string ours = shell_output("cat /var/lib/zembo/engine.pid 2>/dev/null");
    ours = ours.substr(0, ours.find('\n'));
    ASSERT_EQ(ours, pid) << "the engine must be the one scripts/engine.sh started";
    std::string containerd = shell_output("cat /var/run/docker/containerd/containerd.pid");
    containerd = containerd.substr(0, containerd.find('\n'));
    ASSERT_FALSE(containerd.empty());
    ASSERT_EQ(shell_status("kill -STOP " + pid), 0);
    ASSERT_NE(shell_status("timeout 2 docker info >/dev/null 2>&1"), 0);

    const std::string said =
        shell_output("ZEMBO_ENGINE_WAIT=3 bash '" + std::string(ZEMBO_SOURCE_DIR) +
                     "/scripts/engine.sh' 2>&1; echo \"exit $?\"");
    EXPECT_NE(said.find("does not answer after 3s; restarting it"), std::string::npos) << said;
    EXPECT_NE(said.find("\nexit 0\n"), std::string::npos) << said;
    ASSERT_TRUE(engine_answers()) << said;
    EXPECT_FALSE(process_alive(static_cast<pid_t>(std::stol(pid))));
    std::string now = shell_output("cat /var/run/docker.pid 2>/dev/null");
    now = now.substr(0, now.find('\n'));
    EXPECT_NE(now, pid);
    // The new engine runs on one scheduler processor, where its network code's lock-order
    // deadlock cannot happen (scripts/engine.sh).
    EXPECT_EQ(shell_status("tr '\\0' '\\n' < /proc/" + now + "/environ | grep -qx GOMAXPROCS=1"),
              0);

    const std::string marker = "goroutines: ";
    const std::size_t at = said.find(marker);
    ASSERT_NE(at, std::string::npos) << said;
    const std::string stacks =
        said.substr(at + marker.size(), said.find(' ', at + marker.size()) - at - marker.size());
    EXPECT_EQ(shell_status("grep -q '^goroutine [0-9]' '" + stacks + "'"), 0) << stacks;
    shell_status("rm -f '" + stacks + "'");
    // Nothing else of the old engine's is left: its containerd's stacks are in the engine's
    // log, not also in the temporary folder.
    const std::string left = "/tmp/containerd." + containerd + ".stacks.log";
    EXPECT_FALSE(std::filesystem::exists(left)) << left;

    EXPECT_EQ(post(run_body("bash", "echo after")).body, success_envelope("after\n"));
}

// With containers waiting for runs when the engine goes: they die with it,
// and once it is back no run gets one of them.
class EngineOutageWarm : public EngineOutage {
protected:
    std::string warm_per_shape() const override { return "2"; }
};

TEST_F(EngineOutageWarm, NoRunGetsAContainerThatDiedWaiting) {
    // A time limit that a loaded machine's container starts can't reach.
    write_file(dir_.path() / "lang" / "sh.json",
               R"({"image":"zembo/bash","file":"m.sh","cmd":"bash m.sh","timeout":60,)"
               R"("memory":"64m","cpuset":""})");
    ASSERT_EQ(post(run_body("sh", "echo before")).body, success_envelope("before\n"));
    std::vector<std::string> waiting;
    ASSERT_TRUE(wait_until(
        [&] {
            const std::string listed = shell_output("docker ps --format '{{.Names}}'");
            waiting.clear();
            for (const std::string& name : docker_.started()) {
                if (listed.find(name + "\n") != std::string::npos) waiting.push_back(name);
            }
            return waiting.size() >= 2;
        },
        60s, 250ms));
    ASSERT_TRUE(stop_engine()) << "the engine did not stop";
    ensure_engine();
    ASSERT_TRUE(engine_answers()) << "the engine did not come back";
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE("run " + std::to_string(i) + " after the engine came back");
        EXPECT_EQ(post(run_body("sh", "echo " + std::to_string(i))).body,
                  success_envelope(std::to_string(i) + "\n"));
    }
    const auto existing = existing_containers();
    for (const std::string& name : waiting) EXPECT_EQ(existing.count(name), 0u) << name;
}

}  // namespace
}  // namespace zembo_test
