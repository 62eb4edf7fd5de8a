// The second API's pieces that need no service: the reading of a memory size, of a request's
// timeout and of a batch's members given twice, and the comparison of a run's output with its
// expected output.
#include "api/v2_request.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/v2_run.hpp"

namespace zembo_code::api {
namespace {

TEST(MemoryBytes, ReadsTheEnginesSizes) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> bytes;
    };
    const Case cases[] = {
        {"64m", 64ull << 20},  {"64M", 64ull << 20}, {"1g", 1ull << 30},
        {"524288k", 512ull << 20}, {"100000000", 100000000}, {"7b", 7},
        {"", std::nullopt},    {"m", std::nullopt},  {"64mb", std::nullopt},
        {"-1m", std::nullopt}, {" 64m", std::nullopt}, {"1.5g", std::nullopt},
        {"8589934591g", 8589934591ull << 30}, {"8589934592g", std::nullopt},  // 2^63
        {"18446744073709551616", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(memory_bytes(c.text), c.bytes) << '"' << c.text << '"';
    }
}

TEST(ReadV2Request, TakesATimeoutWithNothingAfterThePointAsItsInteger) {
    struct Case {
        const char* timeout;
        std::optional<std::int64_t> seconds;  // none: refused as a bad member
    };
    const Case cases[] = {
        {"1", 1},
        {"1.0", 1},
        {"3e0", 3},
        {"2.5e1", 25},
        {"1.5", {}},
        {"0.0", {}},
        {"-0.0", {}},
        {"0.5", {}},
        {"1e300", {}},
        {"-3.0", {}},
        {"9.3e18", {}},
        {"4611686018427387904.0", 4611686018427387904},
        {"4611686018427387903", 4611686018427387903},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timeout);
        const auto read =
            read_v2_request(std::string(R"({"lang":"c","code":"x","timeout":)") + c.timeout + "}");
        if (c.seconds) {
            ASSERT_TRUE(std::holds_alternative<V2Request>(read))
                << std::get<V2Refusal>(read).message;
            EXPECT_EQ(std::get<V2Request>(read).timeout, c.seconds);
        } else {
            ASSERT_TRUE(std::holds_alternative<V2Refusal>(read));
            EXPECT_EQ(std::get<V2Refusal>(read).end, RunEnd::bad_member);
        }
    }
}

TEST(V2RequestBatch, FindsTheMembersGivenTwicePerRequest) {
    const std::vector<std::optional<V2Refusal>> found = repeats_in_batch(
        R"([{"lang":"a","code":"x","lang":"b"}, 7, [{"lang":1,"lang":2}],)"
        R"( {"files":[{"name":"a"},{"name":"b","content":"","name":"c"}],"tests":[{"input":""}]},)"
        R"( {"extra":{"code":1,"code":2},"extra":3,"tests":[[{"input":1,"input":2}]]},)"
        R"( {"tests":[{"expected":"1","input":"","expected":null}],"timeout":1,"timeout":1}])");
    const std::vector<std::optional<std::string>> expected = {
        "`lang` is given twice",          std::nullopt, std::nullopt,
        "`files[1].name` is given twice", std::nullopt, "`tests[0].expected` is given twice"};
    ASSERT_EQ(found.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(found[i].has_value(), expected[i].has_value());
        if (found[i] && expected[i]) {
            EXPECT_EQ(found[i]->message, *expected[i]);
            EXPECT_EQ(found[i]->end, RunEnd::bad_member);
        }
    }
}

TEST(OutputMatches, IgnoresWhiteSpaceAtLineEndsAndEmptyLinesAtTheEnd) {
    struct Case {
        const char* stdout;
        const char* expected;
        bool matches;
    };
    const Case cases[] = {
        {"3\n", "3", true},
        {"3", "3\n\n\n", true},
        {"3 \t\r\n", "3", true},
        {"1 2\n3 4\n", "1 2  \n3 4", true},
        {"", "", true},
        {"\n\n", "", true},
        {"3\n", "4\n", false},
        {" 3\n", "3\n", false},         // white space at a line's start counts
        {"1\n\n2\n", "1\n2\n", false},  // and empty lines inside
        {"1 2\n", "1  2\n", false},
        {"3\n4\n", "3\n", false},
        // Only spaces, tabs and "\r" are white space at line ends.
        {"3\v\n", "3", false},
        {"3\f", "3", false},
        {"3\r\r \t", "3", true},
        {"3\xC2\xA0", "3", false},  // U+00A0, a no-break space
        // Bytes are compared as they are: an invalid byte is no U+FFFD.
        {"\xFF\n", "\xEF\xBF\xBD", false},
        {"\xEF\xBF\xBD\n", "\xEF\xBF\xBD", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(output_matches(c.stdout, c.expected), c.matches)
            << '"' << c.stdout << "\" against \"" << c.expected << '"';
    }
}

}  // namespace
}  // namespace zembo_code::api
