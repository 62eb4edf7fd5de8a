// Submissions with a PostgreSQL store shared by several instances of the built service,
// against a real server of the test's own and the real engine: submit and fetch on
// either instance, a batch with a bad member, expiry, long-poll across instances, many
// clients on two instances, an instance killed in the middle of a run, and a restart with
// queued submissions. Every answer recorded with exchange() is checked against
// docs/openapi.yaml once the test is over.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "answer_record.hpp"
#include "postgres_server.hpp"
#include "service_process.hpp"
#include "submission_client.hpp"

namespace zembo_test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// How long a test waits for a state before it gives up: far past any run here.
constexpr auto kPatience = std::chrono::seconds(180);

// A run that is surely in progress for a while when the test looks, and its limit: its
// lease is that limit, the box's margin and the instance's lease margin.
const std::string kSlow = R"({"lang":"slow","code":"sleep 3; echo slept","timeout":6})";

class PostgresSubmissions : public PostgresSuite {
protected:
    struct Instance {
        int port = 0;
        int metrics_port = 0;
        std::unique_ptr<ServiceProcess> process;
    };

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(PostgresSuite::SetUp());
        database_ = server_->new_database();
        prepare_workdir(dir_.path());
        // A template with room for a program that sleeps for a while.
        std::ofstream(dir_.path() / "lang" / "slow.json")
            << R"({"image":"zembo/bash","file":"main.sh","cmd":"bash main.sh","timeout":60,)"
            << R"("memory":"64m","cpuset":""})";
    }

    // Starts an instance on the test's database: its index.
    std::size_t start(std::map<std::string, std::string> env = {}) {
        Instance instance;
        instance.port = free_port();
        instance.metrics_port = free_port();
        env["PORT"] = std::to_string(instance.port);
        env["METRICS_PORT"] = std::to_string(instance.metrics_port);
        env["SUBMISSIONS_DATABASE"] = database_;
        // A state folder each: nothing of the submissions is in it.
        env["STATE_DIR"] = (dir_.path() / ("state-" + std::to_string(instances_.size()))).string();
        if (!env.count("RUN_WARM_PER_SHAPE")) env["RUN_WARM_PER_SHAPE"] = "0";
        instance.process = std::make_unique<ServiceProcess>(dir_.path(), env);
        instance.process->wait_ready(instance.port);
        instances_.push_back(std::move(instance));
        return instances_.size() - 1;
    }

    std::string sql(const std::string& query) const {
        return PostgresServer::query(database_, query);
    }

    // One exchange with instance `i`, recorded for the description check (any thread).
    HttpResponse exchange(std::size_t i, const std::string& raw) {
        HttpResponse response = http_exchange(instances_[i].port, raw);
        answers_.add(raw, response);
        return response;
    }

    std::string submit(std::size_t i, const std::string& body) {
        const HttpResponse response = exchange(i, post("/api/v2/submissions", body));
        EXPECT_EQ(response.status_line, "HTTP/1.1 202 Accepted") << response.body;
        return std::string(json::parse(response.body).at("token").as_string());
    }

    HttpResponse fetch(std::size_t i, const std::string& token, const std::string& query = "") {
        return exchange(i, get("/api/v2/submissions/" + token + query));
    }

    std::string state_of(const HttpResponse& response) {
        EXPECT_EQ(response.status_line, "HTTP/1.1 200 OK") << response.body;
        if (status_of(response) != 200) return "";
        return std::string(json::parse(response.body).at("state").as_string());
    }

    // Fetches the submission from instance `i` (long-polling) until it is done.
    HttpResponse until_done(std::size_t i, const std::string& token) {
        const auto give_up = std::chrono::steady_clock::now() + kPatience;
        while (true) {
            HttpResponse response = fetch(i, token, "?wait=20");
            if (status_of(response) != 200 || state_of(response) == "done" ||
                std::chrono::steady_clock::now() > give_up) {
                return response;
            }
        }
    }

    // Waits until one instance runs a box: its index.
    std::size_t until_a_box_runs() {
        const auto give_up = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < give_up) {
            for (std::size_t i = 0; i < instances_.size(); ++i) {
                if (instances_[i].process && !running_boxes(instances_[i].port).empty()) return i;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << "no instance ever ran a box";
        return 0;
    }

    // The v2 runs instance `i` has made, by its metrics.
    int runs_made(std::size_t i) {
        const std::string page = metrics_page(instances_[i].metrics_port);
        const std::string key = "zembo_runs_total{api=\"v2\",outcome=\"ran\"} ";
        const std::size_t at = page.find(key);
        EXPECT_NE(at, std::string::npos) << page;
        return at == std::string::npos ? 0 : std::stoi(page.substr(at + key.size()));
    }

    std::string database_;
    TempDir dir_;
    std::vector<Instance> instances_;
    AnswerRecord answers_{"postgres_submissions"};
};

TEST_F(PostgresSubmissions, EitherInstanceAnswersWhatTheOtherTook) {
    const std::size_t a = start();
    const std::size_t b = start();
    // One request: submitted to one, answered by the other as /api/v2/run answers it.
    const std::string body = echo_request("hello");
    const std::string token = submit(a, body);
    const HttpResponse done = until_done(b, token);
    ASSERT_EQ(state_of(done), "done") << done.body;
    const auto [status, answer] = answer_of(token, done.body);
    const HttpResponse run = exchange(b, post("/api/v2/run", body));
    EXPECT_EQ(status, status_of(run));
    EXPECT_EQ(without_measures(answer), without_measures(run.body));
    EXPECT_EQ(fetch(a, token).body, done.body);

    // A batch with a bad member: refused alone, the others run.
    const std::string batch = "[" + echo_request("first") + R"(,{"lang":"cobol-85","code":"x"},)" +
                              echo_request("third") + "]";
    const HttpResponse response = exchange(b, post("/api/v2/submissions", batch));
    ASSERT_EQ(response.status_line, "HTTP/1.1 202 Accepted") << response.body;
    const json::array items = json::parse(response.body).at("submissions").as_array();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[1].at("status"), 404);
    EXPECT_EQ(items[1].at("error").at("kind"), "unknown_language");
    EXPECT_FALSE(items[1].as_object().contains("token"));
    for (const auto& [index, printed] : {std::pair{0, "first\n"}, std::pair{2, "third\n"}}) {
        const std::string member(items[index].at("token").as_string());
        SCOPED_TRACE(member);
        const HttpResponse member_done = until_done(a, member);
        ASSERT_EQ(state_of(member_done), "done") << member_done.body;
        EXPECT_EQ(printed_by(member, member_done), printed);
    }
    EXPECT_EQ(sql("SELECT state, attempts, count(*) FROM submissions GROUP BY state, attempts"),
              "2|1|3\n");
    // An unknown token is unknown to both.
    for (const std::size_t i : {a, b}) {
        const HttpResponse unknown = fetch(i, "0b7e8f52-2c3a-4d1e-9f0a-1b2c3d4e5f60");
        EXPECT_EQ(status_of(unknown), 404);
        EXPECT_EQ(json::parse(unknown.body).at("error").at("kind"), "unknown_submission");
    }
}

TEST_F(PostgresSubmissions, ResultIsRemovedAfterTheKeepTime) {
    const std::size_t a = start({{"SUBMISSIONS_KEEP_SECONDS", "1"}});
    const std::string token = submit(a, echo_request("brief"));
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    EXPECT_EQ(status_of(fetch(a, token)), 200);
    while (status_of(fetch(a, token)) == 200) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "never expired";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const HttpResponse gone = fetch(a, token);
    EXPECT_EQ(status_of(gone), 404);
    EXPECT_EQ(json::parse(gone.body).at("error").at("kind"), "unknown_submission");
    while (sql("SELECT count(*) FROM submissions") != "0\n") {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "never removed from the store";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

TEST_F(PostgresSubmissions, LongPollOnOneInstanceEndsWhenTheOtherEndsTheRun) {
    const std::size_t a = start({{"RUNS_IN_FLIGHT", "1"}});
    const std::size_t b = start({{"RUNS_IN_FLIGHT", "1"}});
    const std::string token = submit(a, kSlow);
    const std::size_t runner = until_a_box_runs();
    const std::size_t other = runner == a ? b : a;
    // Polled where it does not run: only the shared row can tell it is done.
    auto polled = std::async(std::launch::async, [&] { return fetch(other, token, "?wait=60"); });
    EXPECT_EQ(state_of(fetch(runner, token)), "running");
    ASSERT_EQ(state_of(until_done(runner, token)), "done");
    // Done: the poll ends at its next look at the row, long before its own 60 s are out
    // (a poll woken only by its deadline would still be waiting when this bound is).
    ASSERT_EQ(polled.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the long-poll did not end when the other instance ended the run";
    const HttpResponse done = polled.get();
    ASSERT_EQ(state_of(done), "done") << done.body;
    EXPECT_EQ(printed_by(token, done), "slept\n");
    EXPECT_EQ(runs_made(other), 0);
    EXPECT_EQ(runs_made(runner), 1);
}

TEST_F(PostgresSubmissions, TwoInstancesShareTheQueueAndEachTokenIsAnsweredOnceAndRightly) {
    const std::size_t a = start({{"RUNS_IN_FLIGHT", "4"}});
    const std::size_t b = start({{"RUNS_IN_FLIGHT", "4"}});
    constexpr int kClients = 8;
    constexpr int kEach = 25;
    // Each client submits to one instance and reads its answers from the other.
    std::vector<std::future<std::map<std::string, std::string>>> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.push_back(std::async(std::launch::async, [this, c, a, b] {
            std::map<std::string, std::string> mine;  // token -> what it prints
            for (int i = 0; i < kEach; ++i) {
                const std::string text =
                    "client " + std::to_string(c) + " run " + std::to_string(i);
                mine[submit(c % 2 == 0 ? a : b, echo_request(text))] = text + "\n";
            }
            return mine;
        }));
    }
    std::vector<std::map<std::string, std::string>> submitted;
    std::set<std::string> tokens;
    for (auto& client : clients) {
        submitted.push_back(client.get());
        for (const auto& [token, printed] : submitted.back()) {
            EXPECT_TRUE(tokens.insert(token).second) << "token given twice: " << token;
        }
    }
    ASSERT_EQ(tokens.size(), static_cast<std::size_t>(kClients * kEach));
    std::vector<std::future<std::vector<std::string>>> checkers;
    for (int c = 0; c < kClients; ++c) {
        checkers.push_back(std::async(std::launch::async, [&, c] {
            std::vector<std::string> failures;
            for (const auto& [token, printed] : submitted[c]) {
                const HttpResponse done = until_done(c % 2 == 0 ? b : a, token);
                if (status_of(done) != 200 ||
                    done.body.find("\"state\":\"done\"") == std::string::npos ||
                    printed_by(token, done) != printed) {
                    failures.push_back(token + ": " + done.body);
                }
            }
            return failures;
        }));
    }
    for (auto& checker : checkers) {
        for (const std::string& failure : checker.get()) ADD_FAILURE() << failure;
    }
    // Every one ran once, and both instances ran some.
    EXPECT_EQ(sql("SELECT state, attempts, count(*) FROM submissions GROUP BY state, attempts"),
              "2|1|200\n");
    const int by_a = runs_made(a);
    const int by_b = runs_made(b);
    EXPECT_GT(by_a, 0);
    EXPECT_GT(by_b, 0);
    EXPECT_EQ(by_a + by_b, kClients * kEach);
}

TEST_F(PostgresSubmissions, RunOfAKilledInstanceCompletesOnTheOther) {
    // A short margin: the lease passes soon after the run's own limit.
    const std::map<std::string, std::string> env = {{"RUNS_IN_FLIGHT", "1"},
                                                    {"SUBMISSIONS_LEASE_MARGIN_SECONDS", "1"}};
    const std::size_t a = start(env);
    const std::size_t b = start(env);
    const std::string token = submit(a, kSlow);
    const std::size_t killed = until_a_box_runs();
    const std::size_t other = killed == a ? b : a;
    ASSERT_EQ(::kill(instances_[killed].process->pid(), SIGKILL), 0);
    const Exit exit = instances_[killed].process->wait_exit();
    EXPECT_EQ(exit.status, -1);
    EXPECT_EQ(sql("SELECT state, attempts FROM submissions"), "1|1\n");

    const HttpResponse done = until_done(other, token);
    ASSERT_EQ(state_of(done), "done") << done.body;
    EXPECT_EQ(printed_by(token, done), "slept\n");
    EXPECT_EQ(sql("SELECT state, attempts FROM submissions"), "2|2\n");
    EXPECT_EQ(runs_made(other), 1);
    // An instance started since answers it the same.
    const std::size_t later = start(env);
    EXPECT_EQ(fetch(later, token).body, done.body);
}

TEST_F(PostgresSubmissions, RunLostTwiceEndsWithARefusalAndIsNotRunAgain) {
    const std::size_t a = start();
    // As two instances that went in the middle of its runs would have left it: taken
    // twice, its second lease passed.
    const std::string token = "6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
    sql("INSERT INTO submissions (token, state, body, limit_seconds, lease_until, attempts)"
        " VALUES ('" +
        token + "', 1, convert_to('" + echo_request("never") +
        "', 'UTF8'), 1, now() - interval '1 second', 2)");
    const HttpResponse done = until_done(a, token);
    ASSERT_EQ(state_of(done), "done") << done.body;
    const auto [status, answer] = answer_of(token, done.body);
    EXPECT_EQ(status, 500);
    const json::value error = json::parse(answer).at("error");
    EXPECT_EQ(error.at("kind"), "run_failed");
    EXPECT_NE(std::string(error.at("message").as_string()).find("lost"), std::string::npos)
        << answer;
    EXPECT_EQ(sql("SELECT state, attempts FROM submissions"), "2|2\n");
    EXPECT_EQ(runs_made(a), 0);
}

TEST_F(PostgresSubmissions, RestartLosesNoQueuedSubmission) {
    const std::map<std::string, std::string> env = {{"RUNS_IN_FLIGHT", "1"}};
    const std::size_t first = start(env);
    const std::string slow = submit(first, kSlow);
    until_a_box_runs();
    std::map<std::string, std::string> queued;  // token -> what it prints
    for (int i = 0; i < 5; ++i) {
        const std::string text = "queued " + std::to_string(i);
        queued[submit(first, echo_request(text))] = text + "\n";
    }
    for (const auto& [token, printed] : queued) EXPECT_EQ(state_of(fetch(first, token)), "queued");
    EXPECT_NE(metrics_page_with(instances_[first].metrics_port,
                                {"zembo_submissions{state=\"queued\"} 5",
                                 "zembo_submissions{state=\"running\"} 1"})
                  .find("zembo_submissions{state=\"queued\"} 5\n"),
              std::string::npos);

    // Stopped while they wait: the run in progress ends, the queued ones stay queued.
    ASSERT_EQ(::kill(instances_[first].process->pid(), SIGTERM), 0);
    const Exit exit = instances_[first].process->wait_exit();
    EXPECT_EQ(exit.status, 0) << exit.err;
    EXPECT_EQ(sql("SELECT state, count(*) FROM submissions GROUP BY state ORDER BY state"),
              "0|5\n2|1\n");

    // Started again: every one of them runs.
    const std::size_t again = start(env);
    for (const auto& [token, printed] : queued) {
        SCOPED_TRACE(token);
        const HttpResponse done = until_done(again, token);
        ASSERT_EQ(state_of(done), "done") << done.body;
        EXPECT_EQ(printed_by(token, done), printed);
    }
    EXPECT_EQ(printed_by(slow, fetch(again, slow)), "slept\n");
    const std::vector<std::string> counts = {"zembo_submissions{state=\"queued\"} 0",
                                             "zembo_submissions{state=\"running\"} 0",
                                             "zembo_submissions{state=\"done\"} 6"};
    const std::string page = metrics_page_with(instances_[again].metrics_port, counts);
    for (const std::string& line : counts) EXPECT_NE(page.find(line + "\n"), page.npos) << page;
}

TEST_F(PostgresSubmissions, BadSettingsStopStartUp) {
    const std::vector<std::pair<std::map<std::string, std::string>, std::string>> cases = {
        {{{"SUBMISSIONS_DATABASE",
           "host=127.0.0.1 port=" + std::to_string(free_port()) + " user=zembo password=s3cret"}},
         "SUBMISSIONS_DATABASE"},
        {{{"SUBMISSIONS_DATABASE", "not a connection string"}}, "SUBMISSIONS_DATABASE"},
        {{{"SUBMISSIONS_LEASE_MARGIN_SECONDS", "0"}}, "SUBMISSIONS_LEASE_MARGIN_SECONDS"},
        {{{"SUBMISSIONS_LEASE_MARGIN_SECONDS", "86401"}}, "SUBMISSIONS_LEASE_MARGIN_SECONDS"},
        {{{"SUBMISSIONS_LEASE_MARGIN_SECONDS", "soon"}}, "SUBMISSIONS_LEASE_MARGIN_SECONDS"},
    };
    for (const auto& [env, named] : cases) {
        SCOPED_TRACE(named + " " + env.begin()->second);
        auto all = env;
        all["PORT"] = std::to_string(free_port());
        all["STATE_DIR"] = (dir_.path() / "state").string();
        if (!all.count("SUBMISSIONS_DATABASE")) all["SUBMISSIONS_DATABASE"] = database_;
        ServiceProcess service(dir_.path(), all);
        const Exit exit = service.wait_exit();
        EXPECT_EQ(exit.status, 1);
        EXPECT_NE(exit.err.find(named), std::string::npos) << exit.err;
        EXPECT_EQ(exit.err.find("s3cret"), std::string::npos) << exit.err;
    }
}

}  // namespace
}  // namespace zembo_test
