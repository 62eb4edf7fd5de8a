// Loading the logging configuration file, the reports, the logger tree.
#include <gtest/gtest.h>

#include "log/config_file.hpp"
#include "log/expand_env.hpp"
#include "log_test_util.hpp"

namespace zlog {
namespace {

using test::ErrorCapture;
using test::TempDir;

// Loads `yaml` from a file named `name` with the memory registry, without installing.
LoadedConfig load(const TempDir& dir, const std::string& yaml, const std::string& name = "logging.yaml") {
    // The extension in `name` selects the parser, so a caller can try another format without
    // touching the content. Loads that share one `dir` and `name` write to the same path.
    std::string path = dir / name;
    test::write_file(path, yaml);
    return load_config(path, test::memory_registry());
}

// Turns a load into one comparable string: the text of the exception, or the word `loaded` when
// nothing was thrown. Problems that the loader only reports do not throw, so they also end in
// `loaded`; a test that cares about them needs its own ErrorCapture.
std::string load_failure(const std::string& yaml, const std::string& name = "logging.yaml") {
    TempDir dir;
    try {
        load(dir, yaml, name);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "loaded";
}

// The content is the same `{}` in each case, so only the name can change the outcome. `json` and
// `toml` are known formats with their own message, `ini` is an unknown one, and `logging` has no
// dot and thus no extension to judge by.
TEST(LogConfigLoad, FormatByExtension) {
    EXPECT_EQ(load_failure("{}", "log.json"), "the `json_format` feature is required for JSON support");
    EXPECT_EQ(load_failure("{}", "log.toml"), "the `toml_format` feature is required for TOML support");
    EXPECT_EQ(load_failure("{}", "log.ini"), "unsupported file format `ini`");
    EXPECT_EQ(load_failure("{}", "logging"), "unable to determine the file format");
    EXPECT_EQ(load_failure("{}", "log.yml"), "loaded");
    EXPECT_EQ(load_failure("{}", "log.yaml"), "loaded");
}

// Failures before any YAML is parsed carry the bare text, with no key path and no line or column.
TEST(LogConfigLoad, UnreadableFile) {
    TempDir dir;
    try {
        // The file is never written, so opening it fails with ENOENT, which is error 2 in the
        // expected text.
        load_config(dir / "missing.yaml", test::memory_registry());
        ADD_FAILURE();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
    }
    // The byte 0xFF cannot occur in UTF-8. The whole text is checked, so it fails even inside a
    // quoted scalar.
    EXPECT_EQ(load_failure("root: {level: \"\xFF\"}"), "stream did not contain valid UTF-8");
}

// Errors in the syntax or in the fixed part of the schema abort the load with an exception.
// Contrast EachReportedCase, where a broken component is left out and the load goes on.
TEST(LogConfigLoad, EachFailingCase) {
    const std::pair<std::string, std::string> cases[] = {
        {"root: [1\n", "end of sequence flow not found at line 2 column 1"},
        {"", "EOF while parsing a value"},
        {"---\nroot: {}\n---\nroot: {}\n",
         "deserializing from YAML containing more than one document is not supported"},
        // The reader used to repeat an empty document here for ever.
        {",\n", "unexpected character at line 1 column 1"},
        {"\n  , {\n", "unexpected character at line 2 column 3"},
        {"root: {}\n---\n,\n",
         "deserializing from YAML containing more than one document is not supported"},
        {"- a\n", "invalid type: sequence, expected a map at line 1 column 1"},
        {"plain\n", "invalid type: string \"plain\", expected a map at line 1 column 1"},
        {"root: {}\nfoo: 1\n",
         "unknown field `foo`, expected one of `refresh_rate`, `root`, `appenders`, `loggers` at line 2 column 1"},
        {"root: {}\nroot: {}\n", "duplicate field `root` at line 2 column 1"},
        {"root:\n  level: info\n  additive: true\n",
         "root: unknown field `additive`, expected `level` or `appenders` at line 3 column 3"},
        {"root:\n  level: warning\n",
         "root.level: unknown variant `warning`, expected one of `OFF`, `ERROR`, `WARN`, `INFO`, `DEBUG`, `TRACE` at line 2 column 10"},
        {"root:\n  appenders: out\n",
         "root.appenders: invalid type: string \"out\", expected a sequence at line 2 column 14"},
        {"refresh_rate: 30\n",
         "refresh_rate: invalid type: integer `30`, expected a duration at line 1 column 15"},
        {"refresh_rate: 30 parsecs\n",
         "refresh_rate: unknown time unit \"parsecs\", supported units: ns, us, ms, sec, min, hours, days, "
         "weeks, months, years (and few variations) at line 1 column 15"},
        {"loggers:\n  zembo_code:\n    appenders: []\n",
         "loggers.zembo_code: missing field `level` at line 3 column 5"},
        {"loggers:\n  zembo_code:\n    level: info\n    additive: yes\n",
         "loggers.zembo_code.additive: invalid type: string \"yes\", expected a boolean at line 4 column 15"},
        {"loggers:\n  zembo_code:\n    level: info\n    additive: off\n",
         "loggers.zembo_code.additive: invalid type: string \"off\", expected a boolean at line 4 column 15"},
        {"loggers:\n  zembo_code:\n    level: info\n    colour: red\n",
         "loggers.zembo_code: unknown field `colour`, expected one of `level`, `appenders`, `additive` at line 4 column 5"},
        {"loggers:\n  zembo_code: info\n",
         "loggers.zembo_code: invalid type: string \"info\", expected a map at line 2 column 15"},
        {"appenders:\n  out:\n    target: stdout\n", "appenders.out: missing field `kind` at line 3 column 5"},
        {"appenders:\n  out: console\n",
         "appenders.out: invalid type: string \"console\", expected a map at line 2 column 8"},
        {"appenders:\n  out:\n    kind: [console]\n",
         "appenders.out.kind: invalid type: sequence, expected a string at line 3 column 11"},
        {"appenders:\n  out:\n    kind: console\n    filters: {kind: threshold}\n",
         "appenders.out.filters: invalid type: map, expected a sequence at line 4 column 14"},
        {"appenders:\n  out:\n    kind: console\n    filters:\n      - level: warn\n",
         "appenders.out.filters[0]: missing field `kind` at line 5 column 9"},
        {"appenders:\n  out:\n    kind: console\n    filters: [threshold]\n",
         "appenders.out.filters[0]: invalid type: string \"threshold\", expected a map at line 4 column 15"},
        {"appenders:\n  a: {kind: console}\n  a: {kind: console}\n",
         "appenders: duplicate entry with key `a` at line 3 column 3"},
    };
    for (const auto& [yaml, message] : cases) {
        // A new capture for each case keeps the cases apart. It must stay empty, because an error
        // that is thrown must not be reported a second time.
        ErrorCapture errors;
        EXPECT_EQ(load_failure(yaml), message) << yaml;
        EXPECT_TRUE(errors.lines().empty()) << yaml;
    }
}

// Level names match in any mix of cases, but booleans do not: only plain `true` and `false` count.
// `True`, `yes`, `off` and a quoted `"true"` are strings and are refused where a boolean is
// expected.
TEST(LogConfigLoad, CoreSchemaAndLevelNames) {
    EXPECT_EQ(load_failure("root: {level: WARN}"), "loaded");
    EXPECT_EQ(load_failure("root: {level: Warn}"), "loaded");
    EXPECT_EQ(load_failure("root: {level: warn}"), "loaded");
    EXPECT_EQ(load_failure("root: {level: \"OFF\"}"), "loaded");
    EXPECT_EQ(load_failure("root: {level: TrAcE}"), "loaded");
    EXPECT_EQ(load_failure("loggers: {a: {level: info, additive: false}}"), "loaded");
    // The prefix `loggers.a.additive: ` is 20 characters long, so finding the text at 20 pins the
    // key path too. If the load succeeded, find would return npos and the check would fail.
    EXPECT_EQ(load_failure("loggers: {a: {level: info, additive: True}}").find("invalid type: string \"True\""), 20u);
    EXPECT_EQ(load_failure("loggers: {a: {level: info, additive: \"true\"}}").find("invalid type: string \"true\""), 20u);
    EXPECT_EQ(load_failure("refresh_rate: 30 seconds\n"), "loaded");
    // `~` is YAML null. Each of the four top-level fields accepts it.
    EXPECT_EQ(load_failure("refresh_rate: ~\nroot: ~\nappenders: ~\nloggers: ~\n"), "loaded");
    TempDir dir;
    ErrorCapture errors;
    // The long and the short spelling of a unit must parse to equal durations.
    EXPECT_EQ(load(dir, "refresh_rate: 30 seconds").refresh_rate, load(dir, "refresh_rate: 30s").refresh_rate);
    // max_level() gives the most verbose level in the configuration. With no loggers defined that
    // is the root level, which makes it a way to read back how the name was parsed.
    EXPECT_EQ(load(dir, "root: {level: WARN}").config->max_level(), Level::warn);
    EXPECT_EQ(load(dir, "root: {level: Warn}").config->max_level(), Level::warn);
    EXPECT_EQ(load(dir, "{}").config->max_level(), Level::debug);  // root defaults to debug
    EXPECT_TRUE(errors.lines().empty());
}

// One configuration that loads without an exception, with the exact lines it must report, in
// order.
struct Reported {
    std::string yaml;
    std::vector<std::string> lines;
};

// An alias stands for a copy of the node that it names. An alias inside the
// node that it names, and aliases of aliases that multiply a short file into
// billions of nodes, fail the load (they overflowed the stack and exhausted
// memory before).
TEST(LogConfigLoad, Aliases) {
    // The copy under `b` includes `name: a`, so both appenders carry the same inner name under
    // different keys. That is allowed, since the keys are what `root` refers to.
    EXPECT_EQ(load_failure("appenders:\n  a: &out {kind: memory, name: a}\n  b: *out\n"
                           "root: {appenders: [a, b]}\n"),
              "loaded");
    // The path names the place of the alias, while the position is that of the anchored node:
    // `appenders:` takes ten columns and a space follows, so `&x` stands at column 12.
    EXPECT_EQ(load_failure("appenders: &x\n  a: *x\n"),
              "appenders.a: alias to a node that contains it at line 1 column 12");
    // The cycle is found through a sequence as well, and the path then ends in the index of the
    // element.
    EXPECT_EQ(load_failure("root: &r {appenders: [*r]}\n"),
              "root.appenders[0]: alias to a node that contains it at line 1 column 7");

    // Ten copies of ten copies of ...: 10^9 nodes in under 600 bytes.
    std::string laughs = "loggers:\n  a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
    // Each round adds a list of ten aliases to the list before it. a0 holds 10 scalars, a1 stands
    // for 100, and a8 for 10^9, though the text grows by only one line a round.
    for (int i = 1; i <= 8; ++i) {
        laughs += "  a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
        // The comma goes before every alias except the first, giving `*a0, *a0, ...` for i = 1.
        for (int j = 0; j < 10; ++j) laughs += (j ? ", *a" : "*a") + std::to_string(i - 1);
        laughs += "]\n";
    }
    // These lists are also the wrong type for a logger, yet the node limit is what must be
    // reported: the expansion has to stop before the whole tree is built and checked.
    const std::string failure = load_failure(laughs);
    // Only the fixed middle of the message is compared, so the test does not depend on which key
    // or line first crosses the limit. The leading colon still requires a key path before it.
    EXPECT_NE(failure.find(": more than 100000 nodes once aliases are expanded at line "),
              std::string::npos)
        << failure;
}

// A fault inside an appender, filter or logger entry leaves out that part only. The load must
// return normally and each fault must give its line on the error output.
TEST(LogConfigLoad, EachReportedCase) {
    TempDir dir;
    // The rolling_file cases share this path. They fail on their policy, trigger or roller
    // settings, and no case reads the file back.
    const std::string file = dir / "app.log";
    // A regular file used as a directory makes opening `blocker/sub/app.log` fail with ENOTDIR,
    // error 20. This works whatever rights the test runs with, unlike a directory with its
    // permissions removed.
    const std::string blocker = dir / "blocker";
    test::write_file(blocker, "a regular file");
    // These messages name the component instead of a line and column. An encoder or policy without
    // `kind` falls back to a default, so the complaint is about its fields; a trigger has no
    // default and needs `kind`. In `1.5mb` the number ends at the dot, leaving `.5mb` as the unit.
    // 4294967296 is 2^32, one more than a u32 can hold. The bad logger names are reported in the
    // order of the file.
    const Reported cases[] = {
        {"appenders:\n  x:\n    kind: nope\n",
         {"zembo-log: error deserializing appender x: no appender deserializer for kind `nope` registered"}},
        {"appenders:\n  f:\n    kind: file\n",
         {"zembo-log: error deserializing appender f: missing field `path`"}},
        {"appenders:\n  f:\n    kind: file\n    path: " + file + "\n    append: yes\n",
         {"zembo-log: error deserializing appender f: invalid type: string \"yes\", expected a boolean"}},
        {"appenders:\n  f:\n    kind: file\n    path: " + file + "\n    size: 1\n",
         {"zembo-log: error deserializing appender f: unknown field `size`, expected one of `path`, `append`, `encoder`"}},
        {"appenders:\n  f:\n    kind: file\n    path: " + blocker + "/sub/app.log\n",
         {"zembo-log: error deserializing appender f: Not a directory (os error 20)"}},
        {"appenders:\n  c:\n    kind: console\n    colour: red\n",
         {"zembo-log: error deserializing appender c: unknown field `colour`, expected `target` or `encoder`"}},
        {"appenders:\n  c:\n    kind: console\n    target: stdnull\n",
         {"zembo-log: error deserializing appender c: unknown variant `stdnull`, expected `stdout` or `stderr`"}},
        {"appenders:\n  c:\n    kind: console\n    encoder:\n      kind: xml\n",
         {"zembo-log: error deserializing appender c: no encoder deserializer for kind `xml` registered"}},
        {"appenders:\n  c:\n    kind: console\n    encoder:\n      kind: json\n      pretty: true\n",
         {"zembo-log: error deserializing appender c: unknown field `pretty`, there are no fields"}},
        {"appenders:\n  c:\n    kind: console\n    encoder:\n      patern: \"{m}\"\n",
         {"zembo-log: error deserializing appender c: unknown field `patern`, expected `pattern`"}},
        {"appenders:\n  c:\n    kind: console\n    encoder: \"{m}\"\n",
         {"zembo-log: error deserializing appender c: invalid type: string \"{m}\", expected a map"}},
        {"appenders:\n  c:\n    kind: console\n    filters:\n      - kind: regex\n      - kind: threshold\n        level: warn\n",
         {"zembo-log: error deserializing filter attached to appender c: no filter deserializer for kind `regex` registered"}},
        {"appenders:\n  c:\n    kind: console\n    filters:\n      - kind: threshold\n",
         {"zembo-log: error deserializing filter attached to appender c: missing field `level`"}},
        {"appenders:\n  c:\n    kind: console\n    filters:\n      - kind: threshold\n        level: loud\n",
         {"zembo-log: error deserializing filter attached to appender c: unknown variant `loud`, expected one of "
          "`OFF`, `ERROR`, `WARN`, `INFO`, `DEBUG`, `TRACE`"}},
        {"appenders:\n  r:\n    kind: rolling_file\n    path: " + file + "\n",
         {"zembo-log: error deserializing appender r: missing field `policy`"}},
        {"appenders:\n  r:\n    kind: rolling_file\n    path: " + file + "\n    policy:\n      kind: timed\n",
         {"zembo-log: error deserializing appender r: no policy deserializer for kind `timed` registered"}},
        {"appenders:\n  r:\n    kind: rolling_file\n    path: " + file + "\n    policy:\n      roller: {kind: delete}\n",
         {"zembo-log: error deserializing appender r: missing field `trigger`"}},
        {"appenders:\n  r:\n    kind: rolling_file\n    path: " + file +
             "\n    policy:\n      trigger: {limit: 10}\n      roller: {kind: delete}\n",
         {"zembo-log: error deserializing appender r: missing field `kind`"}},
        {"appenders:\n  r:\n    kind: rolling_file\n    path: " + file +
             "\n    policy:\n      trigger: {kind: time, limit: 10}\n      roller: {kind: delete}\n",
         {"zembo-log: error deserializing appender r: no trigger deserializer for kind `time` registered"}},
        {"appenders:\n  r:\n    kind: rolling_file\n    path: " + file +
             "\n    policy:\n      trigger: {kind: size, limit: -1}\n      roller: {kind: delete}\n",
         {"zembo-log: error deserializing appender r: invalid value: integer `-1`, expected a non-negative number"}},
        {"appenders:\n  r:\n    kind: rolling_file\n    path: " + file +
             "\n    policy:\n      trigger: {kind: size, limit: 1.5mb}\n      roller: {kind: delete}\n",
         {"zembo-log: error deserializing appender r: invalid value: string \".5mb\", expected a valid unit"}},
        {"appenders:\n  r:\n    kind: rolling_file\n    path: " + file +
             "\n    policy:\n      trigger: {kind: size, limit: 10}\n      roller: {kind: zip}\n",
         {"zembo-log: error deserializing appender r: no roller deserializer for kind `zip` registered"}},
        {"appenders:\n  r:\n    kind: rolling_file\n    path: " + file +
             "\n    policy:\n      trigger: {kind: size, limit: 10}\n      roller: {kind: fixed_window, pattern: a.log, count: 3}\n",
         {"zembo-log: error deserializing appender r: pattern does not contain `{}`"}},
        {"appenders:\n  r:\n    kind: rolling_file\n    path: " + file +
             "\n    policy:\n      trigger: {kind: size, limit: 10}\n      roller: {kind: fixed_window, pattern: \"a.{}.gz\", count: 3}\n",
         {"zembo-log: error deserializing appender r: gzip compression requires the `gzip` feature"}},
        {"appenders:\n  r:\n    kind: rolling_file\n    path: " + file +
             "\n    policy:\n      trigger: {kind: size, limit: 10}\n      roller: {kind: fixed_window, pattern: \"a.{}\"}\n",
         {"zembo-log: error deserializing appender r: missing field `count`"}},
        {"appenders:\n  r:\n    kind: rolling_file\n    path: " + file +
             "\n    policy:\n      trigger: {kind: size, limit: 10}\n      roller: {kind: fixed_window, pattern: \"a.{}\", count: 1, base: -1}\n",
         {"zembo-log: error deserializing appender r: invalid value: integer `-1`, expected u32"}},
        {"appenders:\n  r:\n    kind: rolling_file\n    path: " + file +
             "\n    policy:\n      trigger: {kind: size, limit: 10}\n      roller: {kind: fixed_window, pattern: \"a.{}\", count: 4294967296}\n",
         {"zembo-log: error deserializing appender r: invalid value: integer `4294967296`, expected u32"}},
        {"appenders:\n  r:\n    kind: rolling_file\n    path: " + file +
             "\n    policy:\n      trigger: {kind: size, limit: 10}\n      roller: {kind: delete, keep: 1}\n",
         {"zembo-log: error deserializing appender r: unknown field `keep`, there are no fields"}},
        {"root:\n  appenders: [ghost, m]\nappenders:\n  m: {kind: memory, name: m}\n",
         {"zembo-log: Reference to nonexistent appender: `ghost`"}},
        {"loggers:\n  \"a:b\": {level: info}\n  \"a::\": {level: info}\n  \"a:::b\": {level: info}\n  \"\": {level: info}\n"
         "  ok::name: {level: info, appenders: [nobody]}\n",
         {"zembo-log: Invalid logger name `a:b`", "zembo-log: Invalid logger name `a::`",
          "zembo-log: Invalid logger name `a:::b`", "zembo-log: Invalid logger name ``",
          "zembo-log: Reference to nonexistent appender: `nobody`"}},
    };
    for (const Reported& c : cases) {
        ErrorCapture errors;
        // Declared outside the macro because ASSERT_NO_THROW runs its statement in a block of its
        // own, and the configuration should live until the reports have been compared.
        LoadedConfig loaded;
        // A throw here ends the whole test, so later cases do not run; a mismatch in the reports
        // below lets the loop continue.
        ASSERT_NO_THROW(loaded = load(dir, c.yaml)) << c.yaml;
        // Comparing whole vectors also catches extra, missing or reordered lines.
        EXPECT_EQ(errors.lines(), c.lines) << c.yaml;
    }
}

// Follows one faulty configuration into use: the parts that survive must still route and filter
// records.
TEST(LogConfigLoad, LeftOutPartsDoNotHarmTheRest) {
    TempDir dir;
    ErrorCapture errors;
    // The memory sink is shared by all tests in the process, so records left by an earlier one are
    // drained first.
    test::memory_sink().take();
    LoadedConfig loaded = load(dir,
                               "root:\n  level: info\n  appenders: [bad, m, ghost]\n"
                               "appenders:\n  bad: {kind: nope}\n"
                               "  m:\n    kind: memory\n    name: m\n    filters:\n"
                               "      - kind: regex\n      - kind: threshold\n        level: warn\n");
    // Components are built before references are resolved. `bad` is therefore reported twice, once
    // when its build fails and again when root refers to an appender that no longer exists;
    // `ghost` was never defined and gives one line.
    EXPECT_EQ(errors.lines(),
              (std::vector<std::string>{
                  "zembo-log: error deserializing appender bad: no appender deserializer for kind `nope` registered",
                  "zembo-log: error deserializing filter attached to appender m: no filter deserializer for kind `regex` registered",
                  "zembo-log: Reference to nonexistent appender: `bad`",
                  "zembo-log: Reference to nonexistent appender: `ghost`"}));
    // Root lets info through, so only the threshold filter can stop this record. That shows that
    // the filter after the unknown `regex` is still attached to `m`.
    loaded.config->log(test::make_record(Level::info, "x", "info-dropped-by-threshold"));
    loaded.config->log(test::make_record(Level::warn, "x", "warn-kept"));
    // The memory appender stores `name|target|message`.
    EXPECT_EQ(test::memory_sink().take(), std::vector<std::string>{"m|x|warn-kept"});
}

// A name is not empty, has colons only in runs of exactly two, and does not end in a colon. A
// leading `::` is accepted, while `a:::b` fails on its run of three.
TEST(LogConfigLoad, LoggerNames) {
    EXPECT_TRUE(valid_logger_name("zembo_code"));
    EXPECT_TRUE(valid_logger_name("zembo_code::api"));
    EXPECT_TRUE(valid_logger_name("::a"));
    EXPECT_FALSE(valid_logger_name(""));
    EXPECT_FALSE(valid_logger_name("a:b"));
    EXPECT_FALSE(valid_logger_name("a::"));
    EXPECT_FALSE(valid_logger_name("a:::b"));
    EXPECT_FALSE(valid_logger_name(":"));
}

TEST(LogConfigLoad, DefaultRegistryKinds) {
    // Exactly the default kinds: the test-only `memory` kind is not among them.
    TempDir dir;
    std::string path = dir / "logging.yaml";
    test::write_file(path, "appenders:\n  m: {kind: memory, name: m}\n");
    ErrorCapture errors;
    // Calls load_config directly because the load() helper would supply the registry that does
    // know `memory`.
    load_config(path, Registry::with_defaults());
    EXPECT_EQ(errors.lines(), std::vector<std::string>{
                                  "zembo-log: error deserializing appender m: no appender deserializer for kind `memory` registered"});
}

// ---------------------------------------------------------------- logger tree

class LogRouting : public testing::Test {
protected:
    // Drains the sink before loading, so the next sent() holds only records logged after this
    // call. Check the records of an earlier configuration before building another one.
    std::shared_ptr<Configuration> build(const std::string& yaml) {
        test::memory_sink().take();
        return load(dir_, yaml).config;
    }
    // Reading also empties the sink. Each call returns what has been logged since the last one,
    // which lets a test check several steps in turn.
    static std::vector<std::string> sent() { return test::memory_sink().take(); }
    TempDir dir_;
    // The test framework creates a new fixture for each test, so this capture begins empty and
    // sees reports from both loading and logging.
    ErrorCapture errors_;
};

// Ends in a newline so that more top-level keys can be appended. The keys `root_out` and `api_out`
// are used in the configuration; the inner names `root` and `api` are what shows up in sent().
const char* kTwoAppenders =
    "appenders:\n  root_out: {kind: memory, name: root}\n  api_out: {kind: memory, name: api}\n";

// Without a `root` entry the root logger exists at debug but has no appenders. An error record
// passes the level check and still reaches nothing.
TEST_F(LogRouting, OnlyAppendersLogsNothing) {
    auto config = build(kTwoAppenders);
    config->log(test::make_record(Level::error, "zembo_code", "x"));
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(config->max_level(), Level::debug);
}

// A record goes to the nearest configured logger above its target, whose level alone decides. Its
// own appenders are written first, then the inherited ones unless `additive` is false.
TEST_F(LogRouting, Additivity) {
    std::string base = std::string(kTwoAppenders) + "root: {level: info, appenders: [root_out]}\n";
    auto additive = build(base + "loggers:\n  zembo_code::api: {level: debug, appenders: [api_out]}\n");
    // The debug record reaches `root_out` even though root is at info: the level of an ancestor is
    // not checked again when its appenders are inherited.
    additive->log(test::make_record(Level::debug, "zembo_code::api", "d"));
    EXPECT_EQ(sent(), (std::vector<std::string>{"api|zembo_code::api|d", "root|zembo_code::api|d"}));
    // `apix` merely starts with the same letters as `api`. Names match by whole `::` components,
    // so this target falls to root, where info rejects debug.
    additive->log(test::make_record(Level::debug, "zembo_code::apix", "d"));
    additive->log(test::make_record(Level::debug, "zembo_code", "d"));
    EXPECT_TRUE(sent().empty());  // root level info
    additive->log(test::make_record(Level::info, "zembo_code::apix", "i"));
    EXPECT_EQ(sent(), (std::vector<std::string>{"root|zembo_code::apix|i"}));
    // `deeper` is not configured and takes the debug level of `api`, so trace is dropped and only
    // the debug record below is sent, to both appenders.
    additive->log(test::make_record(Level::trace, "zembo_code::api::deeper", "t"));
    additive->log(test::make_record(Level::debug, "zembo_code::api::deeper", "d"));
    EXPECT_EQ(sent(), (std::vector<std::string>{"api|zembo_code::api::deeper|d", "root|zembo_code::api::deeper|d"}));
    EXPECT_EQ(additive->max_level(), Level::debug);

    // The same logger with `additive: false` keeps its own appender and loses the one from root.
    auto own = build(base + "loggers:\n  zembo_code::api: {level: debug, appenders: [api_out], additive: false}\n");
    own->log(test::make_record(Level::debug, "zembo_code::api", "d"));
    EXPECT_EQ(sent(), (std::vector<std::string>{"api|zembo_code::api|d"}));
}

// The child `a::b::c` is listed before its ancestor `a`, and `a::b` is not listed at all. The tree
// must not depend on the order of the entries.
TEST_F(LogRouting, UnconfiguredIntermediateNodesTakeTheParent) {
    auto config = build(std::string(kTwoAppenders) +
                        "root: {level: warn, appenders: [root_out]}\n"
                        "loggers:\n  a::b::c: {level: trace, appenders: [api_out]}\n  a: {level: info}\n");
    // `a::b` takes info from `a`. As `a` has no appenders of its own, it passes on `root_out`.
    EXPECT_EQ(config->logger_for("a::b").level, Level::info);
    EXPECT_EQ(config->appender_names(config->logger_for("a::b")), std::vector<std::string>{"root_out"});
    EXPECT_EQ(config->logger_for("a::b::c").level, Level::trace);
    // appender_names() returns the configuration keys, not the inner memory names, with own
    // appenders ahead of inherited ones.
    EXPECT_EQ(config->appender_names(config->logger_for("a::b::c")),
              (std::vector<std::string>{"api_out", "root_out"}));
    EXPECT_EQ(config->logger_for("zzz").level, Level::warn);
    // The maximum covers all loggers: trace comes from `a::b::c`, although root is at warn.
    EXPECT_EQ(config->max_level(), Level::trace);
    config->log(test::make_record(Level::info, "a::b::x", "i"));
    EXPECT_EQ(sent(), (std::vector<std::string>{"root|a::b::x|i"}));
}

// Off ranks below error, so even an error record is refused, and the maximum is off as well.
TEST_F(LogRouting, OffPassesNothing) {
    auto config = build(std::string(kTwoAppenders) + "root: {level: \"off\", appenders: [root_out]}\n");
    config->log(test::make_record(Level::error, "x", "e"));
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(config->max_level(), Level::off);
}

// The filter belongs to one appender, so `all` gets each record whatever `warn_only` decides. The
// threshold includes its own level: warn passes, info does not. Each record visits the appenders
// in the order root lists them.
TEST_F(LogRouting, ThresholdFiltersPerAppender) {
    auto config = build(
        "root: {level: trace, appenders: [all, warn_only]}\n"
        "appenders:\n  all: {kind: memory, name: all}\n"
        "  warn_only:\n    kind: memory\n    name: warn\n    filters:\n      - {kind: threshold, level: WARN}\n");
    config->log(test::make_record(Level::info, "t", "i"));
    config->log(test::make_record(Level::warn, "t", "w"));
    config->log(test::make_record(Level::error, "t", "e"));
    EXPECT_EQ(sent(), (std::vector<std::string>{"all|t|i", "all|t|w", "warn|t|w", "all|t|e", "warn|t|e"}));
}

TEST_F(LogRouting, AppenderErrorsReportedAfterTheLoop) {
    // The failing appender comes first on purpose: the record must still reach `ok` after it.
    auto config = build(
        "root: {level: info, appenders: [broken, ok]}\n"
        "appenders:\n  broken: {kind: memory, name: broken, fail: true}\n  ok: {kind: memory, name: ok}\n");
    config->log(test::make_record(Level::info, "t", "m"));
    EXPECT_EQ(sent(), std::vector<std::string>{"ok|t|m"});
    EXPECT_EQ(errors_.lines(), std::vector<std::string>{"zembo-log: memory appender broken failed"});
    // A failure does not disable the appender. It is tried again and fails again, which brings the
    // reports to two.
    config->log(test::make_record(Level::info, "t", "n"));  // used again for the next record
    EXPECT_EQ(errors_.lines().size(), 2u);
}

// Installing sets state for the whole process, unlike the tests above that log through a
// Configuration directly. The shutdown at the end is needed so that a later install can succeed.
TEST(LogInstall, ConfigureFromFileOnceAndMaxLevel) {
    TempDir dir;
    ErrorCapture errors;
    std::string path = dir / "logging.yaml";
    // Nothing creates `out` beforehand, so the file appender has to make the missing directory.
    std::string log = dir / "out/app.log";
    ::setenv("ZLOG_TEST_DIR", dir.path().c_str(), 1);
    // The file appender is written in block style because a plain scalar may contain braces there;
    // inside a flow map the braces of `$ENV{...}` would be read as YAML syntax.
    test::write_file(path,
                     "root: {level: warn, appenders: [file]}\n"
                     "loggers: {zembo_code::api: {level: trace}}\n"
                     "appenders:\n  file:\n    kind: file\n    path: $ENV{ZLOG_TEST_DIR}/out/app.log\n"
                     "    encoder: {pattern: \"{l} {t} {m}{n}\"}\n");
    configure_from_file(path);
    // The global maximum must let trace through for the sake of `zembo_code::api`, even though
    // other targets stop at warn.
    EXPECT_EQ(max_level(), Level::trace);
    LOG_DEBUG("zembo_code::api", "debug {}", 1);
    // Passes the global maximum, but `zembo_code` itself is not configured and takes warn from
    // root.
    LOG_INFO("zembo_code", "dropped");
    LOG_WARN("zembo_code", "warn {}", 2);
    // The file is read while the logging system still holds it, so each record must have been
    // written out by the time its log call returns.
    EXPECT_EQ(test::read_file(log), "DEBUG zembo_code::api debug 1\nWARN zembo_code warn 2\n");
    try {
        // A second install is refused with an exception instead of replacing the first
        // configuration.
        configure_from_file(path);
        ADD_FAILURE() << "second install accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "attempted to set a logger after the logging system was already initialized");
    }
    shutdown_for_tests();
    // Once the installed configuration is gone, the global maximum reads info again instead of
    // trace.
    EXPECT_EQ(max_level(), Level::info);
    EXPECT_TRUE(errors.lines().empty());
}

// A reference is replaced only if it is well formed and its variable is set to valid UTF-8.
// Otherwise the text stays exactly as written, with no error and no empty replacement.
TEST(LogInstall, EnvironmentReferences) {
    ::setenv("ZLOG_A", "alpha", 1);
    ::setenv("ZLOG.B|c", "beta", 1);
    ::unsetenv("ZLOG_UNSET");
    ::setenv("ZLOG_BAD", "\xFF", 1);
    EXPECT_EQ(expand_env("/x/$ENV{ZLOG_A}/y.log"), "/x/alpha/y.log");
    // Adjacent references are replaced independently.
    EXPECT_EQ(expand_env("$ENV{ZLOG_A}$ENV{ZLOG_A}"), "alphaalpha");
    // Dots and bars are allowed inside a variable name.
    EXPECT_EQ(expand_env("$ENV{ZLOG.B|c}"), "beta");
    EXPECT_EQ(expand_env("/x/$ENV{ZLOG_UNSET}/y"), "/x/$ENV{ZLOG_UNSET}/y");
    // This variable is set, but its value is the single byte 0xFF, which is not UTF-8, so the
    // reference is kept.
    EXPECT_EQ(expand_env("$ENV{ZLOG_BAD}"), "$ENV{ZLOG_BAD}");
    EXPECT_EQ(expand_env("$ENV{.A}"), "$ENV{.A}");
    // Without the closing brace this is plain text, although ZLOG_A is set.
    EXPECT_EQ(expand_env("$ENV{ZLOG_A"), "$ENV{ZLOG_A");
    EXPECT_EQ(expand_env("$ENV{}"), "$ENV{}");
    EXPECT_EQ(expand_env("$ENV{A-B}"), "$ENV{A-B}");
    // A doubled dollar sign is no escape: the first one is copied and the reference starting at
    // the second is still replaced.
    EXPECT_EQ(expand_env("$$ENV{ZLOG_A}"), "$alpha");
}

}  // namespace
}  // namespace zlog
