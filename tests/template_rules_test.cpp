// The shipped templates at their edges, through both APIs against the real engine: the
// main file's name that the Java and Ada rules take from the code (never from a comment,
// a literal or a helper type), Scala's build once for many tests, and what `passed`
// compares.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "service_process.hpp"

namespace zembo_test {
namespace {

namespace json = boost::json;

// Starts one service for the whole suite and shares it through static members, so the tests pay
// for a single start. Each test sends self-contained requests through run_v1() or run_v2() and
// changes nothing else in the fixture.
class TemplateRules : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        prepare_workdir(dir_->path());
        // The port is chosen first because the service learns it from its environment;
        // wait_ready() then holds back the first test until the service can be reached.
        port_ = free_port();
        service_ = new ServiceProcess(dir_->path(), {{"PORT", std::to_string(port_)}});
        service_->wait_ready(port_);
    }
    static void TearDownTestSuite() {
        // The service goes before the directory it was started on, so the files aren't deleted
        // under a running process.
        delete service_;
        delete dir_;
    }

    // The answer of a request that must be answered 200 with a JSON object.
    static json::object answer(const std::string& raw) {
        // Checks here are EXPECT_ or ADD_FAILURE, because the ASSERT_ macros return without a
        // value and don't compile in a function that returns one. After a failure the caller may
        // get an empty object, so tests assert that a key is there before at(), which would throw.
        const HttpResponse response = http_exchange(port_, raw);
        EXPECT_EQ(response.status_line, "HTTP/1.1 200 OK") << response.body;
        json::error_code ec;
        json::value value = json::parse(response.body, ec);
        if (ec || !value.is_object()) {
            ADD_FAILURE() << "not a JSON object: " << response.body;
            return {};
        }
        return value.as_object();
    }

    // The body of the answer of /api/run, as sent.
    static std::string run_v1(const std::string& lang, const std::string& code) {
        // Serializing through the JSON library escapes the quotes and line feeds of the source
        // code.
        const std::string body = json::serialize(json::object{{"lang", lang}, {"code", code}});
        return http_exchange(port_, post_run(body)).body;
    }

    static json::object run_v2(const json::object& body) {
        return answer(post_run_v2(json::serialize(body)));
    }

    static TempDir* dir_;
    static ServiceProcess* service_;
    static int port_;
};
// Null until SetUpTestSuite() runs; deleting a pointer that was never set does nothing.
TempDir* TemplateRules::dir_ = nullptr;
ServiceProcess* TemplateRules::service_ = nullptr;
int TemplateRules::port_ = 0;

TEST_F(TemplateRules, MainFileIsNamedAfterTheTypeHoldingMain) {
    struct Case {
        const char* name;
        const char* lang;
        std::string code;
    };
    // A whole type body, braces included, that can follow any type header. The enum case needs its
    // constant first, so it opens the body itself and appends substr(1), which drops only the
    // leading brace.
    const std::string hi = "{public static void main(String[] a){System.out.println(\"hi\");}}";
    const Case cases[] = {
        {"comment before the class", "java", "// Solution class for the problem\nclass Main" + hi},
        {"helper class before a non-public Main", "java",
         "class Helper{static int one(){return 1;}}\nclass Main" + hi},
        {"block comment naming a class", "java", "/* class Foo */\nclass Main" + hi},
        {"string naming a class", "java", "@SuppressWarnings(\"class X\")\nclass Main" + hi},
        {"braces in literals before main", "java",
         "class Main{static char o='{';static String c=\"}\";\n"
         "public static void main(String[] a){System.out.println(\"hi\");}}"},
        {"public class, the only class", "java", "public class Solution" + hi},
        {"interface holding main", "java", "interface Main" + hi},
        {"enum holding main", "java", "enum Main{A;" + hi.substr(1)},
        {"record holding main", "java", "record Main(int x)" + hi},
        {"ada: comment before the procedure", "ada",
         "-- procedure for the problem\nwith Ada.Text_IO;\n"
         "procedure Hello is\nbegin\n   Ada.Text_IO.Put_Line (\"hi\");\nend Hello;\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Compares the whole body as text, so key order counts and any compiler warning reported
        // in stderr fails the case too.
        EXPECT_EQ(run_v1(c.lang, c.code),
                  R"({"code":0,"msg":"success","data":{"stderr":"","stdout":"hi\n"}})");
        const json::object v2 = run_v2({{"lang", c.lang}, {"code", c.code}});
        ASSERT_TRUE(v2.contains("runs")) << json::serialize(v2);
        // A request without `tests` gives exactly one run; this is asserted because element 0 is
        // taken next.
        ASSERT_EQ(v2.at("runs").as_array().size(), 1u);
        const json::object& run = v2.at("runs").as_array()[0].as_object();
        EXPECT_EQ(run.at("stdout"), "hi\n") << json::serialize(v2);
        EXPECT_EQ(run.at("stderr"), "") << json::serialize(v2);
    }
}

TEST_F(TemplateRules, ScalaBuildsOnceAndRunsEveryTest) {
    const std::string sum =
        "object Main {\n  def main(args: Array[String]): Unit = {\n"
        "    val Array(a, b) = scala.io.StdIn.readLine().split(\" \").map(_.toInt)\n"
        "    println(a + b)\n  }\n}\n";
    // The second expectation is wrong on purpose: 2 + 2 prints 4, not 5, so that run must come
    // back with `passed` false although the program itself worked.
    const json::object v2 =
        run_v2({{"lang", "scala"},
                {"code", sum},
                {"tests", json::array{json::object{{"input", "1 2"}, {"expected", "3"}},
                                      json::object{{"input", "2 2"}, {"expected", "5"}}}}});
    ASSERT_TRUE(v2.contains("build")) << json::serialize(v2);
    // The key alone is not enough: at("exit_code") below needs `build` to be an object.
    ASSERT_TRUE(v2.at("build").is_object()) << json::serialize(v2);
    EXPECT_EQ(v2.at("build").at("exit_code"), 0);
    EXPECT_EQ(v2.at("build").at("stderr"), "");
    const json::array& runs = v2.at("runs").as_array();
    ASSERT_EQ(runs.size(), 2u) << json::serialize(v2);
    EXPECT_EQ(runs[0].at("stdout"), "3\n");
    EXPECT_EQ(runs[0].at("stderr"), "");
    EXPECT_EQ(runs[0].at("passed"), true);
    EXPECT_EQ(runs[1].at("stdout"), "4\n");
    EXPECT_EQ(runs[1].at("passed"), false);

    // A script (statements at the top) is wrapped as `cmd` wraps it.
    const json::object script = run_v2({{"lang", "scala"}, {"code", "println(\"hi \" + 2)\n"}});
    ASSERT_TRUE(script.contains("runs")) << json::serialize(script);
    EXPECT_EQ(script.at("runs").at(0).at("stdout"), "hi 2\n") << json::serialize(script);
}

// One program run on six inputs, each choosing the bytes it prints. The trailing line feed in "vt"
// is ignored, but the vertical tab before it is not, so the output differs from "3"; "blank" loses
// its space, tab, carriage return and line feeds and equals "3".
TEST_F(TemplateRules, PassedComparesBytesWithOnlySpacesTabsAndCarriageReturnsAside) {
    // The program writes the bytes that its input names.
    const std::string code =
        "import sys\n"
        "out = {'vt': b'3\\x0b\\n', 'ff': b'3\\x0c', 'nbsp': b'3\\xc2\\xa0', 'bad': b'\\xff\\n',\n"
        "       'fffd': b'\\xef\\xbf\\xbd\\n', 'blank': b'3 \\t\\r\\n\\n'}[input()]\n"
        "sys.stdout.buffer.write(out)\n";
    struct Case {
        const char* input;
        const char* expected;
        bool passed;
    };
    // "bad" prints the byte FF, which is not valid UTF-8, and expects the replacement character.
    // It would pass if the output were repaired before comparing, so false shows that raw bytes
    // are compared. "fffd" really prints that character's three bytes and passes.
    const Case cases[] = {
        {"vt", "3", false},
        {"ff", "3", false},
        {"nbsp", "3", false},
        {"bad", "\xEF\xBF\xBD", false},
        {"fffd", "\xEF\xBF\xBD", true},
        {"blank", "3", true},
    };
    // The tests are added in the order of `cases`, which lets the loop below match runs to cases
    // by index.
    json::array tests;
    for (const Case& c : cases)
        tests.push_back(json::object{{"input", c.input}, {"expected", c.expected}});
    const json::object v2 = run_v2({{"lang", "python"}, {"code", code}, {"tests", tests}});
    ASSERT_TRUE(v2.contains("runs")) << json::serialize(v2);
    const json::array& runs = v2.at("runs").as_array();
    ASSERT_EQ(runs.size(), std::size(cases));
    for (std::size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(cases[i].input);
        // An input missing from the program's table would raise a KeyError, whose traceback would
        // show up here.
        EXPECT_EQ(runs[i].at("stderr"), "");
        EXPECT_EQ(runs[i].at("passed"), cases[i].passed) << json::serialize(runs[i]);
    }
}

}  // namespace
}  // namespace zembo_test
