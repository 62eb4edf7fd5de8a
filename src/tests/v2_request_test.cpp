// The second API's pieces that need no service: the reading of a memory size and the
// comparison of a run's output with its expected output.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "api/v2_request.hpp"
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
