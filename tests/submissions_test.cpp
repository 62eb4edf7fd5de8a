// Submissions against the built service, the real engine and a real SQLite file in the
// service's state folder: submit and fetch (the answer is /api/v2/run's), refusals as
// /api/v2/run's, a batch with a bad member, expiry, long-poll, many clients at once and a
// restart with queued submissions. Every answer recorded with exchange() is checked
// against docs/openapi.yaml once the test is over, as in api_v2_test.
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
#include "service_process.hpp"
#include "submission_client.hpp"
#include "support/shell.hpp"

namespace zembo_test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

const fs::path source_dir = ZEMBO_SOURCE_DIR;
const fs::path binary_dir = ZEMBO_BINARY_DIR;

// How long a test waits for a submission's state before it gives up: far past any run here.
constexpr auto kPatience = std::chrono::seconds(180);

// GoogleTest builds a new fixture for each test, so no folder, port, process or answer record is
// shared between tests. SetUp() only prepares the folder. The test calls start() itself, once it
// has added the templates and chosen the settings it needs, and port_ stays 0 until then. The
// helpers reach the service through exchange(), except for the metrics scrape, and look into its
// store through sql().
class Submissions : public ::testing::Test {
protected:
    void SetUp() override {
        // The folders have to be there before the template is written: an ofstream creates none,
        // and a failed open would go unnoticed here and show up only later, as an unknown
        // language.
        prepare_workdir(dir_.path());
        // A template with room for a program that sleeps for a while.
        std::ofstream(dir_.path() / "lang" / "slow.json")
            << R"({"image":"zembo/bash","file":"main.sh","cmd":"bash main.sh","timeout":60,)"
            << R"("memory":"64m","cpuset":""})";
    }

    // PORT and STATE_DIR are overwritten whatever the caller passes, while RUN_WARM_PER_SHAPE is
    // only a default. Each call takes a new port but the same state folder, which is what lets a
    // test start the service again on the submissions it left behind.
    void start(std::map<std::string, std::string> env = {}) {
        port_ = free_port();
        env["PORT"] = std::to_string(port_);
        env["STATE_DIR"] = state_dir().string();
        if (!env.count("RUN_WARM_PER_SHAPE")) env["RUN_WARM_PER_SHAPE"] = "0";
        // The new process is made before the assignment destroys the old ServiceProcess, so on a
        // second start() the caller must already have waited for the first one to exit, or two
        // services would work on one store.
        service_ = std::make_unique<ServiceProcess>(dir_.path(), env);
        service_->wait_ready(port_);
    }

    fs::path state_dir() const { return dir_.path() / "state"; }

    // What the sqlite3 program reads in the service's store.
    std::string sql(const std::string& query) const {
        // The query stands between single quotes for the shell, so it must not contain one itself.
        // Text values in it are written in double quotes instead, which SQLite reads as a string
        // when no column has that name. The output ends each row with a newline and separates
        // columns with `|`, so callers compare with strings such as "0|5\n2|1\n".
        return shell_output("sqlite3 " + (state_dir() / "submissions.sqlite3").string() + " '" +
                            query + "'");
    }

    // One exchange, recorded for the description check (from any thread).
    HttpResponse exchange(const std::string& raw) {
        // port_ is read without a lock, so start() must not be called while other threads are
        // still exchanging.
        HttpResponse response = http_exchange(port_, raw);
        answers_.add(raw, response);
        return response;
    }

    // Submits one request that must be accepted: its token.
    std::string submit(const std::string& body) {
        // The EXPECTs don't stop the caller. If the request is refused, the failure is noted with
        // the body, and then at("token") throws because the member isn't there. In a client thread
        // that exception travels through the future and comes out of get().
        const HttpResponse response = exchange(post("/api/v2/submissions", body));
        EXPECT_EQ(response.status_line, "HTTP/1.1 202 Accepted") << response.body;
        const json::object answer = json::parse(response.body).as_object();
        const std::string token(answer.at("token").as_string());
        EXPECT_EQ(answer.at("state"), "queued");
        EXPECT_EQ(answer.at("location"), json::value("/api/v2/submissions/" + token));
        EXPECT_EQ(response.header("location"), "/api/v2/submissions/" + token);
        return token;
    }

    HttpResponse fetch(const std::string& token, const std::string& query = "") {
        return exchange(get("/api/v2/submissions/" + token + query));
    }

    // Meant for answers that hold a submission: an error body has no `state`, so at() would throw
    // after the failed EXPECT. Callers that may meet another status check it first.
    std::string state_of(const HttpResponse& response) {
        EXPECT_EQ(response.status_line, "HTTP/1.1 200 OK") << response.body;
        return std::string(json::parse(response.body).at("state").as_string());
    }

    // Fetches the submission (long-polling) until it is done: its last answer.
    HttpResponse until_done(const std::string& token) {
        const auto give_up = std::chrono::steady_clock::now() + kPatience;
        while (true) {
            // The service holds each request for up to 20 seconds, so the loop needs no sleep of
            // its own. The deadline is looked at only after an answer, so the whole wait can run
            // past kPatience by about one long-poll. The last answer is returned even when it
            // isn't done, which is why callers check its state.
            HttpResponse response = fetch(token, "?wait=20");
            // The status comes first so that a 404, whose body has no `state`, is returned to the
            // caller and never reaches state_of().
            if (status_of(response) != 200 || state_of(response) == "done" ||
                std::chrono::steady_clock::now() > give_up) {
                return response;
            }
        }
    }

    // Fetches the submission until `state` (and fails when it never comes).
    void until_state(const std::string& token, const std::string& state) {
        const auto give_up = std::chrono::steady_clock::now() + kPatience;
        // Only an exact match ends the loop, and the state is sampled about every 50 ms. A
        // short-lived state can slip between two fetches, after which the loop would go on until
        // kPatience is over. Waiting for "running" therefore needs a program that sleeps.
        while (state_of(fetch(token)) != state) {
            // A fatal assertion returns from this helper only. The calling test records the
            // failure and carries on with its next line.
            ASSERT_LT(std::chrono::steady_clock::now(), give_up) << token << " never " << state;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // Scrapes the metrics listener until its page has every one of `lines`.
    static void until_metrics(int metrics_port, const std::vector<std::string>& lines) {
        const auto give_up = std::chrono::steady_clock::now() + kPatience;
        std::string page;
        while (std::chrono::steady_clock::now() < give_up) {
            page = http_exchange(metrics_port, "GET /metrics HTTP/1.1\r\nhost: x\r\n\r\n").body;
            bool all = true;
            // All the lines must be on one page, so they describe the same scrape. The newline
            // keeps a number from matching the start of a longer one: "zembo_connections_open 17"
            // must not be found in "zembo_connections_open 170".
            for (const std::string& line : lines) all = all && page.find(line + "\n") != page.npos;
            if (all) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << "the metrics never showed the lines; the last page:\n" << page;
    }

    // Members are destroyed in reverse order, so service_ goes before the folder its process works
    // in. Keep dir_ declared ahead of it.
    TempDir dir_;
    int port_ = 0;
    std::unique_ptr<ServiceProcess> service_;
    // Every answer received is checked against the description, whatever the test asserted.
    AnswerRecord answers_{"submissions"};
};

TEST_F(Submissions, DoneAnswerIsTheAnswerOfTheRun) {
    start();
    struct Case {
        const char* name;
        std::string body;
    };
    // A program that exits with 3 or fails a test still makes a done submission: in the second
    // case 2+2 prints 4 where 5 is expected, and that verdict is part of the answer, not an error
    // of the submission.
    const std::vector<Case> cases = {
        {"input", echo_request("hello")},
        {"tests, one failing",
         R"json({"lang":"bash","code":"read a b; echo $((a+b))","tests":[)json"
         R"({"input":"1 2","expected":"3"},{"input":"2 2","expected":"5"}]})"},
        {"exit status and stderr", R"({"lang":"bash","code":"echo oops >&2; exit 3"})"},
        {"files beside the main file",
         R"({"lang":"bash","code":"cat extra.txt","files":[{"name":"extra.txt","content":"x"}]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string token = submit(c.body);
        const HttpResponse done = until_done(token);
        ASSERT_EQ(state_of(done), "done") << done.body;
        // answer_of() cuts the answer out as raw bytes, without parsing and writing it again, so
        // the comparison below also covers member order and spacing. It depends on the exact head
        // of a done body, hence the ASSERT before it.
        const auto [status, answer] = answer_of(token, done.body);
        // The same body is run a second time, so times and memory will differ. without_measures()
        // sets them to 0 on both sides, whether they were a number or null, and everything else
        // has to be equal.
        const HttpResponse run = exchange(post("/api/v2/run", c.body));
        EXPECT_EQ(status, status_of(run));
        EXPECT_EQ(without_measures(answer), without_measures(run.body));
        // Fetched again, it is the same.
        EXPECT_EQ(fetch(token).body, done.body);
    }
    // In the store, state 2 is done. The four cases must give exactly "4\n", so the runs made
    // through /api/v2/run leave no such row.
    EXPECT_EQ(sql("SELECT count(*) FROM submissions WHERE state = 2"),
              std::to_string(cases.size()) + "\n");
}

TEST_F(Submissions, RefusalAtRunTimeIsTheRunsRefusal) {
    // The template is there when the submission comes, and gone when its turn comes.
    fs::copy_file(dir_.path() / "lang" / "bash.json", dir_.path() / "lang" / "gone.json");
    // With one run in flight, the sleeping program holds the only slot. It must be seen running
    // before the second request is sent, so that the second one is certain to wait while its
    // template is removed. All of that has to fit into the 3 seconds of sleep.
    start({{"RUNS_IN_FLIGHT", "1"}});
    const std::string slow = submit(R"({"lang":"slow","code":"sleep 3; echo slept"})");
    until_state(slow, "running");
    const std::string body = R"({"lang":"gone","code":"echo never"})";
    const std::string token = submit(body);
    EXPECT_EQ(state_of(fetch(token)), "queued");
    fs::remove(dir_.path() / "lang" / "gone.json");

    const HttpResponse done = until_done(token);
    ASSERT_EQ(state_of(done), "done") << done.body;
    const auto [status, answer] = answer_of(token, done.body);
    const HttpResponse run = exchange(post("/api/v2/run", body));
    // The fetch itself answers 200 with state "done"; the 404 is the run's status carried inside
    // the body. A refusal has no measures, so the two answers are compared byte for byte.
    EXPECT_EQ(status, 404);
    EXPECT_EQ(status, status_of(run));
    EXPECT_EQ(answer, run.body);
    EXPECT_EQ(json::parse(answer).at("error").at("kind"), "unknown_language");
}

TEST_F(Submissions, RefusedAsTheRunIsRefusedAndNothingStored) {
    start();
    struct Case {
        const char* name;
        std::string body;
        // Only the last case sets this. Its body would be accepted as JSON, so the type alone
        // causes the refusal.
        std::string content_type = "application/json";
    };
    const std::string big_code(409601, 'x');
    const std::vector<Case> cases = {
        {"not JSON", "{\"lang\":"},
        {"not an object", "\"bash\""},
        {"no code", R"({"lang":"bash"})"},
        {"unknown language", R"({"lang":"cobol-85","code":"x"})"},
        {"limit above the template's", R"({"lang":"bash","code":"echo","timeout":600})"},
        {"code too large", R"({"lang":"bash","code":")" + big_code + "\"}"},
        {"not JSON by its type", R"({"lang":"bash","code":"echo"})", "text/plain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpResponse submitted =
            exchange(post("/api/v2/submissions", c.body, c.content_type));
        const HttpResponse run = exchange(post("/api/v2/run", c.body, c.content_type));
        EXPECT_NE(status_of(submitted), 202);
        // No status is written down for these cases: /api/v2/run is the reference. If the run's
        // refusal changes, the submission's has to change with it.
        EXPECT_EQ(submitted.status_line, run.status_line);
        EXPECT_EQ(submitted.body, run.body);
    }
    // Refusals of the submission's own members and of the batch's form.
    struct Own {
        const char* name;
        std::string body;
        std::string kind;
    };
    // The run has no counterpart to compare with here, so the status and kind are spelled out.
    // Each body is otherwise acceptable: the callback cases carry a valid bash program, and the 21
    // members would each pass alone, so only their number can be refused.
    const std::vector<Own> own = {
        {"callback not http", R"({"lang":"bash","code":"echo","callback_url":"ftp://127.0.0.1/"})",
         "bad_member"},
        {"callback not a string", R"({"lang":"bash","code":"echo","callback_url":7})",
         "bad_member"},
        {"callback with user", R"({"lang":"bash","code":"echo","callback_url":"http://u@h/"})",
         "bad_member"},
        {"empty batch", "[]", "bad_member"},
        {"batch of 21",
         "[" +
             [] {
                 std::string members;
                 for (int i = 0; i < 21; ++i)
                     members += std::string(i ? "," : "") + echo_request("x");
                 return members;
             }() +
             "]",
         "bad_member"},
    };
    for (const Own& c : own) {
        SCOPED_TRACE(c.name);
        const HttpResponse submitted = exchange(post("/api/v2/submissions", c.body));
        EXPECT_EQ(status_of(submitted), 422) << submitted.body;
        EXPECT_EQ(json::parse(submitted.body).at("error").at("kind"), json::value(c.kind));
    }
    // One count covers both groups of cases, since all of them went to the same store.
    EXPECT_EQ(sql("SELECT count(*) FROM submissions"), "0\n");
}

// A batch's requests are read as /api/v2/run reads each: written again after the batch is
// parsed, a request would keep only the last of a member given twice, and the batch's parse
// must let each request nest as deep as the run takes it.
TEST_F(Submissions, BatchReadsEachRequestAsTheRunDoes) {
    start();
    // 100 nested arrays are well past the 32 levels that Boost.JSON's parser allows by default.
    // Inside the batch the value lies one level deeper than in the request alone, so a limit that
    // just suits the run would be too low for the batch.
    const std::string deep = std::string(100, '[') + std::string(100, ']');
    // Every one of these is refused, so nothing waits for a run. They also show the order of the
    // checks: a repeated known member is reported even when the language is unknown, while the
    // repeated `extra` is passed over and the language is what gets refused.
    const std::vector<std::string> requests = {
        R"({"lang":"bash","lang":"cobol-85","code":"x"})",
        R"({"lang":"cobol-85","code":"x","tests":[{"input":"","input":"1"}]})",
        R"({"lang":"cobol-85","code":"x","extra":1,"extra":)" + deep + "}",
        R"("not an object")",
        R"({"lang":"cobol-85","code":"x","code":"y"})",
    };
    std::string batch = "[";
    // The batch is joined as text, because building it from JSON objects would drop the repeated
    // members under test. It starts as "[", of size 1, so the first request gets no comma.
    for (const std::string& request : requests) batch += (batch.size() > 1 ? "," : "") + request;
    batch += "]";
    const HttpResponse response = exchange(post("/api/v2/submissions", batch));
    // The batch is accepted as a whole even though each member is refused; the refusals are in the
    // items, in the order of the requests.
    ASSERT_EQ(response.status_line, "HTTP/1.1 202 Accepted") << response.body;
    const json::array items = json::parse(response.body).at("submissions").as_array();
    ASSERT_EQ(items.size(), requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(requests[i].substr(0, 60));
        const HttpResponse run = exchange(post("/api/v2/run", requests[i]));
        EXPECT_EQ(json::value(status_of(run)), items[i].at("status"));
        EXPECT_EQ(json::parse(run.body).at("error"), items[i].at("error"));
    }
    EXPECT_EQ(items[0].at("error").at("message"), "`lang` is given twice");
    EXPECT_EQ(items[1].at("error").at("message"), "`tests[0].input` is given twice");
    EXPECT_EQ(items[2].at("error").at("kind"), "unknown_language");
    EXPECT_EQ(items[4].at("error").at("message"), "`code` is given twice");
    EXPECT_EQ(sql("SELECT count(*) FROM submissions"), "0\n");
}

TEST_F(Submissions, BatchRefusesABadMemberAloneAndRunsTheOthers) {
    start();
    // The bad member stands in the middle, so the test would notice if a refusal stopped the
    // members after it or shifted the items against the requests.
    const std::string batch = "[" + echo_request("first") + R"(,{"lang":"cobol-85","code":"x"},)" +
                              R"({"lang":"bash","code":"echo third",)" +
                              R"("callback_url":"http://127.0.0.1:9/hook"}])";
    const HttpResponse response = exchange(post("/api/v2/submissions", batch));
    ASSERT_EQ(response.status_line, "HTTP/1.1 202 Accepted") << response.body;
    const json::array items = json::parse(response.body).at("submissions").as_array();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[1].at("status"), 404);
    EXPECT_EQ(items[1].at("error").at("kind"), "unknown_language");
    EXPECT_FALSE(items[1].as_object().contains("token"));
    const std::string first(items[0].at("token").as_string());
    const std::string third(items[2].at("token").as_string());
    EXPECT_NE(first, third);
    EXPECT_EQ(items[2].at("location"), json::value("/api/v2/submissions/" + third));
    // The callback address is kept with its submission (nothing is sent to it yet).
    EXPECT_EQ(sql("SELECT callback_url FROM submissions WHERE token = \"" + third + "\""),
              "http://127.0.0.1:9/hook\n");
    for (const auto& [token, printed] :
         {std::pair{first, "first\n"}, std::pair{third, "third\n"}}) {
        SCOPED_TRACE(token);
        const HttpResponse done = until_done(token);
        ASSERT_EQ(state_of(done), "done");
        EXPECT_EQ(printed_by(token, done), printed);
    }
    // Two rows for three members: the refused one left nothing in the store.
    EXPECT_EQ(sql("SELECT count(*) FROM submissions"), "2\n");
}

TEST_F(Submissions, UnknownTokensAndBadWaits) {
    start();
    const std::string token = submit(echo_request("x"));
    struct Case {
        const char* name;
        std::string path;
        int status;
        std::string kind;
    };
    // The bad waits use a token that exists, so the 422 can only come from `wait`. Together with
    // the long-poll test, which is served with wait=60, the 61 here pins the bound from both
    // sides.
    const std::vector<Case> cases = {
        {"never made", "/api/v2/submissions/0b7e8f52-2c3a-4d1e-9f0a-1b2c3d4e5f60", 404,
         "unknown_submission"},
        {"not a token", "/api/v2/submissions/abc", 404, "unknown_submission"},
        {"a token in upper case",
         "/api/v2/submissions/" +
             [&token] {
                 std::string upper = token;
                 for (char& c : upper) c = static_cast<char>(std::toupper(c));
                 return upper;
             }(),
         404, "unknown_submission"},
        {"wait past the bound", "/api/v2/submissions/" + token + "?wait=61", 422, "bad_member"},
        {"wait not a number", "/api/v2/submissions/" + token + "?wait=soon", 422, "bad_member"},
        {"wait negative", "/api/v2/submissions/" + token + "?wait=-1", 422, "bad_member"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpResponse response = exchange(get(c.path));
        EXPECT_EQ(status_of(response), c.status) << response.body;
        EXPECT_EQ(json::parse(response.body).at("error").at("kind"), json::value(c.kind));
    }
    // Only GET is served on a token's path.
    const HttpResponse other = http_exchange(port_, post("/api/v2/submissions/" + token, "{}"));
    EXPECT_EQ(status_of(other), 405);
    EXPECT_EQ(other.header("allow"), "GET");
}

TEST_F(Submissions, ResultIsRemovedAfterTheKeepTime) {
    start({{"SUBMISSIONS_KEEP_SECONDS", "1"}});
    const std::string token = submit(echo_request("brief"));
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    // Queued, running or done at first; then gone from the answers and from the file.
    EXPECT_EQ(status_of(fetch(token)), 200);
    while (status_of(fetch(token)) == 200) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "never expired";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const HttpResponse gone = fetch(token);
    EXPECT_EQ(status_of(gone), 404);
    EXPECT_EQ(json::parse(gone.body).at("error").at("kind"), "unknown_submission");
    // The answer turning 404 doesn't prove that the row is gone, so the file is polled separately,
    // within the same deadline.
    while (sql("SELECT count(*) FROM submissions") != "0\n") {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "never removed from the store";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

TEST_F(Submissions, LongPollWaitsOnATimerNotOnItsThread) {
    const int metrics_port = free_port();
    start({{"RUNS_IN_FLIGHT", "1"}, {"METRICS_PORT", std::to_string(metrics_port)}});
    // The 8 seconds of sleep are the window for everything up to the check that the polls are
    // still pending: the one-second wait, opening the polls, the scrape and the two requests. A
    // shorter sleep would make the test fail on a slow machine.
    const std::string slow = submit(R"({"lang":"slow","code":"sleep 8; echo slept"})");
    until_state(slow, "running");
    const std::string queued = submit(echo_request("after"));

    // A short wait ends with the state it has then.
    EXPECT_EQ(state_of(fetch(queued, "?wait=1")), "queued");

    // More long-polls than the service has I/O threads (one per processor): had each held
    // its thread, nothing else would be answered until the run is done.
    const std::size_t polls = 2 * std::thread::hardware_concurrency() + 1;
    std::vector<std::future<HttpResponse>> polled;
    for (std::size_t i = 0; i < polls; ++i) {
        // std::launch::async is needed: a deferred call would open its connection only at get(),
        // and the connection count below would never be reached. The poll's 60 seconds outlast the
        // 8-second run, so it is the end of the run that answers it and not its own timer.
        polled.push_back(std::async(std::launch::async, [&] { return fetch(slow, "?wait=60"); }));
    }
    // Every one of them has its connection (and no other connection is open).
    until_metrics(metrics_port, {"zembo_connections_open " + std::to_string(polls)});
    const HttpResponse languages = exchange(get("/api/v2/languages"));
    EXPECT_EQ(status_of(languages), 200);
    // This shows that the run was still going after the languages were served; without it, a quick
    // answer could merely mean that the run had ended and freed the threads.
    EXPECT_EQ(state_of(fetch(slow)), "running");
    EXPECT_EQ(polled.front().wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "a long-poll ended before the run did";
    // Each is answered once the run is done.
    for (auto& poll : polled) {
        const HttpResponse done = poll.get();
        ASSERT_EQ(state_of(done), "done") << done.body;
        EXPECT_EQ(printed_by(slow, done), "slept\n");
    }
    EXPECT_EQ(state_of(until_done(queued)), "done");
}

TEST_F(Submissions, ManyClientsEachTokenAnsweredOnceAndRightly) {
    start({{"RUNS_IN_FLIGHT", "6"}});
    constexpr int kClients = 8;
    constexpr int kEach = 25;
    std::vector<std::future<std::map<std::string, std::string>>> clients;
    for (int c = 0; c < kClients; ++c) {
        // `c` is copied because the loop changes it while the thread runs. Each client fills a map
        // of its own, so submitting needs no lock; the maps are merged on the test's thread
        // afterwards.
        clients.push_back(std::async(std::launch::async, [this, c] {
            std::map<std::string, std::string> mine;  // token -> what it prints
            for (int i = 0; i < kEach; ++i) {
                const std::string text =
                    "client " + std::to_string(c) + " run " + std::to_string(i);
                mine[submit(echo_request(text))] = text + "\n";
            }
            return mine;
        }));
    }
    std::map<std::string, std::string> all;
    for (auto& client : clients) {
        for (auto& [token, printed] : client.get()) {
            // emplace() refuses a token that another client already has. A token repeated within
            // one client would just overwrite its entry in `mine`, and is caught by the size check
            // that follows.
            EXPECT_TRUE(all.emplace(token, printed).second) << "token given twice: " << token;
        }
    }
    // This must be fatal: the loop below advances `it` exactly 8 × 25 = 200 times and would run
    // past the end of a smaller map.
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kClients * kEach));
    std::vector<std::future<int>> checkers;
    std::mutex failures_mutex;
    std::vector<std::string> failures;
    auto it = all.begin();
    for (int c = 0; c < kClients; ++c) {
        std::vector<std::pair<std::string, std::string>> share;
        for (int i = 0; i < kEach; ++i, ++it) share.push_back(*it);
        // `share` is copied since it ends with this turn of the loop, while the mutex and the
        // failures are shared by reference.
        checkers.push_back(std::async(std::launch::async, [&, share] {
            int right = 0;
            for (const auto& [token, printed] : share) {
                const HttpResponse done = until_done(token);
                // The state is checked before printed_by(), which would throw on a body that isn't
                // done. A wrong answer is thus kept as a failure with its token and body, and the
                // other tokens are still checked.
                if (status_of(done) == 200 &&
                    done.body.find("\"state\":\"done\"") != done.body.npos &&
                    printed_by(token, done) == printed) {
                    ++right;
                } else {
                    std::lock_guard lock(failures_mutex);
                    failures.push_back(token + ": " + done.body);
                }
            }
            return right;
        }));
    }
    int right = 0;
    // get() waits for each checker, so `failures` can be read below without its lock.
    for (auto& checker : checkers) right += checker.get();
    EXPECT_EQ(right, kClients * kEach);
    for (const auto& failure : failures) ADD_FAILURE() << failure;
    // The 200 is kClients * kEach written out, so it must change along with them.
    EXPECT_EQ(sql("SELECT count(*) FROM submissions WHERE state = 2"), "200\n");
}

TEST_F(Submissions, RestartLosesNoQueuedSubmission) {
    const int metrics_port = free_port();
    // Kept apart so that both starts use the same settings. The metrics port stays the same across
    // the restart, while start() picks a new service port.
    const std::map<std::string, std::string> env = {{"RUNS_IN_FLIGHT", "1"},
                                                    {"METRICS_PORT", std::to_string(metrics_port)}};
    start(env);
    const std::string slow = submit(R"({"lang":"slow","code":"sleep 8; echo slept"})");
    until_state(slow, "running");
    std::map<std::string, std::string> queued;  // token -> what it prints
    for (int i = 0; i < 5; ++i) {
        const std::string text = "queued " + std::to_string(i);
        queued[submit(echo_request(text))] = text + "\n";
    }
    for (const auto& [token, printed] : queued) EXPECT_EQ(state_of(fetch(token)), "queued");
    until_metrics(metrics_port, {"zembo_submissions{state=\"queued\"} 5",
                                 "zembo_submissions{state=\"running\"} 1"});

    // Stopped while they wait: the run in progress ends, the queued ones stay queued.
    ASSERT_EQ(::kill(service_->pid(), SIGTERM), 0);
    // The exit has to be awaited before the store is read and before start() is called again. It
    // takes as long as the sleeping program still has to run.
    const Exit exit = service_->wait_exit();
    EXPECT_EQ(exit.status, 0) << exit.err;
    // State 0 is queued and 2 is done: five waiting, one finished. GROUP BY gives a row for each
    // state present, so a submission left in any other state would add a line and fail the
    // comparison.
    EXPECT_EQ(sql("SELECT state, count(*) FROM submissions GROUP BY state ORDER BY state"),
              "0|5\n2|1\n");

    // Started again on the same folder: every one of them runs.
    start(env);
    for (const auto& [token, printed] : queued) {
        SCOPED_TRACE(token);
        const HttpResponse done = until_done(token);
        ASSERT_EQ(state_of(done), "done") << done.body;
        EXPECT_EQ(printed_by(token, done), printed);
    }
    // The first process ran this one, so its answer can only come from the state folder.
    const HttpResponse first = fetch(slow);
    EXPECT_EQ(printed_by(slow, first), "slept\n");
    // Six done is the five run now plus the one finished before the restart, so the number covers
    // what the store holds and not just what this process ran.
    until_metrics(metrics_port, {"zembo_submissions{state=\"queued\"} 0",
                                 "zembo_submissions{state=\"running\"} 0",
                                 "zembo_submissions{state=\"done\"} 6"});
}

TEST_F(Submissions, BadSettingsStopStartUp) {
    // A file where the state folder should be.
    std::ofstream(dir_.path() / "not-a-folder") << "x";
    const std::vector<std::pair<std::map<std::string, std::string>, std::string>> cases = {
        {{{"SUBMISSIONS_KEEP_SECONDS", "0"}}, "SUBMISSIONS_KEEP_SECONDS"},
        {{{"SUBMISSIONS_KEEP_SECONDS", "a day"}}, "SUBMISSIONS_KEEP_SECONDS"},
        {{{"SUBMISSIONS_KEEP_SECONDS", "315360001"}}, "SUBMISSIONS_KEEP_SECONDS"},
        {{{"STATE_DIR", ""}}, "STATE_DIR"},
        {{{"STATE_DIR", (dir_.path() / "not-a-folder").string()}}, "STATE_DIR"},
        {{{"STATE_DIR", (dir_.path() / "not-a-folder" / "below").string()}}, "STATE_DIR"},
    };
    for (const auto& [env, named] : cases) {
        SCOPED_TRACE(named + " " + env.begin()->second);
        auto all = env;
        all["PORT"] = std::to_string(free_port());
        // The process is made directly because start() would overwrite STATE_DIR and then wait for
        // a service that is expected to exit.
        ServiceProcess service(dir_.path(), all);
        const Exit exit = service.wait_exit();
        EXPECT_EQ(exit.status, 1);
        // The message must name the variable at fault, so exiting with 1 for some other reason
        // doesn't pass.
        EXPECT_NE(exit.err.find(named), std::string::npos) << exit.err;
    }
}

}  // namespace
}  // namespace zembo_test
