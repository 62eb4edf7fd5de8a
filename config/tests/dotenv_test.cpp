// Tests of the environment-file loader: the parser through a table
// of files applied to a fake environment, the search on temporary directories,
// and load() on the real process environment.
#include "dotenv/dotenv.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------
// A fake environment

struct FakeEnv {
    std::map<std::string, std::string> vars;
    // Names in the order they were written through `set`, repeats included. The map alone could
    // not show that a variable was rewritten with the value it already had.
    std::vector<std::string> set_calls;

    // Both callbacks capture `this`, so the FakeEnv must outlive the returned Environment and stay
    // at its address.
    dotenv::Environment environment() {
        dotenv::Environment env;
        env.get = [this](const std::string& name) -> std::optional<std::string> {
            auto it = vars.find(name);
            // A missing name gives nullopt, while a name set to "" gives an empty string. The row
            // no_override_empty_value depends on the difference: A is present but empty, so A=x
            // must not replace it.
            if (it == vars.end()) return std::nullopt;
            return it->second;
        };
        env.set = [this](const std::string& name, const std::string& value) {
            vars[name] = value;
            set_calls.push_back(name);
        };
        return env;
    }
};

// ---------------------------------------------------------------------------
// The parser table

struct Row {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // ASCII letters, digits and underscores, as GoogleTest requires.
    const char* name;
    std::vector<std::pair<std::string, std::string>> before;  // environment before the load
    // A std::string and not a C string, since some rows hold NUL bytes; those rows pass the length
    // explicitly, because construction from the literal alone would stop at the first NUL.
    // nul_in_value counts 13 bytes: 4 for the first line, 6 for the second with its NUL, 3 for the
    // last.
    std::string file;
    // Counted from 1. Where it is not 0, lines before it must have taken effect and lines from it
    // on must not: third_line_malformed expects 3, with A and B set and C and D unset.
    std::size_t error_line;                                // 0: the load succeeds
    // Checked for presence and exact value. A name that the load sets but that no list of the row
    // holds goes unnoticed, so a new row must name what it wants checked.
    std::vector<std::pair<std::string, std::string>> set;  // expected afterwards
    // Holds names that a laxer parser might have set: for .A=x both .A and A are listed, and for a
    // failing line also names from the lines after it.
    std::vector<std::string> unset;                        // expected unset afterwards
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in Row's namespace.
// Without it a failing row would be printed as raw bytes instead of by name.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// Must stay above kRows: both are initialized at run time in the order of their definitions, and
// the rows copy this pair.
const std::pair<std::string, std::string> kHome{"HOME", "/home/u"};

// Adjacent literals keep an escape from swallowing the character after it: in
// utf8_bom_is_not_a_key, \xBF directly before A would be read as one longer hex escape, and in
// utf16_file \0 before the 1 would become the octal \01. A row can also seed a decoy:
// underscore_ends_name has both MY and MY_VAR, so $MY_VAR gives m_VAR when the name ends at the
// underscore and "wrong" when it does not. In first_of_duplicate_keys_wins A=1 is written, A=2
// then finds A present, and B=$A reads 1.
const Row kRows[] = {
    // --- empty lines and comments
    {"empty_file", {}, "", 0, {}, {"A"}},
    {"blank_lines", {}, "\n   \n\t\n\r\n", 0, {}, {"A"}},
    {"comment_lines", {}, "#A=1\n   # B=2\n\t#\n", 0, {}, {"A", "B", "#A"}},
    {"last_line_without_newline", {}, "A=1\nB=2", 0, {{"A", "1"}, {"B", "2"}}, {}},
    {"crlf_line_ends", {}, "A=1\r\nB=2\r\n", 0, {{"A", "1"}, {"B", "2"}}, {}},
    {"leading_white_space", {}, "   \tA=1", 0, {{"A", "1"}}, {}},
    {"trailing_white_space_removed", {}, "A=b  \t \r\n", 0, {{"A", "b"}}, {}},
    {"unicode_white_space", {}, "\u3000A\u00A0=\u2003b\u00A0", 0, {{"A", "b"}}, {}},
    {"no_break_space_inside_value", {}, "A=a\u00A0b", 0, {{"A", "a\u00A0b"}}, {}},

    // --- keys
    {"plain_assignment", {}, "A=b", 0, {{"A", "b"}}, {}},
    {"blanks_around_equals", {}, "A  =   b", 0, {{"A", "b"}}, {}},
    {"key_characters",
     {},
     "_a=1\nA1_.x=2\nz.9=3",
     0,
     {{"_a", "1"}, {"A1_.x", "2"}, {"z.9", "3"}},
     {}},
    {"keys_case_sensitive", {}, "a=1\nA=2", 0, {{"a", "1"}, {"A", "2"}}, {}},
    {"key_starting_with_digit", {}, "1A=x", 1, {}, {"1A", "A"}},
    {"key_starting_with_dot", {}, ".A=x", 1, {}, {".A", "A"}},
    {"key_with_dash", {}, "A-B=x", 1, {}, {"A", "A-B"}},
    {"non_ascii_key", {}, "\u00C4=x", 1, {}, {"\u00C4"}},
    {"missing_key", {}, "=x", 1, {}, {}},
    {"missing_equals", {}, "A", 1, {}, {"A"}},
    {"two_words_before_equals", {}, "A B=1", 1, {}, {"A", "B"}},
    {"utf8_bom_is_not_a_key",
     {},
     "\xEF\xBB\xBF"
     "A=1",
     1,
     {},
     {"A"}},

    // --- export
    {"export_prefix", {}, "export HOST=0.0.0.0", 0, {{"HOST", "0.0.0.0"}}, {"export"}},
    {"export_prefix_tab", {}, "export\t\tA=1", 0, {{"A", "1"}}, {"export"}},
    {"export_assigns_export", {}, "export=1", 0, {{"export", "1"}}, {}},
    {"export_blanks_equals", {}, "export  =  1", 0, {{"export", "1"}}, {}},
    {"export_export", {}, "export export=2", 0, {{"export", "2"}}, {}},
    {"export_glued_is_a_key", {}, "exportA=1", 0, {{"exportA", "1"}}, {"A", "export"}},
    {"export_alone", {}, "export", 1, {}, {"export"}},
    {"export_key_without_equals", {}, "export A", 1, {}, {"A", "export"}},
    {"export_twice_with_key", {}, "export export A=1", 1, {}, {"A", "export"}},

    // --- plain values, ending blank, comments
    {"empty_value", {}, "A=", 0, {{"A", ""}}, {}},
    {"empty_value_blanks", {}, "A=   ", 0, {{"A", ""}}, {}},
    {"value_starting_with_hash", {}, "A=#x", 0, {{"A", ""}}, {}},
    {"blank_then_hash", {}, "A= # x", 0, {{"A", ""}}, {}},
    {"comment_after_ending_blank",
     {},
     "HOST = 0.0.0.0 # bind everywhere",
     0,
     {{"HOST", "0.0.0.0"}},
     {}},
    {"comment_after_tab", {}, "A=b\t#c", 0, {{"A", "b"}}, {}},
    {"blanks_and_tabs_then_comment", {}, "A=b \t  \t#c d", 0, {{"A", "b"}}, {}},
    {"hash_inside_value", {}, "a=b#c", 0, {{"a", "b#c"}}, {}},
    {"hash_inside_host", {}, "HOST=0.0.0.0#x", 0, {{"HOST", "0.0.0.0#x"}}, {}},
    {"second_word_is_error",
     {{"HOST", "1.2.3.4"}},
     "HOST=0.0.0.0 x\nB=2",
     1,
     {{"HOST", "1.2.3.4"}},
     {"B"}},
    {"second_word_is_error_unset", {}, "HOST=0.0.0.0 x", 1, {}, {"HOST"}},
    {"equals_in_value", {}, "A==b\nB=b=c", 0, {{"A", "=b"}, {"B", "b=c"}}, {}},
    {"utf8_value", {}, "A=h\u00E9llo\u65E5\u672C", 0, {{"A", "h\u00E9llo\u65E5\u672C"}}, {}},
    {"utf8_value_with_blank_is_error", {}, "A=h\u00E9llo \u65E5\u672C", 1, {}, {"A"}},
    {"utf8_value_quoted",
     {},
     "A='h\u00E9llo \u65E5\u672C'",
     0,
     {{"A", "h\u00E9llo \u65E5\u672C"}},
     {}},

    // --- single quotes
    {"single_quotes_literal",
     {kHome},
     R"(A='$HOME ${HOME} \n \x "')",
     0,
     {{"A", R"($HOME ${HOME} \n \x ")"}},
     {}},
    {"single_quotes_keep_hash_and_blanks", {}, "A='a # b'", 0, {{"A", "a # b"}}, {}},
    {"single_quotes_empty", {}, "A=''", 0, {{"A", ""}}, {}},
    {"single_quotes_adjacent", {}, "A='it''s'", 0, {{"A", "its"}}, {}},
    {"single_quote_unterminated", {}, "A='abc\nB=2", 1, {}, {"A", "B"}},
    {"single_quote_then_blank_comment", {}, "A='x y' # c", 0, {{"A", "x y"}}, {}},
    {"single_quote_then_word", {}, "A='x' y", 1, {}, {"A"}},

    // --- double quotes
    {"double_quotes_substitute_and_escape",
     {kHome},
     R"(A="$HOME ${HOME} \n x")",
     0,
     {{"A", "/home/u /home/u \n x"}},
     {}},
    {"double_quotes_keep_hash_and_blanks", {}, "A=\"a # b\"", 0, {{"A", "a # b"}}, {}},
    {"double_quotes_single_quote_inside", {}, "A=\"it's\"", 0, {{"A", "it's"}}, {}},
    {"double_quotes_escapes",
     {},
     R"(A="\\ \' \" \$HOME \ x")",
     0,
     {{"A", R"(\ ' " $HOME  x)"}},
     {}},
    {"double_quotes_empty", {}, "A=\"\"", 0, {{"A", ""}}, {}},
    {"double_quote_unterminated", {}, "A=\"abc", 1, {}, {"A"}},
    {"double_quote_escaped_close_unterminated", {}, R"(A="abc\")", 1, {}, {"A"}},
    {"double_quotes_unknown_escape", {}, R"(A="\t")", 1, {}, {"A"}},

    // --- backslash escapes outside quotes
    {"escape_blank", {}, R"(A=a\ b)", 0, {{"A", "a b"}}, {}},
    {"escape_quotes", {}, R"(A=\'x\"y)", 0, {{"A", "'x\"y"}}, {}},
    {"escape_backslash", {}, R"(A=a\\b)", 0, {{"A", "a\\b"}}, {}},
    {"escape_dollar", {kHome}, R"(A=\$HOME)", 0, {{"A", "$HOME"}}, {}},
    {"escape_n_is_line_feed", {}, R"(A=a\nb)", 0, {{"A", "a\nb"}}, {}},
    {"escape_unknown_letter", {}, R"(A=a\tb)", 1, {}, {"A"}},
    {"escape_unknown_hash", {}, R"(A=a\#b)", 1, {}, {"A"}},
    {"escape_dangling_at_end", {}, R"(A=abc\)", 0, {{"A", "abc"}}, {}},
    {"escape_blank_at_end_is_trimmed", {}, "A=abc\\ ", 0, {{"A", "abc"}}, {}},

    // --- pieces joined
    {"pieces_joined", {}, R"(A=a'b c'"d")", 0, {{"A", "ab cd"}}, {}},
    {"pieces_with_substitution",
     {kHome},
     R"(A=x"$HOME"'$HOME'${HOME})",
     0,
     {{"A", "x/home/u$HOME/home/u"}},
     {}},

    // --- substitution
    {"braced_home_slash_x", {kHome}, "KEY=${HOME}/x", 0, {{"KEY", "/home/u/x"}}, {}},
    {"braced_home_slash_x_quoted", {kHome}, "KEY=\"${HOME}/x\"", 0, {{"KEY", "/home/u/x"}}, {}},
    {"underscore_ends_name",
     {{"MY", "m"}, {"MY_VAR", "wrong"}},
     "KEY=$MY_VAR",
     0,
     {{"KEY", "m_VAR"}},
     {}},
    {"underscore_ends_name_unset", {}, "KEY=$MY_VAR", 0, {{"KEY", "_VAR"}}, {}},
    {"unset_variable_is_empty", {}, "KEY=a${NOPE}b$NOPE", 0, {{"KEY", "ab"}}, {}},
    {"unbraced_slash", {kHome}, "KEY=$HOME/x", 0, {{"KEY", "/home/u/x"}}, {}},
    {"unbraced_dot_ends_name", {{"A", "1"}}, "KEY=$A.B", 0, {{"KEY", "1.B"}}, {}},
    {"braced_name_takes_anything", {}, "A.B=1\nKEY=${A.B}", 0, {{"KEY", "1"}}, {}},
    {"braced_name_with_blank", {}, "KEY=${A B}x", 0, {{"KEY", "x"}}, {}},
    {"braced_empty_name", {}, "KEY=a${}b", 0, {{"KEY", "ab"}}, {}},
    {"braced_unterminated", {kHome}, "KEY=${HOME", 1, {}, {"KEY"}},
    {"braced_unterminated_quoted", {kHome}, "KEY=\"${HOME\"", 1, {}, {"KEY"}},
    {"dollar_at_end", {}, "KEY=a$", 0, {{"KEY", "a"}}, {}},
    {"dollar_then_other_char", {}, "KEY=a$-b", 0, {{"KEY", "a-b"}}, {}},
    {"double_dollar", {kHome}, "KEY=$$HOME", 0, {{"KEY", "/home/u"}}, {}},
    {"adjacent_substitutions", {{"A", "1"}, {"B", "2"}}, "KEY=$A$B", 0, {{"KEY", "12"}}, {}},
    {"digits_in_name", {{"A1", "x"}, {"1", "one"}}, "KEY=$A1,$1", 0, {{"KEY", "x,one"}}, {}},
    {"unicode_name",
     {{"\u00C4B1", "u"}, {"\u540D\u524D", "n"}},
     "KEY=$\u00C4B1_x/$\u540D\u524D",
     0,
     {{"KEY", "u_x/n"}},
     {}},
    {"brace_after_name_is_ordinary", {{"A", "1"}}, "KEY=$A{x}", 0, {{"KEY", "1{x}"}}, {}},
    {"substitution_value_not_reparsed",
     {{"A", "$HOME \\n 'x"}},
     "KEY=$A",
     0,
     {{"KEY", "$HOME \\n 'x"}},
     {}},
    {"non_utf8_env_value_is_absent", {{"BAD", "\xFF"}}, "KEY=[$BAD]", 0, {{"KEY", "[]"}}, {}},

    // --- the character after an unbraced $NAME keeps its usual meaning
    {"name_then_closing_double_quote", {kHome}, "KEY=\"$HOME\"", 0, {{"KEY", "/home/u"}}, {}},
    {"name_then_blank_comment", {kHome}, "KEY=$HOME # comment", 0, {{"KEY", "/home/u"}}, {}},
    {"name_then_blank_word_is_error", {kHome}, "KEY=$HOME x", 1, {}, {"KEY"}},
    {"name_then_single_quotes", {kHome}, "KEY=$HOME'a b'", 0, {{"KEY", "/home/ua b"}}, {}},
    {"name_then_double_quotes", {kHome}, "KEY=$HOME\"a b\"", 0, {{"KEY", "/home/ua b"}}, {}},
    {"name_then_escape", {kHome}, R"(KEY=$HOME\n)", 0, {{"KEY", "/home/u\n"}}, {}},
    {"name_then_bad_escape", {kHome}, R"(KEY=$HOME\x)", 1, {}, {"KEY"}},
    {"dollar_then_single_quote", {}, "KEY=$'x y'", 0, {{"KEY", "x y"}}, {}},
    {"dollar_then_closing_double_quote", {}, "KEY=\"a$\"", 0, {{"KEY", "a"}}, {}},
    {"name_then_escaped_quote_in_quotes",
     {kHome},
     R"(KEY="$HOME\"")",
     0,
     {{"KEY", "/home/u\""}},
     {}},

    // --- later lines use earlier ones; nothing is overridden
    {"later_line_uses_earlier", {}, "A=1\nB=${A}2", 0, {{"A", "1"}, {"B", "12"}}, {}},
    {"later_line_unbraced", {}, "A=1\nB=$A", 0, {{"B", "1"}}, {}},
    {"environment_wins_over_file", {{"A", "9"}}, "A=1\nB=${A}2", 0, {{"A", "9"}, {"B", "92"}}, {}},
    {"no_override", {{"PORT", "8080"}}, "PORT=9000", 0, {{"PORT", "8080"}}, {}},
    {"no_override_empty_value", {{"A", ""}}, "A=x", 0, {{"A", ""}}, {}},
    {"non_utf8_env_value_is_overridden", {{"A", "\xC3\x28"}}, "A=x", 0, {{"A", "x"}}, {}},
    {"first_of_duplicate_keys_wins", {}, "A=1\nA=2\nB=$A", 0, {{"A", "1"}, {"B", "1"}}, {}},
    {"self_reference", {}, "A=a\nA=${A}b\nB=$A", 0, {{"A", "a"}, {"B", "a"}}, {}},
    {"self_reference_unset", {}, "PATHX=${PATHX}:/bin", 0, {{"PATHX", ":/bin"}}, {}},

    // --- failures stop the load at their line
    {"third_line_malformed", {}, "A=1\nB=2\nC=x y\nD=4", 3, {{"A", "1"}, {"B", "2"}}, {"C", "D"}},
    {"utf16_file",
     {},
     std::string("\xFF\xFE"
                 "A\0=\0"
                 "1\0\n\0",
                 10),
     1,
     {},
     {"A"}},
    {"invalid_utf8_second_line", {}, "A=1\nB=\xC3\x28\nC=3", 2, {{"A", "1"}}, {"B", "C"}},
    {"invalid_utf8_in_comment", {}, "A=1\n# \xFF\nC=3", 2, {{"A", "1"}}, {"C"}},
    {"overlong_utf8", {}, "A=\xC0\xAF", 1, {}, {"A"}},
    {"surrogate_utf8", {}, "A=\xED\xA0\x80", 1, {}, {"A"}},
    {"truncated_utf8", {}, "A=\xE6\x97", 1, {}, {"A"}},
    {"above_max_utf8", {}, "A=\xF4\x90\x80\x80", 1, {}, {"A"}},
    {"nul_in_value", {}, std::string("A=1\nB=a\0b\nC=3", 13), 2, {{"A", "1"}}, {"B", "C"}},
};

class ParserTable : public ::testing::TestWithParam<Row> {};

TEST_P(ParserTable, AppliesFile) {
    const Row& row = GetParam();
    FakeEnv fake;
    // Seeds the map directly and not through `set`, so that set_calls holds only what the load
    // itself writes.
    for (const auto& [name, value] : row.before) fake.vars[name] = value;

    const auto error = dotenv::apply_text(row.file, fake.environment());
    if (row.error_line == 0) {
        // GoogleTest evaluates the streamed message only when the expectation fails, so
        // error->text() is not reached on an empty optional.
        EXPECT_FALSE(error.has_value()) << error->text();
    } else {
        ASSERT_TRUE(error.has_value()) << "expected an error at line " << row.error_line;
        EXPECT_EQ(error->line, row.error_line) << error->text();
        EXPECT_FALSE(error->message.empty());
    }
    // Runs for failing rows too, since a failed load must keep what the lines before the error
    // set.
    for (const auto& [name, value] : row.set) {
        auto it = fake.vars.find(name);
        ASSERT_NE(it, fake.vars.end()) << name << " is not set";
        EXPECT_EQ(it->second, value) << "value of " << name;
    }
    for (const auto& name : row.unset) {
        EXPECT_EQ(fake.vars.count(name), 0u) << name << " is set to \"" << fake.vars[name] << '"';
    }
    // A variable that was set before the load is never written. (The only
    // non-ASCII values before a load are the rows' invalid UTF-8 ones, which
    // count as absent.)
    for (const auto& [name, value] : row.before) {
        // Looks for the top bit in any byte. With A set to C3 28 in
        // non_utf8_env_value_is_overridden, the load is expected to write A, so the count of 0
        // below would not hold for it.
        if (std::any_of(value.begin(), value.end(), [](char c) { return c & 0x80; })) continue;
        // Counts calls instead of comparing values: writing the same value again would leave the
        // map unchanged but still shows up here.
        EXPECT_EQ(std::count(fake.set_calls.begin(), fake.set_calls.end(), name), 0)
            << name << " was overridden";
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ParserTable, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& param_info) {
                             return std::string(param_info.param.name);
                         });

// Substitution falls back to what earlier lines gave when the environment has
// no valid UTF-8 value for the name.
TEST(Parser, SubstitutionFallsBackToEarlierLines) {
    std::map<std::string, std::string> written;
    dotenv::Environment env;
    env.get = [](const std::string& name) -> std::optional<std::string> {
        // This stays the answer even after A=1 has been written. The load therefore has to count A
        // as absent twice: once when it writes A, and once when ${A}2 is expanded to 12.
        if (name == "A") return std::string("\xFF");  // present but not UTF-8
        return std::nullopt;
    };
    env.set = [&](const std::string& name, const std::string& value) { written[name] = value; };
    ASSERT_FALSE(dotenv::apply_text("A=1\nB=${A}2\nC=$D", env).has_value());
    EXPECT_EQ(written["A"], "1");
    EXPECT_EQ(written["B"], "12");
    // D is neither in the environment nor on an earlier line, and substitutes as empty text
    // without an error.
    EXPECT_EQ(written["C"], "");
}

TEST(Parser, ErrorTextNamesTheLine) {
    FakeEnv fake;
    const auto error = dotenv::apply_text("A=1\nB=x y\n", fake.environment());
    ASSERT_TRUE(error.has_value());
    // rfind with position 0 can match only at the start, so this is a starts-with test.
    EXPECT_EQ(error->text().rfind("line 2: ", 0), 0u) << error->text();
}

TEST(Parser, ReadErrorEndsTheLoad) {
    std::istringstream in("A=1\nB=2\n");
    // With badbit set, no line can be extracted although the text is there. The load has to tell
    // this from a plain end of input, which would be a success with nothing set.
    in.setstate(std::ios::badbit);
    FakeEnv fake;
    const auto error = dotenv::apply(in, fake.environment());
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(fake.vars.empty());
}

// The repository's .env.example: as shipped it sets nothing; with its
// assignments uncommented it gives the documented defaults.
TEST(Example, ParsesAndDocumentsDefaults) {
    std::ifstream in(fs::path(ZEMBO_SOURCE_DIR) / ".env.example", std::ios::binary);
    ASSERT_TRUE(in.good());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    FakeEnv as_shipped;
    EXPECT_FALSE(dotenv::apply_text(text, as_shipped.environment()).has_value());
    EXPECT_TRUE(as_shipped.vars.empty());

    std::istringstream lines(text);
    std::string uncommented;
    for (std::string line; std::getline(lines, line);) {
        // An assignment is told from prose by having an = and no blank after the leading "# ". "#
        // PORT=8000" becomes PORT=8000, while "# a = b" stays a comment. A default written with a
        // blank would stay commented out and be absent from the map compared below.
        if (line.rfind("# ", 0) == 0 && line.find('=') != std::string::npos &&
            line.find(' ', 2) == std::string::npos) {
            line = line.substr(2);
        }
        // Puts back the line feed that getline took off, so that the assignments do not run
        // together.
        uncommented += line + "\n";
    }
    FakeEnv defaults;
    EXPECT_FALSE(dotenv::apply_text(uncommented, defaults.environment()).has_value());
    const std::map<std::string, std::string> expected{{"HOST", "127.0.0.1"},
                                                      {"PORT", "8000"},
                                                      {"RUN_PIDS_LIMIT", "256"},
                                                      {"RUN_OUTPUT_LIMIT", "1048576"},
                                                      {"RUN_ANSWER_LIMIT", "8388608"},
                                                      {"RUN_TMPFS_SIZE", "67108864"},
                                                      {"RUN_OPEN_FILES", "1024"},
                                                      {"RUN_RUNTIME", ""},
                                                      {"RUN_BOX_AGENT", ""},
                                                      {"RUN_BOX_RUNS", "1"},
                                                      {"RUN_BOX_LIFE_SECONDS", "86400"},
                                                      {"RUNS_WAITING_LIMIT", "64"},
                                                      {"RUN_WARM_PER_SHAPE", "2"},
                                                      {"RUN_WARM_TOTAL", "6"},
                                                      {"RUN_WARM_IDLE_SECONDS", "300"},
                                                      {"STATE_DIR", ".state"},
                                                      {"SUBMISSIONS_KEEP_SECONDS", "86400"},
                                                      {"CONNECT_FIRST_MESSAGE_SECONDS", "10"},
                                                      {"METRICS_HOST", "127.0.0.1"}};
    // The whole map is compared, so a variable added to .env.example without an entry above fails
    // the test just as a removed or changed one does.
    EXPECT_EQ(defaults.vars, expected);
}

// ---------------------------------------------------------------------------
// The process environment

TEST(ProcessEnvironment, SetsNewAndKeepsExisting) {
    ::unsetenv("ZEMBO_DOTENV_T_NEW");
    ::unsetenv("ZEMBO_DOTENV_T_SUB");
    ::unsetenv("ZEMBO");
    ::setenv("ZEMBO_DOTENV_T_OLD", "old", 1);
    ::setenv("ZEMBO_DOTENV_T_BAD", "\xFF", 1);
    // The variables belong to the test process, so each was first put into a known state. NEW is
    // unset and gets written, OLD is valid and keeps its value, and BAD is not UTF-8, so it counts
    // as absent and is replaced.
    const auto error = dotenv::apply_text(
        "ZEMBO_DOTENV_T_NEW=new\n"
        "ZEMBO_DOTENV_T_OLD=file\n"
        "ZEMBO_DOTENV_T_BAD=fixed\n"
        "ZEMBO_DOTENV_T_SUB=${ZEMBO_DOTENV_T_OLD}-$ZEMBO_DOTENV_T_NEW\n",
        dotenv::process_environment());
    EXPECT_FALSE(error.has_value());
    EXPECT_STREQ(std::getenv("ZEMBO_DOTENV_T_NEW"), "new");
    EXPECT_STREQ(std::getenv("ZEMBO_DOTENV_T_OLD"), "old");
    EXPECT_STREQ(std::getenv("ZEMBO_DOTENV_T_BAD"), "fixed");
    // "_" ends an unbraced name: $ZEMBO (unset) then "_DOTENV_T_NEW".
    EXPECT_STREQ(std::getenv("ZEMBO_DOTENV_T_SUB"), "old-_DOTENV_T_NEW");
}

TEST(ProcessEnvironment, OddNamesReadAsUnset) {
    const auto env = dotenv::process_environment();
    ::setenv("ZEMBO_DOTENV_T_EQ", "x=y", 1);
    // The entry is stored as ZEMBO_DOTENV_T_EQ=x=y, so a lookup that only compared text up to an =
    // could take the part before the second one for a name and return y.
    EXPECT_FALSE(env.get("ZEMBO_DOTENV_T_EQ=x").has_value());
    EXPECT_FALSE(env.get("").has_value());
    // The 18 bytes are the 17 of the name and a NUL. Passed to a C function as they stand, they
    // would end at the NUL and match the real variable, so the lookup has to refuse them.
    EXPECT_FALSE(env.get(std::string("ZEMBO_DOTENV_T_EQ\0", 18)).has_value());
    EXPECT_EQ(env.get("ZEMBO_DOTENV_T_EQ"), std::optional<std::string>("x=y"));
}

// ---------------------------------------------------------------------------
// The search

using zembo_test::TempDir;
using zembo_test::write_file;

// True when some directory from `dir` up to the root already holds a .env, so
// a "not found" result cannot be expected there.
bool ancestor_has_env(fs::path dir) {
    // The loop ends at the root, whose parent_path() is itself. `dir` has to be absolute for that:
    // climbing a relative path would end at the empty path and miss the directories above it.
    for (;;) {
        std::error_code ec;
        // The error_code overload gives false for an entry that cannot be examined, so the walk
        // goes on where the other overload would throw.
        if (fs::exists(dir / ".env", ec)) return true;
        if (dir == dir.parent_path()) return false;
        dir = dir.parent_path();
    }
}

// A search's or load's result as one line: "found <path>" or "error <text>".
std::string described(const std::variant<fs::path, std::string>& result) {
    if (const auto* error = std::get_if<std::string>(&result)) return "error " + *error;
    return "found " + std::get<fs::path>(result).string();
}

// What `check` returns when a user without privileges runs it, in a child process. The
// suite often runs as root, for whom permissions do not hold: there the child takes the
// ids of `nobody` (65534), and `dir`, which it must reach, is opened to every user.
std::string unprivileged(const fs::path& dir, const std::function<std::string()>& check) {
    // The result travels as text, since an expectation that fails in the child is recorded only in
    // the child's copy of the test program and would be lost.
    if (::geteuid() == 0) {
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    }
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return std::string("pipe: ") + std::strerror(errno);
    // The child gets a copy of the memory, so `check` can use what it captured by reference, and
    // its changes to the environment or working directory do not reach the parent.
    const pid_t child = ::fork();
    if (child < 0) return std::string("fork: ") + std::strerror(errno);
    if (child == 0) {
        ::close(pipe_fds[0]);
        std::string text;
        // Groups go first and the user id last: after setuid the process would no longer be
        // allowed to change its groups. When the suite does not run as root, the first test is
        // false and `check` runs with the user's own rights.
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            text = std::string("cannot drop privileges: ") + std::strerror(errno);
        } else {
            // An exception that left this block would unwind into the test runner's code in the
            // forked copy; as text it reaches the parent instead.
            try {
                text = check();
            } catch (const std::exception& e) {
                text = std::string("threw: ") + e.what();
            }
        }
        // write may take only part of the text, so the loop goes on from where it stopped. An
        // error ends it, and the parent gets what was sent so far.
        for (std::size_t at = 0; at < text.size();) {
            const ssize_t n = ::write(pipe_fds[1], text.data() + at, text.size() - at);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string text;
    char chunk[4096];
    // Reads until the child's end of the pipe closes, which works only because the parent has
    // closed its own write end. Reading comes before waitpid: a child with more text than the pipe
    // can hold would block in write while the parent waited for it to exit.
    for (ssize_t n; (n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;) {
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that is killed or exits with another status marks its text, so a test of how the
    // text ends, as in UnreadableFile, fails.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text += " (the child did not end well)";
    return text;
}

fs::path found_path(const std::variant<fs::path, std::string>& result) {
    if (const auto* error = std::get_if<std::string>(&result)) {
        // ASSERT macros need a function that returns void, so this records the failure and returns
        // an empty path, which then also fails the caller's comparison.
        ADD_FAILURE() << "search failed: " << *error;
        return {};
    }
    return std::get<fs::path>(result);
}

TEST(Search, FileInStartDirectory) {
    TempDir tmp;
    write_file(tmp.path() / ".env", "A=1\n");
    EXPECT_EQ(found_path(dotenv::find(tmp.path())), tmp.path() / ".env");
}

TEST(Search, ParentDirectoryUsed) {
    TempDir tmp;
    fs::create_directories(tmp.path() / "a" / "b");
    write_file(tmp.path() / ".env", "A=1\n");
    EXPECT_EQ(found_path(dotenv::find(tmp.path() / "a" / "b")), tmp.path() / ".env");
}

TEST(Search, NearestFileWins) {
    TempDir tmp;
    fs::create_directories(tmp.path() / "a" / "b");
    write_file(tmp.path() / ".env", "A=1\n");
    write_file(tmp.path() / "a" / ".env", "A=2\n");
    EXPECT_EQ(found_path(dotenv::find(tmp.path() / "a" / "b")), tmp.path() / "a" / ".env");
}

TEST(Search, TrailingSeparatorInStart) {
    TempDir tmp;
    fs::create_directories(tmp.path() / "a");
    write_file(tmp.path() / ".env", "A=1\n");
    // Appending "" gives a path that ends in a separator. Its parent_path() is the same directory
    // without the separator, so one such step up does not yet leave `a`; the search must go on to
    // reach the file.
    EXPECT_EQ(found_path(dotenv::find(tmp.path() / "a" / "")), tmp.path() / ".env");
}

TEST(Search, DirectoryNamedEnvSkipped) {
    TempDir tmp;
    // Here .env exists but is a directory, so a check for mere existence would stop in `a`.
    fs::create_directories(tmp.path() / "a" / ".env");
    write_file(tmp.path() / ".env", "A=1\n");
    EXPECT_EQ(found_path(dotenv::find(tmp.path() / "a")), tmp.path() / ".env");
}

TEST(Search, SymlinkToFileFollowed) {
    TempDir tmp;
    fs::create_directories(tmp.path() / "a");
    write_file(tmp.path() / "real.env", "A=1\n");
    fs::create_symlink(tmp.path() / "real.env", tmp.path() / "a" / ".env");
    // The result is the link's own path, not that of its target real.env.
    EXPECT_EQ(found_path(dotenv::find(tmp.path() / "a")), tmp.path() / "a" / ".env");
}

TEST(Search, SymlinkToDirectoryAndDanglingSymlinkSkipped) {
    TempDir tmp;
    fs::create_directories(tmp.path() / "a" / "b");
    fs::create_directories(tmp.path() / "dir");
    // Two entries must be passed over on the way up: in `b` a link that leads to a directory, and
    // in `a` one whose target does not exist.
    fs::create_directory_symlink(tmp.path() / "dir", tmp.path() / "a" / "b" / ".env");
    fs::create_symlink(tmp.path() / "missing", tmp.path() / "a" / ".env");
    write_file(tmp.path() / ".env", "A=1\n");
    EXPECT_EQ(found_path(dotenv::find(tmp.path() / "a" / "b")), tmp.path() / ".env");
}

TEST(Search, NoneFound) {
    TempDir tmp;
    // The search climbs beyond the temporary directory, so a .env in, say, /tmp would be found and
    // the result would depend on the machine.
    if (ancestor_has_env(tmp.path())) GTEST_SKIP() << "an ancestor of the temp dir has a .env";
    fs::create_directories(tmp.path() / "a" / "b");
    fs::create_directories(tmp.path() / "a" / ".env");  // a directory does not count
    const auto result = dotenv::find(tmp.path() / "a" / "b");
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_EQ(std::get<std::string>(result), "path not found");
}

TEST(Search, EntryThatCannotBeExaminedEndsTheSearch) {
    TempDir tmp;
    fs::create_directories(tmp.path() / "a");
    // A usable file lies one level up, so a search that merely passed over the bad entry would
    // succeed here and fail the test.
    write_file(tmp.path() / ".env", "A=1\n");
    // A symbolic link that points to itself: stat fails with ELOOP.
    fs::create_symlink(".env", tmp.path() / "a" / ".env");
    const auto result = dotenv::find(tmp.path() / "a");
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_NE(std::get<std::string>(result), "path not found");
    EXPECT_NE(std::get<std::string>(result).find(".env"), std::string::npos);
}

TEST(Search, DirectoryWithoutSearchPermissionEndsTheSearch) {
    TempDir tmp;
    fs::create_directories(tmp.path() / "locked" / "sub");
    write_file(tmp.path() / ".env", "A=1\n");
    // Read and write without execute: names in `locked` can be listed, but nothing below it can be
    // examined, even by the owner. For `nobody`, in a run as root, no right is left at all.
    fs::permissions(tmp.path() / "locked", fs::perms::owner_read | fs::perms::owner_write);
    const std::string result = unprivileged(
        tmp.path(), [&tmp] { return described(dotenv::find(tmp.path() / "locked" / "sub")); });
    // Gives the owner access again before `tmp` goes out of scope; otherwise an unprivileged owner
    // could not get at `sub` to remove it.
    fs::permissions(tmp.path() / "locked", fs::perms::owner_all);
    EXPECT_EQ(result.rfind("error ", 0), 0u) << result;
    // The prefix checked above would also fit a search that skipped `locked` and found nothing, so
    // that result is ruled out separately.
    EXPECT_NE(result, "error path not found");
}

// ---------------------------------------------------------------------------
// load(): search from the working directory and apply to the process environment

class WorkingDirectory {
public:
    // saved_ is read in the initializer, before the directory changes. If `dir` cannot be entered,
    // current_path throws and there is nothing to undo.
    explicit WorkingDirectory(const fs::path& dir) : saved_(fs::current_path()) {
        fs::current_path(dir);
    }
    ~WorkingDirectory() {
        std::error_code ec;
        // Uses the error_code overload because an exception thrown from a destructor would end the
        // program.
        fs::current_path(saved_, ec);
    }
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

private:
    fs::path saved_;
};

TEST(Load, LoadsParentFileIntoProcessEnvironment) {
    TempDir tmp;
    fs::create_directories(tmp.path() / "work");
    write_file(tmp.path() / ".env",
               "# settings\nexport ZEMBO_DOTENV_L_A=1\nZEMBO_DOTENV_L_B=${ZEMBO_DOTENV_L_A}2\n");
    ::unsetenv("ZEMBO_DOTENV_L_A");
    ::unsetenv("ZEMBO_DOTENV_L_B");
    std::variant<fs::path, std::string> result;
    {
        // The inner scope puts the old directory back before the expectations run and before `tmp`
        // is destroyed, so the process is not left in a removed directory. `result` is declared
        // outside to survive it.
        WorkingDirectory cwd(tmp.path() / "work");
        result = dotenv::load();
    }
    EXPECT_EQ(found_path(result), tmp.path() / ".env");
    EXPECT_STREQ(std::getenv("ZEMBO_DOTENV_L_A"), "1");
    EXPECT_STREQ(std::getenv("ZEMBO_DOTENV_L_B"), "12");
}

TEST(Load, ParseErrorKeepsEarlierLines) {
    TempDir tmp;
    write_file(tmp.path() / ".env",
               "ZEMBO_DOTENV_L_C=1\nZEMBO_DOTENV_L_D=2\nZEMBO_DOTENV_L_E=x y\n"
               "ZEMBO_DOTENV_L_F=4\n");
    ::setenv("ZEMBO_DOTENV_L_D", "kept", 1);
    ::unsetenv("ZEMBO_DOTENV_L_C");
    ::unsetenv("ZEMBO_DOTENV_L_E");
    ::unsetenv("ZEMBO_DOTENV_L_F");
    std::variant<fs::path, std::string> result;
    {
        WorkingDirectory cwd(tmp.path());
        result = dotenv::load();
    }
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_NE(std::get<std::string>(result).find("line 3"), std::string::npos)
        << std::get<std::string>(result);
    EXPECT_STREQ(std::getenv("ZEMBO_DOTENV_L_C"), "1");
    EXPECT_STREQ(std::getenv("ZEMBO_DOTENV_L_D"), "kept");
    EXPECT_EQ(std::getenv("ZEMBO_DOTENV_L_E"), nullptr);
    EXPECT_EQ(std::getenv("ZEMBO_DOTENV_L_F"), nullptr);
}

TEST(Load, NoFileFound) {
    TempDir tmp;
    if (ancestor_has_env(tmp.path())) GTEST_SKIP() << "an ancestor of the temp dir has a .env";
    std::variant<fs::path, std::string> result;
    {
        WorkingDirectory cwd(tmp.path());
        result = dotenv::load();
    }
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_EQ(std::get<std::string>(result), "path not found");
}

TEST(Load, UnreadableFile) {
    TempDir tmp;
    write_file(tmp.path() / ".env", "ZEMBO_DOTENV_L_G=1\n");
    // The entry can still be examined, as that needs rights only on the directories; it is the
    // opening that must fail. Root could open it all the same, hence `unprivileged`.
    fs::permissions(tmp.path() / ".env", fs::perms::none);
    ::unsetenv("ZEMBO_DOTENV_L_G");
    const std::string result = unprivileged(tmp.path(), [&tmp] {
        WorkingDirectory cwd(tmp.path());
        const std::string loaded = described(dotenv::load());
        // load() ran in the child, and only the child's environment could have changed, so the
        // variable is looked up here and reported in the text.
        return loaded + (std::getenv("ZEMBO_DOTENV_L_G") == nullptr ? "; unset" : "; set");
    });
    EXPECT_EQ(result.rfind("error ", 0), 0u) << result;
    EXPECT_TRUE(result.ends_with("; unset")) << result;
}

}  // namespace
