// Warm starts and the line of runs, seen from outside the service: answers are
// the same warm or cold, a waiting container that was spoilt is never used, a
// slow engine holds up neither the metrics page nor new connections, a changed
// template takes effect at once, a full line answers 503, a run whose client
// reset its connection starts nothing, and the waiting containers go with the
// service.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "reliability_support.hpp"
#include "service_process.hpp"

namespace zembo_test {
namespace {

using namespace std::chrono_literals;

// The engine's containers by name: each one's id and whether it runs.
struct Listed {
    std::string id;
    bool running = false;
};
std::map<std::string, Listed> listed_containers() {
    std::map<std::string, Listed> listed;
    std::istringstream lines(shell_output(
        "docker ps -a --no-trunc --format '{{.ID}} {{.Names}} {{.State}}' 2>/dev/null"));
    std::string id, name, state;
    while (lines >> id >> name >> state) listed[name] = Listed{id, state == "running"};
    return listed;
}

// A box's host name is its container's id cut to twelve characters. A program that prints
// "box:$HOSTNAME" tells which box ran it: box_of(answer) reads it back ("" if not there).
constexpr std::string_view kSaysItsBox = "echo box:$HOSTNAME";
std::string box_of(const std::string& answer) {
    const std::size_t at = answer.find("box:");
    return at == std::string::npos ? std::string() : answer.substr(at + 4, 12);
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
        // A PATH given here is searched before the recorder's `docker`.
        env["PATH"] =
            env.contains("PATH") ? env["PATH"] + ":" + docker_.path_env() : docker_.path_env();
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

// `command` with every NAME in it replaced by `name`.
std::string naming(std::string command, const std::string& name) {
    for (std::size_t at; (at = command.find("NAME")) != std::string::npos;) {
        command.replace(at, 4, name);
    }
    return command;
}

// Waits for the `count` containers the pool keeps after a run whose program ran in
// `own_box` (box_of its answer), among those started since the `since`-th: those left
// besides the run's own, all running. The run's own container may run a moment after its
// answer, while the engine has not yet made the pool's: it is told by its id, not by the
// order of starts (the pool may start one while a run begins). Empty when they are not
// left running within two minutes (a pool whose waiting containers died one after another
// waits longer each time before it starts the next).
std::vector<std::string> kept_after_run(const DockerRecorder& docker, std::size_t since,
                                        std::size_t count, const std::string& own_box) {
    if (own_box.empty()) return {};
    std::vector<std::string> left;
    const bool kept = wait_until(
        [&] {
            const auto started = docker.started();
            const auto listed = listed_containers();
            left.clear();
            bool all_running = true;
            for (auto one = started.begin() + static_cast<std::ptrdiff_t>(since);
                 one < started.end(); ++one) {
                const auto found = listed.find(*one);
                if (found == listed.end() || found->second.id.starts_with(own_box)) continue;
                left.push_back(*one);
                all_running = all_running && found->second.running;
            }
            return left.size() == count && all_running;
        },
        120s);
    return kept ? left : std::vector<std::string>{};
}

// The one container the pool keeps after a run (kept_after_run), or "".
std::string kept_after_run(const DockerRecorder& docker, std::size_t since,
                           const std::string& own_box) {
    const auto kept = kept_after_run(docker, since, 1, own_box);
    return kept.empty() ? std::string() : kept.front();
}

TEST(WarmStart, AnswersAreTheSameWarmOrCold) {
    Service cold(kCold);
    const std::string says_its_box(kSaysItsBox);
    const std::vector<std::tuple<std::string, std::string, std::string>> requests = {
        // What is asked; a program of the request's language that prints "box:$HOSTNAME";
        // the request.
        {"both streams and the input", run_body("sh", says_its_box),
         run_body("sh", "echo out; echo err >&2; read line; echo \"got:$line\"", "zembo\n")},
        {"python", run_body("py", "import os\nprint('box:' + os.uname().nodename)"),
         run_body("py", "import sys\nprint(input()[::-1])\nsys.exit(3)", "olleh")},
        {"the time limit", run_body("short", says_its_box),
         run_body("short", "echo started; sleep 30")},
    };
    for (const auto& [what, first, body] : requests) {
        SCOPED_TRACE(what);
        // A warm service of its own for each request: the container that replaces one an
        // earlier request's run took must not be taken for the one this request's shape keeps.
        Service warm(kWarm);
        // The first run of a shape starts cold and makes the pool keep one ready.
        const std::string answer = warm.post(first).body;
        const std::string box = box_of(answer);
        EXPECT_EQ(answer, success_envelope("box:" + box + "\n"));
        const std::string waiting = kept_after_run(warm.docker(), 0, box);
        ASSERT_FALSE(waiting.empty()) << "the pool kept no container";
        EXPECT_EQ(warm.post(body).body, cold.post(body).body);
        // The run took the waiting container, which went with it.
        EXPECT_TRUE(containers_gone({waiting}, 60s));
    }
}

// A container the test paused or filled is removed when the test ends,
// whether or not the service removed it.
class RemovedAtEnd {
public:
    explicit RemovedAtEnd(std::string name) : name_(std::move(name)) {}
    ~RemovedAtEnd() {
        shell_status(naming("(docker unpause NAME; docker rm -f NAME) >/dev/null 2>&1", name_));
    }
    RemovedAtEnd(const RemovedAtEnd&) = delete;
    RemovedAtEnd& operator=(const RemovedAtEnd&) = delete;

private:
    std::string name_;
};

TEST(WarmStart, OnlyALiveFreshContainerIsHandedToARun) {
    struct Spoiling {
        std::string what;
        std::string command;  // run by the test on the waiting container NAME
        bool still_there;     // the container exists after it
        int tries;
    };
    const std::vector<Spoiling> cases = {
        // The run follows the removal within milliseconds, before the container's
        // client may have noticed; one try can miss that moment.
        {"removed", "docker rm -f NAME", false, 5},
        {"paused", "docker pause NAME", true, 1},
        // As the box's user: its agent, process 1, is root without the right to write
        // into /box, and `docker exec` runs as process 1's user.
        {"a file left in /tmp", "docker exec -u 1000 NAME sh -c 'echo x > /tmp/left'", true, 1},
        {"a file left in /dev/shm", "docker exec -u 1000 NAME sh -c 'echo x > /dev/shm/left'", true,
         1},
        {"/box filled",
         "docker exec -u 1000 NAME sh -c 'cat /dev/zero > /box/fill; test -s /box/fill'", true, 1},
    };
    // A fresh box reads its input and has nothing in the folders others could write
    // (counted with a glob: `ls` can't stat under gVisor). The program says which box it is.
    const std::string body = run_body(
        "sh",
        "read x; echo got:$x; shopt -s nullglob dotglob; f=(/tmp/* /dev/shm/*); echo ${#f[@]}; " +
            std::string(kSaysItsBox),
        "abc");
    // The box that ran it, once its answer is checked.
    std::string box;
    const auto post_fresh = [&](Service& service) {
        const std::string answer = service.post(body).body;
        box = box_of(answer);
        EXPECT_EQ(answer, success_envelope("got:abc\n0\nbox:" + box + "\n"));
    };
    // The box answers from inside: under gVisor as under the default runtime.
    for (const std::string runtime : {"", "runsc"}) {
        SCOPED_TRACE("runtime '" + runtime + "'");
        // One service for every case: each spoils the container the pool keeps after
        // the run before (which started cold: the first of all, or the one that
        // refused the spoilt container). Small folders, so that filling one takes
        // little of the box's memory.
        Service service({{"RUN_WARM_PER_SHAPE", "1"},
                         {"RUN_WARM_TOTAL", "1"},
                         {"RUN_TMPFS_SIZE", "1048576"},
                         {"RUN_RUNTIME", runtime}});
        std::size_t since = service.docker().started().size();
        post_fresh(service);
        for (const Spoiling& spoiling : cases) {
            for (int attempt = 1; attempt <= spoiling.tries; ++attempt) {
                SCOPED_TRACE(spoiling.what + ", try " + std::to_string(attempt));
                // A container found may still end before the test spoils it, as any may
                // (its engine's hiccup): another is looked for.
                std::string name;
                for (int pick = 1; pick <= 3 && name.empty(); ++pick) {
                    name = kept_after_run(service.docker(), since, box);
                    ASSERT_FALSE(name.empty()) << "the pool kept no container";
                    if (shell_status(naming(spoiling.command, name) + " >/dev/null 2>&1") == 0) {
                        break;
                    }
                    ASSERT_EQ(shell_status(naming("docker inspect NAME >/dev/null 2>&1", name)), 1)
                        << "could not spoil " << name << service.process().err();
                    name.clear();
                }
                ASSERT_FALSE(name.empty()) << "every container found went before it was spoilt";
                const RemovedAtEnd cleanup(name);
                since = service.docker().started().size();
                post_fresh(service);
                // The service gave up on the spoilt container and removed it.
                if (spoiling.still_there) {
                    EXPECT_TRUE(containers_gone({name}, 60s));
                }
            }
        }
    }
}

TEST(WarmStart, ASlowRemovalHoldsUpNeitherMetricsNorNewConnections) {
    // A `docker` whose `rm` takes as long as the test wants, as a busy engine's
    // can: it notes each `rm` as it begins, waits until the test lets it go on
    // (two minutes at most), then hands the call on to the recorder's `docker`.
    TempDir slow;
    const std::filesystem::path began = slow.path() / "rm-began";
    const std::filesystem::path go_on = slow.path() / "rm-go-on";
    const std::filesystem::path wrapper = slow.path() / "docker";
    write_program(wrapper,
                  "#!/bin/sh\n"
                  "if [ \"$1\" = rm ]; then printf '%s\\n' \"$*\" >> '" +
                      began.string() + "'; i=0; while [ ! -e '" + go_on.string() +
                      "' ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done; fi\n"
                      "PATH=${PATH#*:} exec docker \"$@\"\n");
    const int metrics_port = free_port();
    // A shape not asked for during 20 s loses its container: time enough to pause it first,
    // even where the engine takes seconds to start it and say so.
    Service service({{"PATH", slow.path().string()},
                     {"METRICS_PORT", std::to_string(metrics_port)},
                     {"RUN_WARM_PER_SHAPE", "1"},
                     {"RUN_WARM_TOTAL", "1"},
                     {"RUN_WARM_IDLE_SECONDS", "20"}});
    service.process().wait_ready(metrics_port);
    const std::string answer = service.post(run_body("sh", std::string(kSaysItsBox))).body;
    EXPECT_EQ(answer, success_envelope("box:" + box_of(answer) + "\n"));
    const std::string name = kept_after_run(service.docker(), 0, box_of(answer));
    ASSERT_FALSE(name.empty()) << "the pool kept no container";
    const RemovedAtEnd cleanup(name);
    // Paused, it can't end when its input is closed: the pool removes it by force.
    ASSERT_EQ(shell_status("docker pause " + name + " >/dev/null 2>&1"), 0);
    const auto removal_began = [&] { return read_file(began).find(name) != std::string::npos; };
    ASSERT_TRUE(wait_until(removal_began, 60s)) << "no removal of " << name << " began";

    // While that removal is held up (until the test lets it go on), the metrics
    // page and the public listener answer, again and again: an answer that waited
    // for the removal would never come.
    for (int look = 0; look < 20; ++look) {
        for (const auto& [port, raw, status] :
             {std::tuple{metrics_port, "GET /metrics HTTP/1.1\r\nhost: x\r\n\r\n",
                         "HTTP/1.1 200 OK"},
              std::tuple{service.port(), "GET /probe HTTP/1.1\r\nhost: x\r\n\r\n",
                         "HTTP/1.1 404 Not Found"}}) {
            SCOPED_TRACE(std::string(raw) + ", look " + std::to_string(look));
            EXPECT_EQ(round_trip(port, raw, 30s).status_line, status);
        }
    }
    EXPECT_EQ(existing_containers().count(name), 1u) << "the removal was not held up";
    // The removal the wrapper held up goes through in the end.
    write_file(go_on, "");
    EXPECT_TRUE(containers_gone({name}, 60s));
}

TEST(WarmStart, AChangedTemplateIsHonouredAtTheNextRequest) {
    Service service(kWarm);
    const auto write_template = [&](const std::string& memory) {
        write_file(service.dir() / "lang" / "mem.json",
                   R"({"image":"zembo/bash","file":"m.sh","cmd":"bash m.sh","timeout":60,)"
                   R"("memory":")" +
                       memory + R"(","cpuset":""})");
    };
    const std::string body = run_body(
        "mem", "cat /sys/fs/cgroup/memory/memory.limit_in_bytes; " + std::string(kSaysItsBox));
    write_template("64m");
    const std::string answer = service.post(body).body;
    EXPECT_EQ(answer, success_envelope("67108864\nbox:" + box_of(answer) + "\n"));
    ASSERT_FALSE(kept_after_run(service.docker(), 0, box_of(answer)).empty())
        << "the pool kept no container";
    write_template("96m");
    const std::string changed = service.post(body).body;
    EXPECT_EQ(changed, success_envelope("100663296\nbox:" + box_of(changed) + "\n"));
}

TEST(RunLine, ARunIsAnsweredAtItsLimitWhenTheEngineStopsAnswering) {
    // A `docker` whose `run` and `rm` never get an answer, as a stuck engine's: each notes
    // that it began and waits until the test lets it go (two minutes at most), then fails.
    TempDir stuck;
    const std::filesystem::path began = stuck.path() / "began";
    const std::filesystem::path go_on = stuck.path() / "go-on";
    const std::filesystem::path wrapper = stuck.path() / "docker";
    write_program(wrapper,
                  "#!/bin/sh\n"
                  "case \"$1\" in run|rm) echo \"$1\" >> '" +
                      began.string() + "'; i=0; while [ ! -e '" + go_on.string() +
                      "' ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done; exit 1 ;; esac\n"
                      "PATH=${PATH#*:} exec docker \"$@\"\n");
    Service service({{"PATH", stuck.path().string()}, {"RUN_WARM_PER_SHAPE", "0"}});

    // The template's limit is 2 s: the answer is the time limit's, not none at all.
    const HttpResponse answer =
        round_trip(service.port(), post_run(run_body("short", "echo hi")), 90s);
    EXPECT_EQ(answer.body, kTimedOutEnvelope);
    const std::string calls = read_file(began);
    EXPECT_NE(calls.find("run\n"), std::string::npos) << calls;
    EXPECT_NE(calls.find("rm\n"), std::string::npos) << calls;
    // The next request is served as well.
    EXPECT_EQ(round_trip(service.port(), "GET /probe HTTP/1.1\r\nhost: x\r\n\r\n").status_line,
              "HTTP/1.1 404 Not Found");
    write_file(go_on, "");
}

TEST(RunLine, PastTheWaitingLimitA503ComesAtOnce) {
    const int metrics_port = free_port();
    Service service({{"RUN_WARM_PER_SHAPE", "0"},
                     {"RUNS_IN_FLIGHT", "1"},
                     {"RUNS_WAITING_LIMIT", "1"},
                     {"METRICS_PORT", std::to_string(metrics_port)}});
    service.process().wait_ready(metrics_port);
    // The first run goes on until the test lets it end; the second waits behind it.
    RawClient running(service.port());
    ASSERT_TRUE(running.send(post_run(run_body("sh", held_until_released("echo a")))));
    ASSERT_TRUE(wait_until([&] { return service.docker().started().size() == 1; }, 60s));
    RawClient waiting(service.port());
    ASSERT_TRUE(waiting.send(post_run(run_body("sh", "echo b"))));
    const std::string page = metrics_page_with(metrics_port, {"zembo_runs_waiting 1\n"});
    ASSERT_NE(page.find("zembo_runs_waiting 1\n"), std::string::npos) << page;

    const HttpResponse refused = service.post(run_body("sh", "echo c"));
    EXPECT_EQ(refused.status_line, "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(refused.header("retry-after"), "5");
    EXPECT_EQ(refused.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(refused.body, "Too many runs are waiting to start; try again in a few seconds\n");
    // The refusal came while the first run was still going on.
    EXPECT_FALSE(running.readable());

    ASSERT_TRUE(release_box(service.docker().started().front()));
    auto a = running.read_response(60s);
    auto b = waiting.read_response(60s);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->body, success_envelope("a\n"));
    EXPECT_EQ(b->body, success_envelope("b\n"));
    // The line is free again.
    EXPECT_EQ(service.post(run_body("sh", "echo d")).body, success_envelope("d\n"));
}

TEST(RunLine, AWaitingRunWhoseClientResetStartsNoContainer) {
    const int metrics_port = free_port();
    Service service({{"RUN_WARM_PER_SHAPE", "0"},
                     {"RUNS_IN_FLIGHT", "1"},
                     {"METRICS_PORT", std::to_string(metrics_port)}});
    service.process().wait_ready(metrics_port);
    // The first run goes on until the test lets it end.
    RawClient running(service.port());
    ASSERT_TRUE(running.send(post_run(run_body("sh", held_until_released("echo a")))));
    ASSERT_TRUE(wait_until([&] { return service.docker().started().size() == 1; }, 60s));

    // Waits behind the first run, then resets its connection.
    RawClient reset(service.port());
    ASSERT_TRUE(reset.send(post_run(run_body("sh", "echo b"))));
    const std::string page = metrics_page_with(metrics_port, {"zembo_runs_waiting 1\n"});
    ASSERT_NE(page.find("zembo_runs_waiting 1\n"), std::string::npos) << page;
    const linger abort_on_close{1, 0};
    ASSERT_EQ(
        ::setsockopt(reset.fd(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close), 0);
    reset.close();
    // Waits behind it and only half-closes: it still gets its answer.
    RawClient half(service.port());
    ASSERT_TRUE(half.send(post_run(run_body("sh", "echo c"))));
    half.shutdown_write();

    ASSERT_TRUE(release_box(service.docker().started().front()));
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
        const std::string answer = service.post(run_body("sh", std::string(kSaysItsBox))).body;
        EXPECT_EQ(answer, success_envelope("box:" + box_of(answer) + "\n"));
        const auto waiting = kept_after_run(service.docker(), 0, 2, box_of(answer));
        ASSERT_EQ(waiting.size(), 2u) << "the pool kept no two containers";
        ASSERT_EQ(::kill(service.process().pid(), signal), 0);
        const Exit exit = service.process().wait_exit();
        if (signal != SIGKILL) {
            EXPECT_EQ(exit.status, 0) << exit.err;
        }
        // A killed service can't remove anything: the clients see their input
        // close, bash ends, and "--rm" removes the containers.
        EXPECT_TRUE(containers_gone(waiting, 60s));
    }
}

}  // namespace
}  // namespace zembo_test
