// The operator's metrics listener: exact counts after a known sequence of
// requests, a run whose client went away leaving the line at once, its own
// small HTTP surface, and no second listener at all unless METRICS_PORT asks
// for one.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "service_process.hpp"

namespace zembo_test {
namespace {

std::string run_body(const std::string& lang, const std::string& code) {
    return "{\"lang\":\"" + lang + "\",\"code\":\"" + code + "\"}";
}


// The socket inodes the process holds open.
std::set<std::string> socket_inodes(pid_t pid) {
    std::set<std::string> inodes;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(fd.path(), ec).string();
        if (!ec && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    }
    return inodes;
}

// How many TCP sockets of the process are listening (state 0A).
int listening_sockets(pid_t pid) {
    auto inodes = socket_inodes(pid);
    int count = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the column titles
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            if (state == "0A" && inodes.contains(inode)) ++count;
        }
    }
    return count;
}

std::string scrape(int port) { return metrics_page(port); }

class Metrics : public ::testing::Test {
protected:
    void SetUp() override {
        prepare_workdir(dir_.path());
        // One second is enough for the template's limit to end `sleep 30`;
        // a minute lets the quick runs end by themselves on a busy machine.
        for (auto [name, limit] : {std::pair{"slow", 1}, std::pair{"quick", 60}}) {
            write_file(dir_.path() / "lang" / (std::string(name) + ".json"),
                       R"({"image":"zembo/bash","file":"main.sh","cmd":"bash main.sh","timeout":)" +
                           std::to_string(limit) + R"(,"memory":"64m","cpuset":"0"})");
        }
    }

    // The service with a metrics listener and `env`, once both ports accept.
    std::unique_ptr<ServiceProcess> start_with_metrics(
        std::map<std::string, std::string> env = {}) {
        env["PORT"] = std::to_string(port_);
        env["METRICS_PORT"] = std::to_string(metrics_port_);
        auto service = std::make_unique<ServiceProcess>(dir_.path(), std::move(env));
        service->wait_ready(port_);
        service->wait_ready(metrics_port_);
        return service;
    }

    TempDir dir_;
    int port_ = free_port();
    int metrics_port_ = free_port();
};

TEST_F(Metrics, CountsMatchAKnownSequenceOfRequests) {
    int port = port_;
    int metrics_port = metrics_port_;
    auto service_process = start_with_metrics();
    ServiceProcess& service = *service_process;
    EXPECT_NE(service.out().find("metrics on http://127.0.0.1:" + std::to_string(metrics_port) +
                                 "/metrics"),
              std::string::npos)
        << service.out();
    EXPECT_EQ(listening_sockets(service.pid()), 2);

    // Before anything: every outcome at zero, no answers yet.
    std::string before = scrape(metrics_port);
    EXPECT_NE(before.find("zembo_runs_total{api=\"v1\",outcome=\"ran\"} 0\n"), std::string::npos) << before;
    EXPECT_EQ(before.find("zembo_http_answers_total{"), std::string::npos) << before;

    struct Step {
        std::string raw;
        std::string status_line;
    };
    const std::string too_long(409601, 'x');
    const std::vector<Step> steps = {
        {post_run(run_body("quick", "echo hi")), "HTTP/1.1 200 OK"},         // ran
        {post_run(run_body("quick", "exit 3")), "HTTP/1.1 200 OK"},          // ran
        {post_run(run_body("slow", "sleep 30")), "HTTP/1.1 200 OK"},         // time limit
        {post_run(run_body("klingon", "x")), "HTTP/1.1 200 OK"},               // error: no template
        {post_run(run_body("bash", too_long)), "HTTP/1.1 200 OK"},           // refused
        {"GET /api/run HTTP/1.1\r\nhost: x\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
        {"GET /metrics HTTP/1.1\r\nhost: x\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"POST /api/run HTTP/1.1\r\nhost: x\r\ncontent-length: 2\r\n\r\n{}",
         "HTTP/1.1 415 Unsupported Media Type"},
        // The second API counts in the same series under its own label.
        {post_run_v2(run_body("quick", "echo hi")), "HTTP/1.1 200 OK"},                // ran
        {post_run_v2(run_body("klingon", "x")), "HTTP/1.1 404 Not Found"},             // error
        {post_run_v2(R"({"lang":"quick","code":1})"), "HTTP/1.1 422 Unprocessable Entity"},  // refused
        {post_run_v2("{"), "HTTP/1.1 400 Bad Request"},                                // no run
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.raw.substr(0, 80));
        EXPECT_EQ(http_exchange(port, step.raw).status_line, step.status_line);
    }

    // The public connections end a moment after their answers, and an answer may be
    // counted a moment after it was sent: every count is waited for on one page.
    const std::vector<std::string> counts = {
        "zembo_runs_total{api=\"v1\",outcome=\"ran\"} 2\n",
        "zembo_runs_total{api=\"v1\",outcome=\"time_limit\"} 1\n",
        "zembo_runs_total{api=\"v1\",outcome=\"error\"} 1\n",
        "zembo_runs_total{api=\"v1\",outcome=\"refused\"} 1\n",
        "zembo_run_duration_seconds_count{api=\"v1\"} 5\n",
        "zembo_run_duration_seconds_bucket{api=\"v1\",le=\"+Inf\"} 5\n",
        "zembo_runs_total{api=\"v2\",outcome=\"ran\"} 1\n",
        "zembo_runs_total{api=\"v2\",outcome=\"error\"} 1\n",
        "zembo_runs_total{api=\"v2\",outcome=\"refused\"} 1\n",
        "zembo_runs_total{api=\"v2\",outcome=\"time_limit\"} 0\n",
        "zembo_run_duration_seconds_count{api=\"v2\"} 3\n",
        "zembo_runs_in_progress 0\n",
        "zembo_runs_waiting 0\n",
        "zembo_connections_open 0\n",
        "zembo_http_answers_total{status=\"200\"} 6\n",
        "zembo_http_answers_total{status=\"404\"} 2\n",
        "zembo_http_answers_total{status=\"422\"} 1\n",
        "zembo_http_answers_total{status=\"400\"} 1\n",
        "zembo_http_answers_total{status=\"405\"} 1\n",
        "zembo_http_answers_total{status=\"415\"} 1\n",
        "# TYPE zembo_run_duration_seconds histogram\n",
    };
    const std::string text = metrics_page_with(metrics_port, counts);
    for (const std::string& line : counts) {
        EXPECT_NE(text.find(line), std::string::npos) << "missing: " << line << text;
    }
    // The time limit's run alone took at least its second.
    const std::string sum = "zembo_run_duration_seconds_sum{api=\"v1\"} ";
    auto sum_at = text.find(sum);
    ASSERT_NE(sum_at, std::string::npos) << text;
    EXPECT_GE(std::stod(text.substr(sum_at + sum.size())), 1.0) << text;
    // Statuses that never happened are not listed.
    EXPECT_EQ(text.find("zembo_http_answers_total{status=\"500\"}"), std::string::npos) << text;
}

// A new connection to 127.0.0.1:`port` on which all of `raw` was sent, or -1.
int connect_and_send(int port, const std::string& raw) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(raw.size())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST_F(Metrics, ARunWhoseClientResetLeavesTheLineAtOnceAsDropped) {
    using namespace std::chrono_literals;
    int port = port_;
    int metrics_port = metrics_port_;
    auto service = start_with_metrics({{"RUNS_IN_FLIGHT", "1"}, {"RUN_WARM_PER_SHAPE", "0"}});

    // The one run in flight, until the test lets it end.
    auto first = std::async(std::launch::async, [port] {
        return http_exchange(port, post_run(run_body("quick", held_until_released("echo a"))));
    });
    std::string text = metrics_page_with(metrics_port, {"zembo_runs_in_progress 1\n"});
    ASSERT_NE(text.find("zembo_runs_in_progress 1\n"), std::string::npos) << text;
    std::vector<std::string> boxes;
    for (const auto until = std::chrono::steady_clock::now() + 60s;
         (boxes = running_boxes(port)).size() != 1 && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(boxes.size(), 1u) << "the first run's container does not run";

    // A second one waits behind it until its client resets the connection.
    const int waiting = connect_and_send(port, post_run(run_body("quick", "echo b")));
    ASSERT_GE(waiting, 0);
    text = metrics_page_with(metrics_port, {"zembo_runs_waiting 1\n"});
    EXPECT_NE(text.find("zembo_runs_waiting 1\n"), std::string::npos) << text;
    const linger abort_on_close{1, 0};
    EXPECT_EQ(::setsockopt(waiting, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close),
              0);
    ::close(waiting);
    const std::vector<std::string> dropped = {
        "zembo_runs_waiting 0\n",
        "zembo_runs_total{api=\"v1\",outcome=\"dropped\"} 1\n",
        // Gone from the line while the first run still runs (it runs until released).
        "zembo_runs_in_progress 1\n",
    };
    text = metrics_page_with(metrics_port, dropped);
    for (const std::string& line : dropped) {
        EXPECT_NE(text.find(line), std::string::npos) << "missing: " << line << text;
    }

    EXPECT_TRUE(release_box(boxes.front()));
    const HttpResponse answer = first.get();
    EXPECT_EQ(answer.body, R"({"code":0,"msg":"success","data":{"stderr":"","stdout":"a\n"}})");
    // The dropped run never ran, and is counted once.
    const std::vector<std::string> after = {
        "zembo_runs_in_progress 0\n",
        "zembo_runs_waiting 0\n",
        "zembo_runs_total{api=\"v1\",outcome=\"ran\"} 1\n",
        "zembo_runs_total{api=\"v1\",outcome=\"dropped\"} 1\n",
    };
    text = metrics_page_with(metrics_port, after);
    for (const std::string& line : after) {
        EXPECT_NE(text.find(line), std::string::npos) << "missing: " << line << text;
    }
}

TEST_F(Metrics, ListenerAnswersOnlyMetrics) {
    int metrics_port = metrics_port_;
    auto service = start_with_metrics();
    auto ok = http_exchange(metrics_port, "GET /metrics?x=1 HTTP/1.0\r\n\r\n");
    EXPECT_EQ(ok.status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(ok.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    auto head = http_exchange(metrics_port, "HEAD /metrics HTTP/1.1\r\nhost: x\r\n\r\n", true);
    EXPECT_EQ(head.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(head.header("Content-Length"), std::to_string(ok.body.size()));
    auto post = http_exchange(metrics_port, "POST /metrics HTTP/1.1\r\nhost: x\r\n\r\n");
    EXPECT_EQ(post.status_line, "HTTP/1.1 405 Method Not Allowed");
    EXPECT_EQ(post.header("Allow"), "GET, HEAD");
    EXPECT_EQ(http_exchange(metrics_port, post_run(run_body("bash", "echo"))).status_line,
              "HTTP/1.1 404 Not Found");
    // The metrics listener's own requests are not the public listener's answers.
    EXPECT_EQ(scrape(metrics_port).find("zembo_http_answers_total{"), std::string::npos);
}

TEST_F(Metrics, NoListenerWithoutTheSetting) {
    int port = free_port();
    ServiceProcess service(dir_.path(), {{"PORT", std::to_string(port)},
                                         {"METRICS_HOST", "127.0.0.1"}});
    service.wait_ready(port);
    EXPECT_EQ(listening_sockets(service.pid()), 1);
    EXPECT_EQ(service.out().find("metrics"), std::string::npos) << service.out();
}

TEST_F(Metrics, BadSettingsStopStartUp) {
    int port = free_port();
    const std::vector<std::pair<std::map<std::string, std::string>, std::string>> cases = {
        {{{"METRICS_PORT", "65536"}}, "METRICS_PORT"},
        {{{"METRICS_PORT", ""}}, "METRICS_PORT"},
        {{{"METRICS_PORT", std::to_string(port)}}, "METRICS_PORT"},
        {{{"METRICS_PORT", "0"}, {"METRICS_HOST", "localhost"}}, "METRICS_HOST"},
    };
    for (const auto& [env, named] : cases) {
        SCOPED_TRACE(named + " " + env.begin()->second);
        auto all = env;
        all["PORT"] = std::to_string(port);
        ServiceProcess service(dir_.path(), all);
        Exit exit = service.wait_exit();
        EXPECT_EQ(exit.status, 1);
        EXPECT_NE(exit.err.find(named), std::string::npos) << exit.err;
    }
}

}  // namespace
}  // namespace zembo_test
