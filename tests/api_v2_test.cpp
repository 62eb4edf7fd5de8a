// The second API against the built service and the real engine: the language list, every
// member of a run request and every refusal, as tables. Every answer a test receives is
// also checked against the OpenAPI description (docs/openapi.yaml) by the validator of
// tests/openapi, once the test is over.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "answer_record.hpp"
#include "service_process.hpp"
#include "support/shell.hpp"

namespace zembo_test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Starts the service in a fresh directory of templates, sends it raw HTTP requests and checks the
// JSON that comes back. A test calls start first, then exchange, or run when it expects a 200 with
// an object. Both append each answer to a file named after the test, which TearDown hands to the
// validator, so an answer can fail a test even when its own assertions hold. The two paths here
// come from the build and locate the description, the validator and that file.
const fs::path source_dir = ZEMBO_SOURCE_DIR;
const fs::path binary_dir = ZEMBO_BINARY_DIR;

// Writes the request by hand so that a test can send what a client library would refuse or
// correct. An empty content_type leaves the header out.
std::string request(const std::string& method, const std::string& path, const std::string& body,
                    const std::string& content_type = "application/json") {
    std::string raw = method + " " + path + " HTTP/1.1\r\nhost: x\r\n";
    if (!content_type.empty()) raw += "content-type: " + content_type + "\r\n";
    // A POST states its length even when the body is empty, so the service can tell where the
    // request ends.
    if (!body.empty() || method == "POST") {
        raw += "content-length: " + std::to_string(body.size()) + "\r\n";
    }
    return raw + "\r\n" + body;
}

std::string post_v2(const json::value& body) { return post_run_v2(json::serialize(body)); }

// "HTTP/1.1 " takes nine characters, so the code starts at index 9. A status line shorter than
// that, such as an empty one, makes substr throw and fails the test.
std::string status_of(const HttpResponse& response) {
    // "HTTP/1.1 200 OK" -> "200"
    return response.status_line.substr(9, 3);
}

class ApiV2 : public ::testing::Test {
protected:
    void SetUp() override {
        prepare_workdir(dir_.path());
        const fs::path lang = dir_.path() / "lang";
        // The C template whose build leaves a trace: every run tells how many builds ran.
        std::ofstream(lang / "c_once.json")
            << R"({"name":"C counted","image":"zembo/gcc","file":"main.c","prev_cmd":null,)"
            << R"("cmd":"gcc -O2 -o main main.c && ./main","timeout":10,"memory":"256m",)"
            << R"("cpuset":"","build":"gcc -O2 -o main main.c && echo built >> /tmp/builds",)"
            << R"("run":"./main && wc -l < /tmp/builds >&2"})";
        std::ofstream(lang / "broken.json") << "{ \"image\": ";
        std::ofstream(lang / "bad_steps.json")
            << R"({"image":"zembo/bash","file":"main.sh","prev_cmd":null,"cmd":"bash main.sh",)"
            << R"("timeout":5,"memory":"128m","cpuset":"","run":7})";
    }

    // Takes the map by value and completes it. PORT is overwritten in all cases, while
    // RUN_WARM_PER_SHAPE becomes 0 only if the test has not set it.
    void start(std::map<std::string, std::string> env = {}) {
        port_ = free_port();
        env["PORT"] = std::to_string(port_);
        if (!env.count("RUN_WARM_PER_SHAPE")) env["RUN_WARM_PER_SHAPE"] = "0";
        service_ = std::make_unique<ServiceProcess>(dir_.path(), env);
        // Tests send their first request right after start returns, so the wait belongs here.
        service_->wait_ready(port_);
    }

    // One exchange, recorded for the description check.
    HttpResponse exchange(const std::string& raw) {
        HttpResponse response = http_exchange(port_, raw);
        answers_.add(raw, response);
        return response;
    }

    // A run that must be answered 200 with JSON: the answer.
    json::object run(const json::value& body) {
        const HttpResponse response = exchange(post_v2(body));
        // A wrong status is reported but does not stop the function, so the body is still parsed
        // and shown.
        EXPECT_EQ(response.status_line, "HTTP/1.1 200 OK") << response.body;
        EXPECT_EQ(response.header("content-type"), "application/json");
        json::error_code ec;
        json::value answer = json::parse(response.body, ec);
        if (ec || !answer.is_object()) {
            // ASSERT macros return void and cannot be used in a function with a result. The
            // failure is recorded and an empty object returned; a later at() on it throws and ends
            // the test.
            ADD_FAILURE() << "not a JSON object: " << response.body;
            return {};
        }
        return answer.as_object();
    }

    TempDir dir_;
    int port_ = 0;
    std::unique_ptr<ServiceProcess> service_;
    // Every answer received is checked against the description, whatever the test asserted.
    AnswerRecord answers_{"api-v2"};
};

// Ends with status 4 unless two numbers are read, so a test whose input does not arrive shows up
// in exit_code instead of as a wrong sum.
const char* kSumC =
    "#include <stdio.h>\n"
    "int main(void) { long a, b; if (scanf(\"%ld %ld\", &a, &b) != 2) return 4;\n"
    "  printf(\"%ld\\n\", a + b); return 0; }\n";

TEST_F(ApiV2, LanguagesListsTheValidTemplatesAsTheyAreNow) {
    start();
    HttpResponse response = exchange(request("GET", "/api/v2/languages", "", ""));
    ASSERT_EQ(response.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(response.header("content-type"), "application/json");
    const json::array list = json::parse(response.body).as_array();
    std::vector<std::string> keys;
    for (const auto& member : list) keys.emplace_back(member.at("lang").as_string());
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    const auto find = [&list](std::string_view key) -> const json::object* {
        for (const auto& member : list) {
            if (member.at("lang").as_string() == key) return &member.as_object();
        }
        return nullptr;
    };
    const json::object* c = find("c_once");
    ASSERT_NE(c, nullptr) << response.body;
    EXPECT_EQ(json::serialize(*c),
              R"({"lang":"c_once","name":"C counted","timeout":10,"memory":"256m","tests":true})");
    ASSERT_NE(find("python"), nullptr);
    EXPECT_EQ(find("python")->at("tests"), false);
    // Files that are no valid template are left out, and said so in the log.
    EXPECT_EQ(find("broken"), nullptr);
    EXPECT_EQ(find("bad_steps"), nullptr);
    std::string log = service_->out() + service_->err();
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         log.find("lang/bad_steps.json") == std::string::npos &&
         std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        log = service_->out() + service_->err();
    }
    EXPECT_NE(log.find("lang/broken.json is not a valid template"), std::string::npos) << log;
    EXPECT_NE(log.find("lang/bad_steps.json is not a valid template"), std::string::npos) << log;

    // Templates stay hot: one added now is listed at once, one removed is gone.
    fs::copy_file(dir_.path() / "lang" / "python.json", dir_.path() / "lang" / "python_new.json");
    fs::remove(dir_.path() / "lang" / "c_once.json");
    response = exchange(request("GET", "/api/v2/languages", "", ""));
    EXPECT_NE(response.body.find(R"("lang":"python_new")"), std::string::npos);
    EXPECT_EQ(response.body.find(R"("lang":"c_once")"), std::string::npos);
}

// The template `key` as the list shows it ("" when it is left out), from one GET.
std::string listed(int port, const std::string& key) {
    const HttpResponse response = http_exchange(port, request("GET", "/api/v2/languages", "", ""));
    const json::value list = json::parse(response.body);
    for (const auto& member : list.as_array()) {
        if (member.at("lang").as_string() == key) return json::serialize(member);
    }
    return "";
}

// A template of the bash image named `name`, with time limit `timeout`.
std::string bash_template(const std::string& name, int timeout = 5) {
    return R"({"name":")" + name + R"(","image":"zembo/bash","file":"main.sh","prev_cmd":null,)" +
           R"("cmd":"bash main.sh","timeout":)" + std::to_string(timeout) +
           R"(,"memory":"128m","cpuset":""})";
}

// How many times the service read lang/ for the list, from its metrics page.
long list_reads(int metrics_port) {
    const std::string page = metrics_page(metrics_port);
    const std::string name = "\nzembo_language_list_reads_total ";
    const std::size_t at = page.find(name);
    if (at == std::string::npos) return -1;
    return std::stol(page.substr(at + name.size()));
}

// Each kind of change to lang/ shows at the next request, and nothing else reads lang/ again.
TEST_F(ApiV2, LanguagesShowEveryChangeAtTheNextRequestAndNoReadWithout) {
    const int metrics_port = free_port();
    start({{"METRICS_PORT", std::to_string(metrics_port)}});
    const fs::path lang = dir_.path() / "lang";
    const auto entry = [](const std::string& name, int timeout) {
        return R"({"lang":"t","name":")" + name + R"(","timeout":)" + std::to_string(timeout) +
               R"(,"memory":"128m","tests":false})";
    };
    struct Case {
        const char* name;
        std::function<void()> change;
        std::string listed;  // the entry of `t` after it
    };
    const std::vector<Case> cases = {
        {"added", [&] { std::ofstream(lang / "t.json") << bash_template("T one"); },
         entry("T one", 5)},
        {"written over in place (cp)",
         [&] {
             std::ofstream(dir_.path() / "t.src") << bash_template("T two", 3);
             shell_output("cp " + (dir_.path() / "t.src").string() + " " +
                          (lang / "t.json").string());
         },
         entry("T two", 3)},
        {"saved by a rename over it",
         [&] {
             std::ofstream(lang / ".t.json.swp") << bash_template("T three", 2);
             fs::rename(lang / ".t.json.swp", lang / "t.json");
         },
         entry("T three", 2)},
        {"broken", [&] { std::ofstream(lang / "t.json") << R"({"name":"T four",)"; }, ""},
        {"mended", [&] { std::ofstream(lang / "t.json") << bash_template("T five"); },
         entry("T five", 5)},
        {"removed", [&] { fs::remove(lang / "t.json"); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        EXPECT_EQ(listed(port_, "t"), c.listed);
    }

    // No change, no read: the count stays however many requests come.
    const long reads = list_reads(metrics_port);
    EXPECT_GE(reads, static_cast<long>(cases.size()) + 1);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(status_of(exchange(request("GET", "/api/v2/languages", "", ""))), "200");
    }
    std::ofstream(lang / "README.txt") << "not a template";
    EXPECT_EQ(listed(port_, "python").empty(), false);
    EXPECT_EQ(list_reads(metrics_port), reads);
    EXPECT_NE(metrics_page(metrics_port).find("\nzembo_language_list_watched 1\n"),
              std::string::npos);
}

// Clients asking while a template is replaced again and again never get a version older
// than the last replacement that was complete when they asked.
TEST_F(ApiV2, LanguagesUnderARequestStormAreNeverOlderThanTheLastCompleteChange) {
    start();
    const fs::path lang = dir_.path() / "lang";
    std::ofstream(lang / "t.json") << bash_template("v0");
    constexpr int kVersions = 60;
    std::atomic<int> complete{0};
    std::atomic<bool> done{false};
    std::atomic<int> stale{0};
    std::atomic<int> asked{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) {
        clients.emplace_back([&] {
            while (!done.load()) {
                const int before = complete.load();
                const std::string entry = listed(port_, "t");
                const std::size_t at = entry.find(R"("name":"v)");
                // Left out: a write in place caught half done, the next change in progress.
                if (at != std::string::npos && std::stoi(entry.substr(at + 9)) < before) {
                    stale.fetch_add(1);
                }
                asked.fetch_add(1);
            }
        });
    }
    for (int v = 1; v <= kVersions; ++v) {
        // Built in steps: g++ 12 at -O3 takes "v" + a temporary for an overlapping copy.
        std::string name = "v";
        name += std::to_string(v);
        if (v % 2 == 0) {
            std::ofstream(lang / "t.json.new") << bash_template(name);
            fs::rename(lang / "t.json.new", lang / "t.json");
        } else {
            std::ofstream(lang / "t.json") << bash_template(name);
        }
        complete.store(v);
        // Each change waits for one answer at least, so that the clients ask between changes.
        for (const int seen = asked.load(); asked.load() < seen + 2;) std::this_thread::yield();
    }
    done.store(true);
    for (auto& client : clients) client.join();
    EXPECT_EQ(stale.load(), 0) << "of " << asked.load() << " answers";
    EXPECT_NE(listed(port_, "t").find(R"("name":"v)" + std::to_string(kVersions) + "\""),
              std::string::npos);
}

// Every refusal, by cause: its status and kind, the body JSON and in English.
TEST_F(ApiV2, RefusalsNameTheirCause) {
    start();
    const std::string big(409601, 'x');
    const std::string long_input(20481, 'x');
    json::array seventeen_files;
    for (int i = 0; i < 17; ++i) {
        seventeen_files.push_back(json::object{{"name", "f" + std::to_string(i)}, {"content", ""}});
    }
    json::array too_many_tests;
    for (int i = 0; i < 65; ++i) too_many_tests.push_back(json::object{{"input", ""}});
    struct Case {
        std::string name;
        std::string raw;
        std::string status;
        std::string kind;
        std::string message_part;
    };
    const auto body = [](json::object members) {
        json::object object{{"lang", "python"}, {"code", "print(1)"}};
        for (auto& [key, value] : members) object[key] = value;
        return post_v2(object);
    };
    const Case cases[] = {
        {"media type", request("POST", "/api/v2/run", "{}", "text/plain"), "415",
         "unsupported_media_type", "application/json"},
        {"not JSON", request("POST", "/api/v2/run", "{\"lang\":"), "400", "malformed_json",
         "not valid JSON"},
        {"not an object", request("POST", "/api/v2/run", "[\"python\",\"x\"]"), "422", "bad_member",
         "object"},
        {"no lang", post_v2({{"code", "x"}}), "422", "bad_member", "`lang` is missing"},
        {"code not a string", post_v2({{"lang", "python"}, {"code", 5}}), "422", "bad_member",
         "`code` must be a string"},
        {"unknown language", post_v2({{"lang", "klingon"}, {"code", "x"}}), "404",
         "unknown_language", "klingon"},
        {"language leaving lang/", post_v2({{"lang", "../lang/python"}, {"code", "x"}}), "404",
         "unknown_language", ""},
        {"files not an array", body({{"files", "a.py"}}), "422", "bad_member", "`files`"},
        {"17 files", body({{"files", seventeen_files}}), "422", "bad_member", "at most 16"},
        {"a path as name", body({{"files", json::array{{{"name", "../x"}, {"content", ""}}}}}),
         "422", "bad_member", "files[0].name"},
        {"dot as name", body({{"files", json::array{{{"name", "."}, {"content", ""}}}}}), "422",
         "bad_member", "files[0].name"},
        {"empty name", body({{"files", json::array{{{"name", ""}, {"content", ""}}}}}), "422",
         "bad_member", "files[0].name"},
        {"65 characters",
         body({{"files", json::array{{{"name", std::string(65, 'a')}, {"content", ""}}}}}), "422",
         "bad_member", "files[0].name"},
        {"two alike",
         body({{"files", json::array{{{"name", "a.py"}, {"content", ""}},
                                     {{"name", "a.py"}, {"content", ""}}}}}),
         "422", "bad_member", "two files"},
        {"the main file's name",
         body({{"files", json::array{{{"name", "main.py"}, {"content", ""}}}}}), "422",
         "bad_member", "main.py"},
        {"content missing", body({{"files", json::array{{{"name", "a.py"}}}}}), "422", "bad_member",
         "files[0].content"},
        {"65 tests", body({{"tests", too_many_tests}}), "422", "bad_member", "at most 64"},
        {"test input a number", body({{"tests", json::array{{{"input", 1}}}}}), "422", "bad_member",
         "tests[0].input"},
        {"timeout 0", body({{"timeout", 0}}), "422", "bad_member", "`timeout`"},
        {"timeout a string", body({{"timeout", "5"}}), "422", "bad_member", "`timeout`"},
        {"timeout 1.5", body({{"timeout", 1.5}}), "422", "bad_member", "`timeout`"},
        {"timeout raised", body({{"timeout", 6}}), "422", "bad_member", "only lower"},
        {"timeout huge", body({{"timeout", 18446744073709551615ull}}), "422", "bad_member",
         "`timeout`"},
        {"memory not a size", body({{"memory", "lots"}}), "422", "bad_member", "`memory`"},
        {"memory raised", body({{"memory", "129m"}}), "422", "bad_member", "only lower"},
        {"memory too low", body({{"memory", "8m"}}), "422", "bad_member", "at least 16m"},
        {"code too long", body({{"code", big}}), "413", "too_large", "409600"},
        {"code and files too long",
         body({{"code", std::string(409000, 'x')},
               {"files", json::array{{{"name", "a.py"}, {"content", std::string(601, 'x')}}}}}),
         "413", "too_large", "409600"},
        {"input too long", body({{"input", long_input}}), "413", "too_large", "`input`"},
        {"test input too long", body({{"tests", json::array{{{"input", long_input}}}}}), "413",
         "too_large", "tests[0].input"},
        {"body over 8 MiB", request("POST", "/api/v2/run", std::string(8 * 1024 * 1024 + 1, ' ')),
         "413", "too_large", "8 MiB"},
        {"bad template", post_v2({{"lang", "broken"}, {"code", "x"}}), "500", "bad_template",
         "broken"},
        {"bad steps", post_v2({{"lang", "bad_steps"}, {"code", "x"}}), "500", "bad_template",
         "`run`"},
        {"no class for java", post_v2({{"lang", "java"}, {"code", "int x;"}}), "422", "bad_code",
         "java"},
        {"the main file's name that the code gives",
         post_v2({{"lang", "java"},
                  {"code", "class Hi { public static void main(String[] a) {} }"},
                  {"files", json::array{{{"name", "Hi.java"}, {"content", "x"}}}}}),
         "422", "bad_member", "Hi.java"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpResponse response = exchange(c.raw);
        EXPECT_EQ(status_of(response), c.status) << response.body;
        EXPECT_EQ(response.header("content-type"), "application/json");
        json::error_code ec;
        const json::value answer = json::parse(response.body, ec);
        ASSERT_FALSE(ec) << response.body;
        const json::object& error = answer.at("error").as_object();
        EXPECT_EQ(error.at("kind").as_string(), c.kind);
        EXPECT_NE(std::string(error.at("message").as_string()).find(c.message_part),
                  std::string::npos)
            << response.body;
    }
    // The other methods on the routes.
    const HttpResponse get = exchange(request("GET", "/api/v2/run", "", ""));
    EXPECT_EQ(status_of(get), "405");
    EXPECT_EQ(get.header("allow"), "POST");
    const HttpResponse post = exchange(request("POST", "/api/v2/languages", "{}"));
    EXPECT_EQ(status_of(post), "405");
    EXPECT_EQ(post.header("allow"), "GET");
}

// The table of intake requests (tests/openapi/intake_requests.json) as the service answers
// it: each row's status and kind on /api/v2/run, and on /api/run where the row gives one. The
// same table is checked against the description by the openapi_intake_requests test. No row
// runs anything: a body the intake takes names a language without a template.
TEST_F(ApiV2, TheIntakeTableIsAnsweredByBothApisAsWritten) {
    start();
    std::ifstream file(source_dir / "tests/openapi/intake_requests.json");
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    const json::value table = json::parse(text);
    const json::array& rows = table.at("rows").as_array();
    ASSERT_FALSE(rows.empty());
    for (const json::value& value : rows) {
        const json::object& row = value.as_object();
        const std::string body(row.at("body").as_string());
        SCOPED_TRACE(std::string(row.at("name").as_string()));

        const HttpResponse v2 = exchange(post_run_v2(body));
        EXPECT_EQ(status_of(v2), std::to_string(row.at("v2").at("status").as_int64())) << v2.body;
        json::error_code ec;
        const json::value answer = json::parse(v2.body, ec);
        ASSERT_FALSE(ec) << v2.body;
        EXPECT_EQ(answer.at("error").at("kind"), row.at("v2").at("kind")) << v2.body;

        if (!row.contains("v1")) continue;
        const HttpResponse v1 = http_exchange(port_, post_run(body));
        const std::string v1_status = std::to_string(row.at("v1").as_int64());
        EXPECT_EQ(status_of(v1), v1_status) << v1.body;
        // Taken, the body reaches the template lookup, which finds none.
        if (v1_status == "200") {
            EXPECT_EQ(v1.body, R"({"code":2,"msg":"暂时不支持该语言:nope","data":null})");
        }
    }
}

TEST_F(ApiV2, AFullLineAndAMissingEngineAreRefusedAsSuch) {
    const int metrics_port = free_port();
    start({{"RUNS_IN_FLIGHT", "1"},
           {"RUNS_WAITING_LIMIT", "0"},
           {"METRICS_PORT", std::to_string(metrics_port)}});
    service_->wait_ready(metrics_port);
    // The one run in flight goes on until the test lets it end.
    auto first = std::async(std::launch::async, [this] {
        return http_exchange(
            port_, post_v2({{"lang", "bash"}, {"code", held_until_released("echo done")}}));
    });
    const std::string page = metrics_page_with(metrics_port, {"zembo_runs_in_progress 1\n"});
    ASSERT_NE(page.find("zembo_runs_in_progress 1\n"), std::string::npos) << page;
    const HttpResponse full = exchange(post_v2({{"lang", "bash"}, {"code", "echo b"}}));
    EXPECT_EQ(status_of(full), "503") << full.body;
    EXPECT_EQ(full.header("retry-after"), "5");
    EXPECT_NE(full.body.find(R"("kind":"line_full")"), std::string::npos) << full.body;
    std::vector<std::string> boxes;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         (boxes = running_boxes(port_)).empty() && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(boxes.size(), 1u) << "the first run's container does not run";
    EXPECT_TRUE(release_box(boxes.front()));
    EXPECT_NE(first.get().body.find(R"("stdout":"done\n")"), std::string::npos);

    // No `docker` to start: the engine is unavailable.
    service_.reset();
    start({{"PATH", "/nonexistent"}});
    const HttpResponse none = exchange(post_v2({{"lang", "bash"}, {"code", "echo x"}}));
    EXPECT_EQ(status_of(none), "503") << none.body;
    EXPECT_NE(none.body.find(R"("kind":"engine_unavailable")"), std::string::npos) << none.body;
}

// Waits (bounded) for the one box of the service on `port` to run its held script, then
// kills it from outside, as the engine does at a memory limit; true when it did.
bool kill_when_held(int port) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<std::string> boxes;
    while ((boxes = running_boxes(port)).empty()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const std::string kill = "docker exec " + boxes.front() + " test -e /tmp/held 2>/dev/null && " +
                             "docker kill " + boxes.front() + " >/dev/null 2>&1 && echo killed";
    while (shell_output(kill) != "killed\n") {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// A box ended from outside before its program's report: the second API says so in English
// in the test it ended, whose facts are unknown, and the later tests never reported either;
// the first API keeps its Chinese note.
TEST_F(ApiV2, ABoxEndedFromOutsideIsSaidInEachApisWords) {
    start();
    const std::string request = post_v2(
        {{"lang", "bash"},
         {"code", held_until_released("echo never")},
         {"tests", json::array{json::object{{"input", "1"}}, json::object{{"input", "2"}}}}});
    auto v2 =
        std::async(std::launch::async, [this, &request] { return http_exchange(port_, request); });
    ASSERT_TRUE(kill_when_held(port_));
    const HttpResponse answer = v2.get();
    ASSERT_EQ(answer.status_line, "HTTP/1.1 200 OK")
        << answer.body << service_->err() << service_->out();
    answers_.add(request, answer);
    const json::value runs = json::parse(answer.body).at("runs");
    ASSERT_EQ(runs.as_array().size(), 2u) << answer.body;
    const std::string notes[] = {
        "\n[The box was ended before the program finished: it may have gone over its memory "
        "or process limit]\n",
        ""};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const json::value& run = runs.at(i);
        EXPECT_EQ(run.at("stdout"), json::value(""));
        EXPECT_EQ(run.at("stderr"), json::value(notes[i]));
        EXPECT_EQ(run.at("exit_code"), json::value(nullptr));
        EXPECT_EQ(run.at("time_ms").to_number<std::int64_t>(), 0);
    }

    auto v1 = std::async(std::launch::async, [this] {
        return http_exchange(
            port_, post_run(json::serialize(json::object{
                       {"lang", "bash"}, {"code", "echo started; " + held_until_released("")}})));
    });
    ASSERT_TRUE(kill_when_held(port_));
    EXPECT_EQ(v1.get().body,
              "{\"code\":0,\"msg\":\"success\",\"data\":{\"stderr\":\"\\n"
              "[运行环境在程序结束前被终止，可能超出了内存或进程数的限制]\\n\",\"stdout\":"
              "\"started\\n\"}}");
}

// A C program with 50 tests is built once; each test reports its own output, status and
// measures, and passes or fails against its expected output.
TEST_F(ApiV2, FiftyTestsShareOneBuild) {
    start();
    json::array tests;
    for (int i = 0; i < 50; ++i) {
        // The expected text has extra spaces and empty lines at its end on purpose. For i = 7 the
        // program prints "14\n" against "14  \n\n", which must still pass.
        tests.push_back(json::object{{"input", std::to_string(i) + " " + std::to_string(i)},
                                     {"expected", std::to_string(2 * i) + "  \n\n"}});
    }
    // 1 + 1 is 2, so this one must fail; the next has no expected output and its passed must be
    // null, neither true nor false.
    tests.push_back(json::object{{"input", "1 1"}, {"expected", "3"}});
    tests.push_back(json::object{{"input", "1 2"}});
    const json::object answer = run({{"lang", "c_once"}, {"code", kSumC}, {"tests", tests}});
    ASSERT_TRUE(answer.contains("runs")) << json::serialize(answer);
    EXPECT_EQ(answer.at("lang"), "c_once");
    EXPECT_EQ(answer.at("name"), "C counted");
    const json::object& build = answer.at("build").as_object();
    EXPECT_EQ(build.at("exit_code"), 0);
    EXPECT_EQ(build.at("stdout"), "");
    const json::array& runs = answer.at("runs").as_array();
    // 50 generated tests plus the two added after them. Stops on a mismatch, because the lines
    // below index up to 51.
    ASSERT_EQ(runs.size(), 52u);
    for (int i = 0; i < 50; ++i) {
        SCOPED_TRACE(i);
        const json::object& one = runs[i].as_object();
        EXPECT_EQ(one.at("stdout"), json::value(std::to_string(2 * i) + "\n"));
        // One build for all: every run counts one line in the build's trace.
        EXPECT_EQ(one.at("stderr"), "1\n");
        EXPECT_EQ(one.at("exit_code"), 0);
        EXPECT_EQ(one.at("passed"), true);
        // Checks that the measure is a whole number and not null. Its value depends on the
        // machine.
        EXPECT_TRUE(one.at("cpu_ms").is_int64());
        EXPECT_TRUE(one.at("memory_bytes").is_int64());
    }
    EXPECT_EQ(runs[50].at("passed"), false);
    EXPECT_TRUE(runs[51].at("passed").is_null());

    // A build that fails runs nothing.
    const json::object failed =
        run({{"lang", "c"}, {"code", "int main(void) { return nope; }"}, {"tests", tests}});
    // The undeclared name makes the compiler fail, and its message must reach the client in the
    // build's stderr.
    EXPECT_NE(failed.at("build").at("exit_code"), 0);
    EXPECT_NE(std::string(failed.at("build").at("stderr").as_string()).find("nope"),
              std::string::npos);
    // The same 52 tests were sent, so an empty array shows that none was started.
    EXPECT_TRUE(failed.at("runs").as_array().empty());
}

// How runs end, one table: status, signal, the time limit (lowered), a memory limit
// (lowered), and the peak of a large allocation.
TEST_F(ApiV2, RunsReportHowTheyEnded) {
    start();
    // The input picks how the program ends: a status of 3, a signal, an endless loop, a large
    // allocation, or an echo of the word. With no word it returns 9. The buffer of 16 fits the 15
    // characters that scanf may store and the final zero.
    const std::string c_program =
        "#include <stdio.h>\n#include <signal.h>\n#include <stdlib.h>\n#include <string.h>\n"
        "int main(void) { char what[16] = {0}; if (scanf(\"%15s\", what) != 1) return 9;\n"
        "  if (!strcmp(what, \"exit\")) return 3;\n"
        "  if (!strcmp(what, \"segv\")) raise(SIGSEGV);\n"
        "  if (!strcmp(what, \"loop\")) for (;;) {}\n"
        "  if (!strcmp(what, \"big\")) { size_t n = 100u << 20; volatile char* p = malloc(n);\n"
        "    for (size_t i = 0; i < n; i += 4096) p[i] = 1;\n"
        "    printf(\"%d\\n\", p[n - 4096]); return 0; }\n"
        "  puts(what); return 0; }\n";
    // The double braces make each element an object with one pair; {"input", "exit"} alone would
    // become an array of two strings.
    json::array tests{{{"input", "exit"}}, {{"input", "segv"}}, {{"input", "loop"}},
                      {{"input", "hello"}, {"expected", "hello"}}};
    const json::object answer =
        run({{"lang", "c"}, {"code", c_program}, {"tests", tests}, {"timeout", 1}});
    const json::array& runs = answer.at("runs").as_array();
    ASSERT_EQ(runs.size(), 4u) << json::serialize(answer);
    EXPECT_EQ(runs[0].at("exit_code"), 3);
    EXPECT_TRUE(runs[0].at("signal").is_null());
    // A run ended by a signal has no exit status, so exit_code is null and signal holds 11,
    // SIGSEGV on Linux. The run before it shows the reverse.
    EXPECT_TRUE(runs[1].at("exit_code").is_null());
    EXPECT_EQ(runs[1].at("signal"), 11);
    EXPECT_EQ(runs[2].at("timed_out"), true);
    // The loop can end only at the limit of one second, so the time has a firm lower bound. An
    // upper one would depend on the load.
    EXPECT_GE(runs[2].at("time_ms").as_int64(), 1000);
    // This test follows the one that timed out and must still run normally and be compared.
    EXPECT_EQ(runs[3].at("timed_out"), false);
    EXPECT_EQ(runs[3].at("passed"), true);

    // The peak of a 100 MB allocation, within the template's limits.
    const json::object big = run({{"lang", "c"}, {"code", c_program}, {"input", "big"}});
    EXPECT_EQ(big.at("runs").at(0).at("stdout"), "1\n") << json::serialize(big);
    // The program writes one byte in every 4096, so the pages are really used and count towards
    // the peak. 100 << 20 is 104857600 bytes.
    EXPECT_GE(big.at("runs").at(0).at("memory_bytes").as_int64(), 100ll << 20);

    // The lowered memory limit holds: the same allocation in 64 MiB is killed.
    const json::object small =
        run({{"lang", "c"}, {"code", c_program}, {"input", "big"}, {"memory", "64m"}});
    const json::object& killed = small.at("runs").at(0).as_object();
    // 9 is SIGKILL, which the kernel sends when the limit is exceeded. That happens in the write
    // loop, before printf, so stdout is empty.
    EXPECT_EQ(killed.at("signal"), 9) << json::serialize(small);
    EXPECT_EQ(killed.at("stdout"), "");
}

// The exit status and the signal are told apart from how the program ended, not from a
// status number: a program that exits 137, 129 or 192 exited so, and one that a signal
// ends has that signal and no status.
TEST_F(ApiV2, AnExitStatusIsNeverTakenForASignal) {
    start();
    struct Case {
        std::string input;
        json::value exit_code;
        json::value signal;
    };
    const Case cases[] = {
        {"137", 137, nullptr}, {"129", 129, nullptr},  {"192", 192, nullptr},
        {"255", 255, nullptr}, {"kill 9", nullptr, 9}, {"kill 1", nullptr, 1},
    };
    json::array tests;
    for (const Case& c : cases) tests.push_back(json::object{{"input", c.input}});
    const json::object answer = run({{"lang", "python"},
                                     {"code",
                                      "import os\nwords = input().split()\n"
                                      "if words[0] == 'kill': os.kill(os.getpid(), int(words[1]))\n"
                                      "os._exit(int(words[0]))\n"},
                                     {"tests", tests}});
    const json::array& runs = answer.at("runs").as_array();
    ASSERT_EQ(runs.size(), std::size(cases)) << json::serialize(answer);
    for (std::size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(cases[i].input);
        EXPECT_EQ(runs[i].at("exit_code"), cases[i].exit_code) << json::serialize(runs[i]);
        EXPECT_EQ(runs[i].at("signal"), cases[i].signal) << json::serialize(runs[i]);
    }
}

// Extra files sit beside the main one: a C header and a Python module.
TEST_F(ApiV2, FilesBesideTheMainFile) {
    start();
    const json::object c = run(
        {{"lang", "c"},
         {"code", "#include <stdio.h>\n#include \"twice.h\"\nint main(void) { printf(\"%d\\n\", "
                  "twice(21)); return 0; }"},
         {"files", json::array{{{"name", "twice.h"},
                                {"content", "static int twice(int x) { return 2 * x; }\n"}}}}});
    // The build succeeds only if the compiler finds twice.h through the quoted include, and 2 * 21
    // gives the 42.
    EXPECT_EQ(c.at("runs").at(0).at("stdout"), "42\n") << json::serialize(c);
    const json::object python =
        run({{"lang", "python"},
             {"code", "import helper\nprint(helper.greet(input()))"},
             {"input", "world"},
             {"files", json::array{{{"name", "helper.py"},
                                    {"content", "def greet(name):\n    return 'hi ' + name\n"}}}}});
    // Python has no build step, which is reported as null and not as an empty build.
    EXPECT_EQ(python.at("build"), nullptr);
    EXPECT_EQ(python.at("runs").at(0).at("stdout"), "hi world\n") << json::serialize(python);
}

// Each test starts from the box as its files (and its build) left it: what the first test
// writes in /box, /tmp and /dev/shm, its rewritten program, the folders it locks (/tmp
// itself) and a process it leaves are gone for the second and the third, which run the
// original program.
TEST_F(ApiV2, EachTestStartsFromTheBoxAsTheBuildLeftIt) {
    start();
    struct Case {
        const char* lang;
        const char* code;
        const char* seen;  // what every test prints before it changes anything
    };
    const std::vector<Case> cases = {
        {"python",
         "import os, subprocess, sys\n"
         "print('original', *(sorted(os.listdir(d)) for d in ('/box', '/tmp', '/dev/shm')))\n"
         "if sys.stdin.read().strip() == 'change':\n"
         "    for d in ('/box', '/tmp', '/dev/shm'):\n"
         "        open(d + '/left', 'w').write('x')\n"
         "    open('/box/main.py', 'w').write('print(\"replaced\")\\n')\n"
         "    os.mkdir('/tmp/locked'); os.chmod('/tmp/locked', 0)\n"
         "    subprocess.Popen(['setsid', 'sleep', '1000'])\n"
         "    os.chmod('/tmp', 0)\n",
         "original ['main.py'] [] []\n"},
        {"bash",
         // Globs rather than `ls`, which this image's `ls` refuses under gVisor.
         "read -r what\n"
         "shopt -s dotglob nullglob\n"
         "echo original /box/* / /tmp/* / /dev/shm/*\n"
         "if [ \"$what\" = change ]; then\n"
         "  for d in /box /tmp /dev/shm; do echo x > $d/left; done\n"
         "  echo 'echo replaced' > /box/main.sh\n"
         "  mkdir /box/locked && chmod 000 /box/locked\n"
         "  setsid sleep 1000 > /dev/null 2>&1 &\n"
         "fi\n",
         "original /box/main.sh / /\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lang);
        json::array tests;
        for (const char* input : {"change", "look", "change"}) {
            tests.push_back({{"input", input}, {"expected", c.seen}});
        }
        tests.push_back({{"input", "look"}, {"expected", c.seen}});
        const json::object answer = run({{"lang", c.lang}, {"code", c.code}, {"tests", tests}});
        const json::array& runs = answer.at("runs").as_array();
        ASSERT_EQ(runs.size(), 4u) << json::serialize(answer);
        for (std::size_t at = 0; at < runs.size(); ++at) {
            SCOPED_TRACE(at);
            EXPECT_EQ(runs[at].at("stdout"), c.seen) << json::serialize(runs[at]);
            EXPECT_EQ(runs[at].at("stderr"), "");
            EXPECT_EQ(runs[at].at("exit_code"), 0);
            EXPECT_EQ(runs[at].at("passed"), true);
        }
    }
}

// The box keeps what the build left for its tests up to RUN_TMPFS_SIZE bytes in all: a
// build that leaves more, though each folder holds it, is answered as a failed run.
TEST_F(ApiV2, ABuildThatLeavesMoreThanTheBoxKeepsIsAFailedRun) {
    std::ofstream(dir_.path() / "lang" / "spread.json")
        << R"({"image":"zembo/bash","file":"main.sh","prev_cmd":null,"cmd":"bash main.sh",)"
        << R"("timeout":5,"memory":"128m","cpuset":"","run":"bash main.sh",)"
        << R"("build":"for d in /box /tmp /dev/shm; do head -c 40000 /dev/zero > $d/part; done"})";
    start({{"RUN_TMPFS_SIZE", "65536"}});
    const HttpResponse response = exchange(post_v2({{"lang", "spread"}, {"code", "echo ran"}}));
    EXPECT_EQ(status_of(response), "500") << response.body;
    EXPECT_NE(response.body.find(R"("kind":"run_failed")"), std::string::npos) << response.body;
    EXPECT_NE(response.body.find("more than 65536 bytes"), std::string::npos) << response.body;
}

// Without tests, one run of the top-level input; streams past the output limit are cut
// and flagged; an interpreter's runs each get the whole (lowered) limit.
TEST_F(ApiV2, OneRunWithoutTestsAndCutStreams) {
    start({{"RUN_OUTPUT_LIMIT", "100"}, {"RUN_ANSWER_LIMIT", "150"}});
    const json::object echo = run({{"lang", "bash"}, {"code", "cat; echo; echo err >&2"},
                                   {"input", "line one\nline two"}});
    ASSERT_EQ(echo.at("runs").as_array().size(), 1u);
    EXPECT_EQ(echo.at("runs").at(0).at("stdout"), "line one\nline two\n");
    EXPECT_EQ(echo.at("runs").at(0).at("stderr"), "err\n");
    EXPECT_EQ(echo.at("runs").at(0).at("truncated"), false);

    const json::object cut = run({{"lang", "bash"},
                                  {"code", "yes | head -c 1000; sleep 1"},
                                  {"tests", json::array{{{"input", ""}}, {{"input", ""}}}}});
    const json::array& runs = cut.at("runs").as_array();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].at("stdout").as_string().size(), 100u);
    EXPECT_EQ(runs[0].at("truncated"), true);
    EXPECT_EQ(runs[1].at("stdout").as_string().size(), 50u);
    EXPECT_EQ(runs[1].at("truncated"), true);

    // Each run needs most of the limit, both together more than it: a margin of 1.5 s
    // each, which a loaded machine's shell start does not eat.
    const json::object slow =
        run({{"lang", "bash"},
             {"code", "read n; sleep \"$n\"; echo slept $n"},
             {"timeout", 4},
             {"tests", json::array{{{"input", "2.5"}}, {{"input", "2.5"}}, {{"input", "6"}}}}});
    EXPECT_EQ(slow.at("runs").at(0).at("stdout"), "slept 2.5\n");
    EXPECT_EQ(slow.at("runs").at(1).at("stdout"), "slept 2.5\n");
    EXPECT_EQ(slow.at("runs").at(2).at("timed_out"), true);
}

// A stream cut inside a character keeps the characters before it whole, under both APIs:
// the first bytes of the split character are left out, never shown as U+FFFD. The same
// program is sent to both; the first API adds its note after the kept text.
TEST_F(ApiV2, ACutInsideACharacterKeepsWholeCharactersUnderBothApis) {
    start({{"RUN_OUTPUT_LIMIT", "10"}, {"RUN_ANSWER_LIMIT", "16"}});
    struct Case {
        std::string code;  // bash; printf writes the bytes
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        // 9 bytes, then a 3-byte character across the limit of 10.
        {R"(printf 'abcdefghi\344\270\255xyz')", "abcdefghi", ""},
        // The limit after its second byte.
        {R"(printf 'abcdefgh\344\270\255xyz')", "abcdefgh", ""},
        // A 4-byte character, on standard error.
        {R"(printf 'abcdefg\360\237\230\200xyz' >&2)", "", "abcdefg"},
        // A 2-byte character; the character before the limit stays.
        {R"(printf 'abcdefgh\303\251\303\251')", "abcdefgh\xC3\xA9", ""},
        // A byte that starts no character is what the program wrote: it stays, as U+FFFD.
        {R"(printf 'abcdefghi\377xyz')", "abcdefghi\xEF\xBF\xBD", ""},
    };
    const std::string note = "\n[输出超过10字节，已截断]\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const json::object body{{"lang", "bash"}, {"code", c.code}};
        const json::object v2 = run(body);
        const json::value& got = v2.at("runs").at(0);
        EXPECT_EQ(got.at("stdout"), json::value(c.out)) << json::serialize(got);
        EXPECT_EQ(got.at("stderr"), json::value(c.err)) << json::serialize(got);
        EXPECT_EQ(got.at("truncated"), true);

        const HttpResponse v1 = http_exchange(port_, post_run(json::serialize(body)));
        ASSERT_EQ(v1.status_line, "HTTP/1.1 200 OK") << v1.body;
        const json::value data = json::parse(v1.body).at("data");
        const bool on_out = !c.out.empty();
        EXPECT_EQ(data.at("stdout"), json::value(on_out ? c.out + note : "")) << v1.body;
        EXPECT_EQ(data.at("stderr"), json::value(on_out ? "" : c.err + note)) << v1.body;
    }

    // The answer's limit cuts the same way: the second test gets the 6 bytes left of 16,
    // which end inside its second character.
    const json::object shared = run(
        {{"lang", "bash"},
         {"code",
          R"(read n; if [ "$n" = 1 ]; then printf 0123456789; else printf 'abcd\344\270\255\344\270\255'; fi)"},
         {"tests", json::array{{{"input", "1"}}, {{"input", "2"}}}}});
    const json::array& runs = shared.at("runs").as_array();
    ASSERT_EQ(runs.size(), 2u) << json::serialize(shared);
    EXPECT_EQ(runs[0].at("stdout"), "0123456789");
    EXPECT_EQ(runs[1].at("stdout"), "abcd") << json::serialize(runs[1]);
    EXPECT_EQ(runs[1].at("truncated"), true);
}

// The description is served as JSON, the same document as docs/openapi.yaml.
TEST_F(ApiV2, TheDescriptionIsServed) {
    start();
    const HttpResponse response = exchange(request("GET", "/api/v2/openapi.json", "", ""));
    ASSERT_EQ(response.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(response.header("content-type"), "application/json");
    const json::object document = json::parse(response.body).as_object();
    // Compares only the first four characters, so any patch release of OpenAPI 3.1 passes.
    EXPECT_EQ(std::string(document.at("openapi").as_string()).substr(0, 4), "3.1.");
    const json::object& paths = document.at("paths").as_object();
    // Checks that these routes are described; further paths in the document do not fail the test.
    for (const char* path : {"/api/run", "/api/v2/languages", "/api/v2/run", "/api/v2/openapi.json"}) {
        EXPECT_TRUE(paths.contains(path)) << path;
    }
}

}  // namespace
}  // namespace zembo_test
