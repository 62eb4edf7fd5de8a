// POST /api/run end to end against the real container engine: the intake's
// rejections, every outcome of the endpoint with its exact envelope, the
// regex form of `file`, and the run pool's effect on other requests.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "service_process.hpp"
#include "support/request_body.hpp"

namespace zembo_test {
namespace {

// Builds a compact run template. `file` and `cmd` are quoted by json_string, but `extra` is pasted
// in raw between them, so it has to be empty or whole members with a leading comma, such as
// `,"prev_cmd":"..."`. DebugRecordsShowWhatReachesTheRunner relies on this order of members in the
// rewritten template.
std::string bash_template(const std::string& file, const std::string& cmd, int timeout = 10,
                          const std::string& extra = "") {
    return "{\"image\":\"zembo/bash\",\"file\":" + json_string(file) + extra +
           ",\"cmd\":" + json_string(cmd) + ",\"timeout\":" + std::to_string(timeout) +
           ",\"memory\":\"64m\",\"cpuset\":\"0\"}";
}

// One service process serves the whole suite, since starting it for each test would be slow. Its
// log therefore grows from test to test: a test that reads the log either cuts off what was there
// before or looks for text of its own.
class RunEndpoint : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        // Has to come before the writes below: it copies the shipped logging.yaml over whatever is
        // there, which would undo the debug configuration. The record texts the tests search for,
        // such as `DEBUG zembo_code::api - lang:plain`, follow from the pattern written next.
        prepare_workdir(dir_->path());
        // Debug records on the console, so the endpoint's records can be read.
        write_file(dir_->path() / "logging.yaml",
                   "appenders:\n  out:\n    kind: console\n    encoder:\n      pattern: \"{l} {t} - {m}{n}\"\n"
                   "root:\n  level: debug\n  appenders: [out]\n");
        auto lang = dir_->path() / "lang";
        write_file(lang / "sh.json", bash_template("main.sh", "bash main.sh"));
        // Runs far longer than any answer that must not wait for them.
        write_file(lang / "long.json", bash_template("main.sh", "bash main.sh", 120));
        // With a limit of 2, `sleep 30` is sure to end in the time-out envelope.
        write_file(lang / "slow.json", bash_template("main.sh", "bash main.sh", 2));
        // Ignores the submitted code and prints a text of its own, so the answer shows that this
        // template was the one used.
        write_file(lang / ".json", bash_template("main.sh", "echo empty-lang"));
        // The text is 73 characters long, and the missing `cmd` is noticed at the closing brace.
        // That is the `column 73` of the expected message, so any change of length here has to be
        // repeated there.
        write_file(lang / "nocmd.json",
                   "{\"image\":\"zembo/bash\",\"file\":\"a\",\"timeout\":1,\"memory\":\"64m\",\"cpuset\":\"0\"}");
        // Extra members, own line breaks and indentation: passed on byte for byte.
        write_file(lang / "plain.json",
                   "{\n  \"image\": \"zembo/bash\",\n  \"comment\": [1, 2],\n  \"file\": \"m.sh\",\n"
                   "  \"cmd\": \"bash m.sh\",\n  \"timeout\": 10,\n  \"memory\": \"64m\",\n  \"cpuset\": \"0\"\n}\n");
        // `${cap1-unset}` without a colon prints `unset` for a variable that doesn't exist, but
        // nothing for one that is empty, which tells a skipped group from an empty match. `ls -A`
        // lists dot files too: with no group the stored file is called `.txt`, and a plain `ls`
        // would hide it.
        const std::string show =
            "echo \"1=${cap1-unset} 2=${cap2-unset} 3=${cap3-unset} ext=$ext file=$(ls -A)\"";
        // Holds two things the service must drop: the fourth piece `old` and a `prev_cmd` of its
        // own. Were that command still run, its echo would add a line to the expected stdout.
        write_file(lang / "groups.json",
                   bash_template("regex::(a)(x)?(c)::txt::old", show, 10,
                                 ",\"prev_cmd\":\"echo own-prev-cmd\""));
        write_file(lang / "nogroups.json", bash_template("regex::ac::txt", show));
        write_file(lang / "noext.json", bash_template("regex::(a)", show));
        write_file(lang / "badrule.json", bash_template("regex::(a::txt", show));
        // Linux lets a directory be opened for reading but fails the read with EISDIR, the `os
        // error 21` of the expected message.
        std::filesystem::create_directory(lang / "dir.json");
        // The byte e9 opens a three-byte sequence in UTF-8, and the quote after it can't continue
        // one, so the text is invalid. In the C++ literal the escape ends at the backslash; a hex
        // digit placed right after it would be taken into it.
        write_file(lang / "latin1.json", "{\"image\":\"caf\xe9\"}");
        port_ = free_port();
        // Can't give the same port again: the first claim's lock is held until this process ends,
        // and each scan starts after the port taken last.
        metrics_port_ = free_port();
        service_ = new ServiceProcess(
            dir_->path(),
            {{"PORT", std::to_string(port_)}, {"METRICS_PORT", std::to_string(metrics_port_)}});
        service_->wait_ready(port_);
        // The metrics listener comes up a little after the public one, so an answer on the first
        // port says nothing about this one.
        service_->wait_ready(metrics_port_);
    }
    static void TearDownTestSuite() {
        // The service goes first: its destructor kills the process and waits for its end, so it no
        // longer works in the directory when dir_ is deleted.
        delete service_;
        delete dir_;
    }
    // Sends one request on a connection of its own. `headers` goes into the request head as it
    // stands, so each header in it needs its closing `\r\n`.
    static HttpResponse post(const std::string& body, const std::string& headers = "") {
        return http_exchange(port_, post_run(body, headers));
    }
    static TempDir* dir_;
    static ServiceProcess* service_;
    static int port_;
    static int metrics_port_;
};
TempDir* RunEndpoint::dir_ = nullptr;
ServiceProcess* RunEndpoint::service_ = nullptr;
int RunEndpoint::port_ = 0;
int RunEndpoint::metrics_port_ = 0;

TEST_F(RunEndpoint, IntakeRejections) {
    struct Case {
        std::string name;
        std::string raw;
        std::string status_line;
        std::string body;
    };
    const std::string valid = run_body("sh", "echo hi");
    // Built by hand because post_run puts in the JSON content type itself. `type` is a whole
    // header line with its `\r\n`, or empty to send none.
    const auto with_type = [&](const std::string& type, const std::string& body) {
        return "POST /api/run HTTP/1.1\r\nhost: x\r\n" + type +
               "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    // The columns count characters of the body: `{"code":"x"}` has 12, and the `5` in the next
    // case is the 21st. In the last case 8388609 is 8 * 1024 * 1024 + 1, and a single byte of that
    // body is sent, so the rejection has to come from the declared length; a service waiting for
    // the rest would leave http_exchange to its receive time-out.
    const std::vector<Case> cases = {
        {"no content-type", with_type("", valid), "HTTP/1.1 415 Unsupported Media Type",
         "Expected request with `Content-Type: application/json`"},
        {"text/json", with_type("content-type: text/json\r\n", valid),
         "HTTP/1.1 415 Unsupported Media Type", "Expected request with `Content-Type: application/json`"},
        {"empty body", with_type("content-type: application/json\r\n", ""),
         "HTTP/1.1 422 Unprocessable Entity", ""},
        {"missing lang", with_type("content-type: application/json\r\n", R"({"code":"x"})"),
         "HTTP/1.1 422 Unprocessable Entity",
         "Failed to parse the request body as JSON: missing field `lang` at line 1 column 12"},
        {"code as a number", with_type("content-type: application/problem+json\r\n",
                                       R"({"lang":"sh","code":5})"),
         "HTTP/1.1 422 Unprocessable Entity",
         "Failed to parse the request body as JSON: invalid type: integer `5`, expected a string at "
         "line 1 column 21"},
        {"body larger than the cap",
         "POST /api/run HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\ncontent-length: "
         "8388609\r\n\r\n{",
         "HTTP/1.1 413 Payload Too Large",
         "Failed to buffer the request body: length limit exceeded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpResponse response = http_exchange(port_, c.raw);
        EXPECT_EQ(response.status_line, c.status_line);
        // An empty expected body stands for "any parser message": the common prefix alone is
        // compared.
        if (c.body.empty()) {
            EXPECT_TRUE(response.body.starts_with("Failed to parse the request body as JSON: "))
                << response.body;
        } else {
            EXPECT_EQ(response.body, c.body);
        }
        EXPECT_FALSE(response.header("content-type").has_value());
    }
}

TEST_F(RunEndpoint, OutcomesBeforeAnyRun) {
    struct Case {
        std::string name;
        std::string body;
        std::string envelope;
    };
    // The limits count 1024 bytes to the KB: 400 * 1024 = 409600 for the code and 20 * 1024 =
    // 20480 for the input, both still accepted at exactly that size.
    const std::string code_limit = "{\"code\":1,\"msg\":\"提交的代码太长，最多允许400KB\",\"data\":null}";
    const std::string input_limit = "{\"code\":1,\"msg\":\"输入的太长，最多允许20KB\",\"data\":null}";
    // A language without a template answers 2 only after the sizes passed.
    const std::string passed = "{\"code\":2,\"msg\":\"暂时不支持该语言:klingon\",\"data\":null}";
    const std::string three = "中";  // three UTF-8 bytes
    std::string code_3bytes;
    // 409600 / 3 is 136533 in whole numbers, and three times that is 409599, one byte under the
    // limit. One more character gives 409602 bytes but just 136534 characters, so a check that
    // counted characters would let it pass.
    for (int i = 0; i < 409600 / 3; ++i) code_3bytes += three;  // 409599 bytes
    const std::vector<Case> cases = {
        {"code of exactly 409600 bytes", run_body("klingon", std::string(409600, 'a')), passed},
        {"code of 409601 bytes", run_body("klingon", std::string(409601, 'a')), code_limit},
        {"code of 409599 bytes in 3-byte characters", run_body("klingon", code_3bytes), passed},
        {"code of 409602 bytes in 3-byte characters", run_body("klingon", code_3bytes + three), code_limit},
        {"input of exactly 20480 bytes", run_body("klingon", "", std::string(20480, 'i')), passed},
        {"input of 20481 bytes", run_body("klingon", "", std::string(20481, 'i')), input_limit},
        {"both too long: the code is named",
         run_body("klingon", std::string(409601, 'a'), std::string(20481, 'i')), code_limit},
        {"unknown language", run_body("klingon", "x"), passed},
        {"lang with a slash", run_body("../lang/sh", "x"),
         "{\"code\":2,\"msg\":\"暂时不支持该语言:../lang/sh\",\"data\":null}"},
        {"lang with a NUL", "{\"lang\":\"sh\\u0000\",\"code\":\"x\"}",
         "{\"code\":2,\"msg\":\"暂时不支持该语言:sh\\u0000\",\"data\":null}"},
        {"template without cmd", run_body("nocmd", "x"),
         "{\"code\":1,\"msg\":\"运行模板不正确：missing field `cmd` at line 1 column 73\",\"data\":null}"},
        {"template that is a directory", run_body("dir", "x"),
         "{\"code\":1,\"msg\":\"运行模板不正确：cannot read the template file: Is a directory (os error "
         "21)\",\"data\":null}"},
        {"template that is not UTF-8", run_body("latin1", "x"),
         "{\"code\":1,\"msg\":\"运行模板不正确：the template file is not valid UTF-8 text\",\"data\":null}"},
        {"regex form without an extension", run_body("noext", "a"),
         "{\"code\":1,\"msg\":\"运行模板不正确：the regex form of `file` has no extension, expected "
         "regex::RULE::EXTENSION\",\"data\":null}"},
        {"rule with no match", run_body("groups", "zzz"),
         "{\"code\":1,\"msg\":\"代码中找不到规则的匹配:(a)(x)?(c)\",\"data\":null}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpResponse response = post(c.body);
        EXPECT_EQ(response.status_line, "HTTP/1.1 200 OK");
        EXPECT_EQ(response.body, c.envelope);
        EXPECT_FALSE(response.header("content-type").has_value());
    }
    // Compared by its beginning, as the reason after the quoted rule is left open.
    HttpResponse bad_rule = post(run_body("badrule", "a"));
    EXPECT_TRUE(bad_rule.body.starts_with("{\"code\":1,\"msg\":\"运行模板不正确：invalid rule `(a`: "))
        << bad_rule.body;
}

TEST_F(RunEndpoint, RunsAndTheirEnvelopes) {
    struct Case {
        std::string name;
        std::string body;
        std::string envelope;
    };
    // Without input `read` meets end of file and leaves x empty, so absent and null input both
    // print `[]`.
    const std::string echo_input = "read -r x; echo \"[$x]\"";
    const std::vector<Case> cases = {
        {"worked example", run_body("sh", "read a b\necho $((a + b))", "2 3"),
         R"({"code":0,"msg":"success","data":{"stderr":"","stdout":"5\n"}})"},
        {"absent input", run_body("sh", echo_input),
         R"({"code":0,"msg":"success","data":{"stderr":"","stdout":"[]\n"}})"},
        {"null input", "{\"lang\":\"sh\",\"code\":" + json_string(echo_input) + ",\"input\":null}",
         R"({"code":0,"msg":"success","data":{"stderr":"","stdout":"[]\n"}})"},
        {"empty output", run_body("sh", "true"),
         R"({"code":0,"msg":"success","data":{"stderr":"","stdout":""}})"},
        {"stderr and escapes", run_body("sh", "printf 'a\\tb\\x1b/\\n' >&2; printf '\"\\\\'"),
         "{\"code\":0,\"msg\":\"success\",\"data\":{\"stderr\":\"a\\tb\\u001b/\\n\",\"stdout\":\"\\\"\\\\\"}}"},
        {"empty lang uses ./lang/.json", run_body("", "x"),
         R"({"code":0,"msg":"success","data":{"stderr":"","stdout":"empty-lang\n"}})"},
        {"regex form: skipped group, fourth piece ignored, own prev_cmd replaced",
         run_body("groups", "xxacx"),
         R"({"code":0,"msg":"success","data":{"stderr":"","stdout":"1=a 2=unset 3=c ext=txt file=a.txt\n"}})"},
        {"regex form without groups", run_body("nogroups", "ac"),
         R"({"code":0,"msg":"success","data":{"stderr":"","stdout":"1=unset 2=unset 3=unset ext=txt file=.txt\n"}})"},
        {"time limit", run_body("slow", "sleep 30"), R"({"code":1,"msg":"运行超时","data":null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpResponse response = post(c.body);
        EXPECT_EQ(response.status_line, "HTTP/1.1 200 OK");
        EXPECT_EQ(response.body, c.envelope);
    }
    // The time-out is logged at error level with the text quoted.
    EXPECT_NE(service_->out().find("ERROR zembo_code::api - 运行出错:\"运行超时\"\n"), std::string::npos);
}

// Java wants a public class in a file of the same name. Helper stands first without being public,
// and the public name has letters outside ASCII, so taking the first class or matching ASCII
// letters alone would give a wrong file name. The input 21 doubled gives 42.
TEST_F(RunEndpoint, JavaClassNamedAfterItsPublicClass) {
    // The shipped java template stores the code under its public class's name.
    const std::string code =
        "class Helper { static int twice(int x) { return 2 * x; } }\n"
        "public class Größe {\n"
        "    public static void main(String[] args) {\n"
        "        java.util.Scanner in = new java.util.Scanner(System.in);\n"
        "        System.out.println(Helper.twice(in.nextInt()));\n"
        "    }\n"
        "}\n";
    HttpResponse response = post(run_body("java", code, "21"));
    EXPECT_EQ(response.body, R"({"code":0,"msg":"success","data":{"stderr":"","stdout":"42\n"}})");
}

TEST_F(RunEndpoint, ExpectContinueIsAnsweredBeforeTheBody) {
    // http_exchange would stop at the blank line after `100 Continue`, taking it for the whole
    // response, so everything is read until the service closes. `connection: close` makes it do
    // so; on a connection kept open the read would last until its time-out.
    std::string raw = exchange_until_close(
        port_, post_run(run_body("klingon", "x"), "expect: 100-continue\r\nconnection: close\r\n"));
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")) << raw;
    EXPECT_TRUE(raw.ends_with("{\"code\":2,\"msg\":\"暂时不支持该语言:klingon\",\"data\":null}")) << raw;
}

TEST_F(RunEndpoint, CrossOriginHeadersOnTheEnvelope) {
    HttpResponse response = post(run_body("klingon", "x"), "origin: http://page.test\r\n");
    EXPECT_EQ(response.status_line, "HTTP/1.1 200 OK");
    // semantic_headers leaves out content-length, date and connection. The rest is compared as a
    // whole and in order, so an added header, a content-type for instance, fails the test, as
    // would joining the three `vary` lines into one.
    EXPECT_EQ(response.semantic_headers(),
              (std::vector<std::pair<std::string, std::string>>{
                  {"access-control-allow-origin", "*"},
                  {"vary", "origin"},
                  {"vary", "access-control-request-method"},
                  {"vary", "access-control-request-headers"}}));
}

TEST_F(RunEndpoint, DebugRecordsShowWhatReachesTheRunner) {
    std::string before = service_->out();
    post(run_body("plain", "echo plain"));
    post(run_body("groups", "ac"));
    // Keeps what was logged since `before` was taken, so that records of earlier tests can't
    // satisfy the searches below.
    std::string log = service_->out().substr(before.size());
    EXPECT_NE(log.find("DEBUG zembo_code::api - lang:plain\n"), std::string::npos) << log;
    // The plain template's text goes on byte for byte, extra members included.
    EXPECT_NE(log.find("DEBUG zembo_code::api - tpl:\"{\\n  \\\"image\\\": \\\"zembo/bash\\\",\\n  "
                       "\\\"comment\\\": [1, 2],"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("ouput:Output {\n    stdout: \"plain\\n\",\n    stderr: \"\",\n}\n"),
              std::string::npos)
        << log;
    // The regex form: its records, then the compact rewritten template.
    EXPECT_NE(log.find("rule:(a)(x)?(c), ext:txt, code:\nac\n\n"), std::string::npos) << log;
    // For the code `ac` the group `(x)?` takes no part, and so there is no cap2 line at all, not
    // an empty one.
    EXPECT_NE(log.find("pre_cmd:cap1=a\ncap3=c\next=txt\n"), std::string::npos) << log;
    // The template is JSON text printed once more in quotes, so a line break inside `prev_cmd` is
    // escaped twice and stands in the log as `\\n`. The assignments have taken the place of the
    // template's own `echo own-prev-cmd`.
    EXPECT_NE(log.find("tpl:\"{\\\"image\\\":\\\"zembo/bash\\\",\\\"file\\\":\\\"$cap1.$ext\\\","
                       "\\\"prev_cmd\\\":\\\"cap1=a\\\\ncap3=c\\\\next=txt\\\\n\\\",\\\"cmd\\\":"),
              std::string::npos)
        << log;
    // The assignments must come before the `cat`, whose target `$cap1.$ext` becomes a.txt through
    // them. The backslash after `<<` quotes the delimiter, which keeps the shell from expanding
    // anything in the stored code; the search ends there and leaves the delimiter open.
    EXPECT_NE(log.find("cmd:cap1=a\ncap3=c\next=txt\n\ncat>$cap1.$ext<<\\"), std::string::npos)
        << log;
}

TEST_F(RunEndpoint, OtherRequestsAreAnsweredWhileEveryRunSlotIsBusy) {
    // More runs than there are run slots, each far longer than a 404 could take on a
    // machine however loaded; once one of them waits for a slot, every slot is busy.
    // Then a 404.
    const int runs = static_cast<int>(std::thread::hardware_concurrency()) + 1;
    std::vector<std::future<HttpResponse>> pending;
    for (int i = 0; i < runs; ++i) {
        // `std::launch::async` is needed: a deferred call would not start before `get`, and no
        // slot would be taken.
        pending.push_back(std::async(
            std::launch::async, [] { return post(run_body("long", "sleep 20; echo slept")); }));
    }
    // Polls until the line shows up or the limit passes and returns the last page in either case,
    // so the expectation below decides. The line break in the text keeps `1` from matching 10 or
    // 12.
    const std::string page = metrics_page_with(metrics_port_, {"zembo_runs_waiting 1\n"});
    EXPECT_NE(page.find("zembo_runs_waiting 1\n"), std::string::npos) << page;
    HttpResponse not_found = http_exchange(port_, "GET /x HTTP/1.1\r\nhost: x\r\n\r\n");
    EXPECT_EQ(not_found.status_line, "HTTP/1.1 404 Not Found");
    // None of the runs had finished when the 404 came back.
    for (auto& run : pending) {
        EXPECT_EQ(run.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    }
    // The run that waited starts when a slot is freed, so it ends after about twice the 20 s
    // sleep, still within the 120 s that http_exchange waits for data.
    for (auto& run : pending) {
        EXPECT_EQ(run.get().body,
                  R"({"code":0,"msg":"success","data":{"stderr":"","stdout":"slept\n"}})");
    }
}

TEST_F(RunEndpoint, ARunGoesOnWhenItsClientLeaves) {
    // The process id sets the marker apart from other output. The code sleeps before it echoes, so
    // the client has hung up by the time the output is made.
    std::string marker = "left-" + std::to_string(getpid());
    send_and_hang_up(port_, post_run(run_body("sh", "sleep 1; echo " + marker)));
    // The whole record is waited for: the log may be read while the record is written.
    const std::string record = "stdout: \"" + marker + "\\n\"";
    // Looks for the quoted `stdout:` form, since the marker alone is also part of the submitted
    // code. The loop ends quietly after 60 s, and the expectation after it reads the log again and
    // decides.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         service_->out().find(record) == std::string::npos &&
         std::chrono::steady_clock::now() < until;) {
        usleep(100000);
    }
    EXPECT_NE(service_->out().find(record), std::string::npos);
}

}  // namespace
}  // namespace zembo_test
