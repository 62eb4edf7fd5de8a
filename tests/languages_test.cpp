// Every language of lang/ runs its sample programs (samples/<lang>.json)
// against the real container engine, under whichever runtime the service has
// (the suite is registered again under gVisor): a stdin echo and the sum of two
// numbers read from one line through POST /api/run (the template's `cmd`),
// whose stdout must match exactly; a hello world through POST /api/v2/run as
// two tests of one build (the template's `build` and `run`); and a failing
// program there too, whose stderr must not be empty while the answer stays an
// ordinary run. Each sample costs one container. A few programs push the cpp
// and java templates to their limits, and a few read their input the way users
// write it beside the samples (TypeScript with `require("fs")` and
// `process.stdin`). Every correct program must leave stderr empty (under the
// second API the build's and every run's): a template adds no compiler
// banner, note or warning of its own. The README's language table must list
// exactly the templates of lang/.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "service_process.hpp"

namespace zembo_test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

const fs::path source_dir = ZEMBO_SOURCE_DIR;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The language keys: the template files of lang/, sorted.
std::vector<std::string> language_keys() {
    std::vector<std::string> keys;
    for (const auto& entry : fs::directory_iterator(source_dir / "lang")) {
        if (entry.path().extension() == ".json") keys.push_back(entry.path().stem().string());
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

json::object read_object(const fs::path& path) {
    return json::parse(read_text(path)).as_object();
}

// The service the tests of this process talk to, started on first use. Under
// ctest every test is its own process, so each language gets a fresh one.
int service_port() {
    static TempDir dir;
    static const int port = [] {
        prepare_workdir(dir.path());
        return free_port();
    }();
    // Every run starts cold, as a language's first run does: the templates are under test,
    // and containers started ahead would only compete with the compilers for processors.
    static ServiceProcess service(dir.path(),
                                  {{"PORT", std::to_string(port)}, {"RUN_WARM_PER_SHAPE", "0"}});
    static const bool ready = (service.wait_ready(port), true);
    (void)ready;
    return port;
}

// The request body of one sample case: its language, code and input.
json::object sample_body(const std::string& lang, const json::object& sample) {
    json::object body{{"lang", lang}, {"code", sample.at("code")}};
    if (const auto* input = sample.if_contains("input")) body["input"] = *input;
    return body;
}

// Sends `request`, which must be answered 200 with a JSON object, and returns that object
// (empty after a failure). `label` names the request in the log of times.
json::object exchange_object(const std::string& label, const std::string& request) {
    const auto start = std::chrono::steady_clock::now();
    HttpResponse response = http_exchange(service_port(), request);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::cout << label << ": " << took.count() << " s\n";
    EXPECT_EQ(response.status_line, "HTTP/1.1 200 OK");
    json::error_code ec;
    json::value answer = json::parse(response.body, ec);
    if (ec || !answer.is_object()) {
        ADD_FAILURE() << "not a JSON object: " << response.body;
        return {};
    }
    return answer.as_object();
}

// Runs one sample case through the service and returns the envelope.
json::object run(const std::string& lang, const std::string& name, const json::object& sample) {
    return exchange_object(lang + " " + name, post_run(json::serialize(sample_body(lang, sample))));
}

// Runs `body` through POST /api/v2/run and returns the answer.
json::object run_v2(const std::string& lang, const std::string& name, const json::object& body) {
    return exchange_object(lang + " " + name + " (v2)", post_run_v2(json::serialize(body)));
}

std::string text_of(const json::value& step, const char* stream) {
    return std::string(step.as_object().at(stream).as_string());
}

class Language : public ::testing::TestWithParam<std::string> {};

TEST_P(Language, RunsItsSamples) {
    const std::string lang = GetParam();
    const fs::path samples_path = source_dir / "samples" / (lang + ".json");
    ASSERT_TRUE(fs::exists(samples_path)) << "no samples for " << lang;
    const json::object samples = read_object(samples_path);
    for (const char* name : {"hello", "echo", "sum", "error"}) {
        const auto* sample = samples.if_contains(name);
        ASSERT_TRUE(sample != nullptr && sample->is_object()) << "no case " << name;
    }
    const auto sample = [&](const char* name) -> const json::object& {
        return samples.at(name).as_object();
    };

    // A template that builds also says how to run what it built; `run` alone is an
    // interpreter's, whose answers carry no build.
    const json::object tpl = read_object(source_dir / "lang" / (lang + ".json"));
    const auto* build_cmd = tpl.if_contains("build");
    const auto* run_cmd = tpl.if_contains("run");
    if (build_cmd != nullptr) {
        ASSERT_TRUE(build_cmd->is_string()) << "build: " << json::serialize(*build_cmd);
        ASSERT_TRUE(run_cmd != nullptr) << lang << " has a build but no run";
    }
    if (run_cmd != nullptr) {
        ASSERT_TRUE(run_cmd->is_string()) << "run: " << json::serialize(*run_cmd);
    }
    const bool builds = build_cmd != nullptr;

    // Every sample runs once, in a container of its own, under whichever runtime the
    // service has; between them they prove the template's `cmd` (the first API) and its
    // `build` and `run` (the second). The programs that read standard input go through the
    // first API, whose input path is the one most clients use; hello goes through the
    // second as two tests of one build (the build once, the run twice, `passed` against
    // the expected output), and the error program there too.
    for (const char* name : {"echo", "sum"}) {
        SCOPED_TRACE(name);
        const json::object envelope = run(lang, name, sample(name));
        ASSERT_TRUE(envelope.contains("code") && envelope.at("code") == 0)
            << json::serialize(envelope);
        const json::object& data = envelope.at("data").as_object();
        const std::string out(data.at("stdout").as_string());
        const std::string err(data.at("stderr").as_string());
        EXPECT_EQ(out, std::string(sample(name).at("stdout").as_string())) << "stderr: " << err;
        EXPECT_EQ(err, "") << "a correct program's stderr; stdout: " << out;
    }

    {
        SCOPED_TRACE("hello");
        const json::object& hello = sample("hello");
        json::object body = sample_body(lang, hello);
        const json::value test{{"expected", hello.at("stdout")}};
        body["tests"] = json::array{test, test};
        const json::object answer = run_v2(lang, "hello", body);
        ASSERT_TRUE(answer.contains("build") && answer.contains("runs")) << json::serialize(answer);
        const json::value& build = answer.at("build");
        ASSERT_EQ(build.is_object(), builds) << json::serialize(answer);
        if (builds) {
            ASSERT_EQ(build.as_object().at("exit_code"), 0)
                << "build stderr: " << text_of(build, "stderr");
            EXPECT_EQ(text_of(build, "stderr"), "")
                << "a correct program's build stderr; build stdout: " << text_of(build, "stdout");
        }
        const json::array& runs = answer.at("runs").as_array();
        ASSERT_EQ(runs.size(), 2u) << json::serialize(answer);
        for (const json::value& one : runs) {
            EXPECT_EQ(text_of(one, "stdout"), std::string(hello.at("stdout").as_string()))
                << "stderr: " << text_of(one, "stderr");
            EXPECT_EQ(text_of(one, "stderr"), "")
                << "a correct program's run stderr: " << json::serialize(one);
            EXPECT_EQ(one.as_object().at("exit_code"), 0) << json::serialize(one);
            EXPECT_EQ(one.as_object().at("passed"), true) << json::serialize(one);
        }
    }

    {
        SCOPED_TRACE("error");
        const json::object answer = run_v2(lang, "error", sample_body(lang, sample("error")));
        ASSERT_TRUE(answer.contains("build") && answer.contains("runs")) << json::serialize(answer);
        const json::value& build = answer.at("build");
        ASSERT_EQ(build.is_object(), builds) << json::serialize(answer);
        const json::array& runs = answer.at("runs").as_array();
        // exit_code is null when a signal or the time limit ended the build.
        const bool built = !builds || build.as_object().at("exit_code") == 0;
        ASSERT_EQ(runs.size(), built ? 1u : 0u) << json::serialize(answer);
        // The program fails where it fails, in the build or in its one run, and says so
        // on stderr there (some interpreters, bc's and gp's, still exit 0).
        const json::value& failed = built ? runs.front() : build;
        EXPECT_NE(text_of(failed, "stderr"), "") << json::serialize(answer);
    }
}

INSTANTIATE_TEST_SUITE_P(Templates, Language, ::testing::ValuesIn(language_keys()),
                         [](const ::testing::TestParamInfo<std::string>& key) {
                             return key.param;
                         });

// A program beside the samples: its language, a name for the log, its code and input, and
// the stdout it must print.
struct Program {
    const char* lang;
    const char* name;
    const char* code;
    const char* input;
    const char* stdout_text;
};

// Runs `program` through POST /api/run: an ordinary run that prints exactly its stdout and,
// the program being correct, nothing on stderr.
void expect_prints(const Program& program) {
    SCOPED_TRACE(std::string(program.lang) + " " + program.name);
    const json::object envelope =
        run(program.lang, program.name, {{"code", program.code}, {"input", program.input}});
    ASSERT_TRUE(envelope.contains("code") && envelope.at("code") == 0)
        << json::serialize(envelope);
    const json::object& data = envelope.at("data").as_object();
    const std::string out(data.at("stdout").as_string());
    const std::string err(data.at("stderr").as_string());
    EXPECT_EQ(out, program.stdout_text) << "stderr: " << err;
    EXPECT_EQ(err, "") << "a correct program's stderr; stdout: " << out;
}

// Programs near a shipped template's limits, where a template or its image can
// be wrong while its samples still run: the all-in-one C++ header compiles
// within the cpp limits; the JVM starts 50 threads under the process limit and
// has a heap of three quarters of the memory limit (the JVM's default quarter
// would not hold 200 MB).
TEST(TemplateLimits, ProgramsNearTheLimitsRun) {
    const Program programs[] = {
        {"cpp", "bits header",
         "#include <bits/stdc++.h>\n"
         "using namespace std;\n"
         "int main() {\n"
         "    map<string, int> seen;\n"
         "    for (string word; cin >> word;) seen[word]++;\n"
         "    for (auto& [word, n] : seen) cout << word << ' ' << n << '\\n';\n"
         "}\n",
         "b a b\n", "a 1\nb 2\n"},
        {"java", "50 threads",
         "public class Threads {\n"
         "    public static void main(String[] args) throws Exception {\n"
         "        Thread[] threads = new Thread[50];\n"
         "        for (int i = 0; i < threads.length; i++) {\n"
         "            threads[i] = new Thread(() -> {});\n"
         "            threads[i].start();\n"
         "        }\n"
         "        for (Thread t : threads) t.join();\n"
         "        System.out.println(\"joined \" + threads.length);\n"
         "    }\n"
         "}\n",
         "", "joined 50\n"},
        {"java", "200 MB heap",
         "public class Big {\n"
         "    public static void main(String[] args) {\n"
         "        int[] x = new int[50_000_000];\n"
         "        x[x.length - 1] = 7;\n"
         "        System.out.println(x[x.length - 1]);\n"
         "    }\n"
         "}\n",
         "", "7\n"},
    };
    for (const Program& program : programs) expect_prints(program);
}

// Programs as users write them, where a sample shows one idiom and users write
// another: TypeScript's sum sample reads its input with `import * as fs from
// "fs"`; these read it with `require("fs")` and through `process.stdin`, which
// need Node's type definitions (shipped in zembo/node) as much as the import
// does.
TEST(LanguageIdioms, ProgramsAsUsersWriteThemRun) {
    const Program programs[] = {
        {"typescript", "require fs",
         "const [a, b] = require(\"fs\").readFileSync(0, \"utf8\").trim().split(\" \").map(Number);\n"
         "console.log(a + b);\n",
         "17 25\n", "42\n"},
        {"typescript", "process.stdin",
         "let text = \"\";\n"
         "process.stdin.setEncoding(\"utf8\");\n"
         "process.stdin.on(\"data\", (chunk: string) => (text += chunk));\n"
         "process.stdin.on(\"end\", () => {\n"
         "    const [a, b] = text.trim().split(/\\s+/).map(Number);\n"
         "    process.stdout.write(`${a + b}\\n`);\n"
         "});\n",
         "17 25\n", "42\n"},
    };
    for (const Program& program : programs) expect_prints(program);
}

// One row of the README's language table.
struct Row {
    std::string name;
    std::string image;
    std::string timeout;
    std::string memory;
    bool operator==(const Row&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Row& row) {
    return out << row.name << " | " << row.image << " | " << row.timeout << " | " << row.memory;
}

std::string strip(std::string text) {
    const auto first = text.find_first_not_of(" `");
    const auto last = text.find_last_not_of(" `");
    return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

// The rows of the table under the heading "## Languages", keyed by language.
std::map<std::string, Row> readme_rows() {
    std::istringstream readme(read_text(source_dir / "README.md"));
    std::map<std::string, Row> rows;
    std::string line;
    bool in_section = false;
    while (std::getline(readme, line)) {
        if (line.starts_with("## ")) in_section = line == "## Languages";
        if (!in_section || !line.starts_with("| `")) continue;
        std::vector<std::string> cells;
        std::istringstream cells_in(line.substr(1));
        for (std::string cell; std::getline(cells_in, cell, '|');) cells.push_back(strip(cell));
        if (cells.size() < 5) {
            ADD_FAILURE() << "short row: " << line;
            continue;
        }
        rows[cells[0]] = {cells[1], cells[2], cells[3], cells[4]};
    }
    return rows;
}

TEST(LanguageTable, ReadmeListsEveryTemplate) {
    std::map<std::string, Row> from_lang;
    for (const auto& key : language_keys()) {
        const json::object tpl = read_object(source_dir / "lang" / (key + ".json"));
        const auto* name = tpl.if_contains("name");
        EXPECT_TRUE(name != nullptr && name->is_string()) << key << " has no display name";
        from_lang[key] = {name != nullptr && name->is_string() ? std::string(name->as_string()) : "",
                          std::string(tpl.at("image").as_string()),
                          std::to_string(tpl.at("timeout").as_int64()) + " s",
                          std::string(tpl.at("memory").as_string())};
    }
    EXPECT_EQ(readme_rows(), from_lang);
}

}  // namespace
}  // namespace zembo_test
