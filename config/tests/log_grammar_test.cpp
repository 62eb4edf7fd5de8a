// The duration grammar (`refresh_rate`) and the byte-size grammar (`limit`).
#include <gtest/gtest.h>

#include "log/grammar.hpp"
#include "log/yaml_value.hpp"

namespace zlog {
namespace {

// Checks the duration and byte-size grammars at two levels: on plain text through the parse
// functions, and on YAML values, where the type of the value decides whether the grammar is used
// at all. Tables pair each input with its exact result or its exact error text, so a change of
// wording fails as surely as a change of value. The YAML tests go through small helpers that wrap
// the text in a one-entry document and hand back a number, a message or the word `accepted`.
struct DurationCase {
    const char* text;
    std::uint64_t seconds;
    std::uint32_t nanos;
};

TEST(LogDuration, Accepted) {
    // Terms add up and a unit may repeat: `1h 30min` is 3600 + 1800 = 5400. Case matters, `1m`
    // being a minute and `1M` a month. A month is 30.44 days and a year 365.25 days of 86400
    // seconds, so twelve months do not make exactly one year.
    const DurationCase cases[] = {
        {"30s", 30, 0},
        {"30 seconds", 30, 0},
        {"30second", 30, 0},
        {"30secs", 30, 0},
        {"30sec", 30, 0},
        {"  30s  ", 30, 0},
        {"1 0s", 10, 0},  // white space between digits is skipped
        {"1h 30min", 5400, 0},
        {"1h30m", 5400, 0},
        {"1s2s", 3, 0},
        {"2days 3hours", 2 * 86400 + 3 * 3600, 0},
        {"1d", 86400, 0},
        {"1day", 86400, 0},
        {"1w", 604800, 0},
        {"1weeks", 604800, 0},
        {"1M", 2630016, 0},
        {"1month", 2630016, 0},
        {"2months", 2 * 2630016, 0},
        {"1y", 31557600, 0},
        {"1year", 31557600, 0},
        {"1m", 60, 0},
        {"1mins", 60, 0},
        {"1minute", 60, 0},
        {"1hr", 3600, 0},
        {"1hrs", 3600, 0},
        {"100ms", 0, 100000000},
        {"100millis", 0, 100000000},
        {"100msec", 0, 100000000},
        {"1500ms", 1, 500000000},
        {"1000ms", 1, 0},
        {"5us", 0, 5000},
        {"5usec", 0, 5000},
        {"7ns", 0, 7},
        {"7nanos", 0, 7},
        {"7nsec", 0, 7},
        {"1s 999999999ns 1ns", 2, 0},
        {"0s", 0, 0},
    };
    // Nanoseconds stay below one second and the rest is carried: `1500ms` becomes 1 and 500000000,
    // and 999999999ns + 1ns adds a full second with nothing left over.
    for (const DurationCase& c : cases) {
        Duration d{};
        // The assertion ends the test at the first rejected text, so the zero in `d` is never
        // compared as if it were a result.
        ASSERT_NO_THROW(d = parse_duration(c.text)) << c.text;
        EXPECT_EQ(d.seconds, c.seconds) << c.text;
        EXPECT_EQ(d.nanos, c.nanos) << c.text;
    }
    EXPECT_EQ(parse_duration("30 seconds"), parse_duration("30s"));
}

TEST(LogDuration, EachFailureText) {
    const std::string units =
        ", supported units: ns, us, ms, sec, min, hours, days, weeks, months, years (and few variations)";
    // Positions count from 0 and leave out leading white space: the x of `5s x` is at 3, yet ` s`
    // fails at 0. The hint about a missing unit repeats the last number, 7 in `1s 7`. The three
    // overflow rows fail at different steps: while reading digits, when 2^64 - 1 is multiplied by
    // 3600, and when 1 is added to 2^64 - 1.
    const std::pair<const char*, std::string> cases[] = {
        {"", "value was empty"},
        {"   ", "value was empty"},
        {"s", "expected number at 0"},
        {" s", "expected number at 0"},
        {"5s x", "expected number at 3"},
        {"5s -1s", "expected number at 3"},
        {"30", "time unit needed, for example 30sec or 30ms"},
        {"30 ", "time unit needed, for example 30sec or 30ms"},
        {"1s 7", "time unit needed, for example 7sec or 7ms"},
        {"5 parsecs", "unknown time unit \"parsecs\"" + units},
        {"5x", "unknown time unit \"x\"" + units},
        {"5S", "unknown time unit \"S\"" + units},
        {"5Min", "unknown time unit \"Min\"" + units},
        {"5.5s", "invalid character at 1"},
        {"5s!", "invalid character at 2"},
        {"5-s", "invalid character at 1"},
        {"99999999999999999999s", "number is too large"},
        {"18446744073709551615h", "number is too large"},
        {"18446744073709551615s 1s", "number is too large"},
    };
    for (const auto& [text, message] : cases) {
        try {
            parse_duration(text);
            // Records the failure and goes on, so one run shows every text that is wrongly
            // accepted.
            ADD_FAILURE() << "accepted: " << text;
        } catch (const GrammarError& e) {
            EXPECT_EQ(std::string(e.what()), message) << text;
        }
    }
}

TEST(LogByteSize, Accepted) {
    // Units are powers of 1024 whether written `mb` or `MiB`, and case is ignored: 10 * 1048576 =
    // 10485760. The last row is the largest whole number of terabytes that fits into 64 bits,
    // (2^24 - 1) * 2^40.
    const std::pair<const char*, std::uint64_t> cases[] = {
        {"10485760", 10485760},    {"10 mb", 10485760},   {"10MiB", 10485760},
        {"10mb", 10485760},        {"10 MB", 10485760},   {"10 b", 10},
        {"10B", 10},               {"1kb", 1024},         {"1 KiB", 1024},
        {"2 GB", 2147483648ULL},   {"2gib", 2147483648ULL}, {"1 tb", 1099511627776ULL},
        {"1TiB", 1099511627776ULL}, {"0", 0},             {"16777215 tb", 16777215ULL << 40},
    };
    for (const auto& [text, bytes] : cases) {
        std::uint64_t got = 0;
        ASSERT_NO_THROW(got = parse_byte_size(text)) << text;
        EXPECT_EQ(got, bytes) << text;
    }
}

TEST(LogByteSize, EachFailureText) {
    // The text is split where the digits end, so `1.5mb` is the number 1 with the unit `.5mb`. A
    // bare number is fine, but a space behind it calls for a unit, and a leading space leaves the
    // number empty. The last two rows come to exactly 2^64, one too many, and quote the whole
    // text.
    const std::pair<const char*, std::string> cases[] = {
        {"1.5mb", "invalid value: string \".5mb\", expected a valid unit"},
        {"10 xb", "invalid value: string \"xb\", expected a valid unit"},
        {"10 ", "invalid value: string \"\", expected a valid unit"},
        {"mb", "invalid value: string \"\", expected a number"},
        {" 10", "invalid value: string \"\", expected a number"},
        {"", "invalid value: string \"\", expected a number"},
        {"99999999999999999999", "invalid value: string \"99999999999999999999\", expected a number"},
        {"17179869184 gb", "invalid value: string \"17179869184 gb\", expected a byte size"},
        {"16777216 tb", "invalid value: string \"16777216 tb\", expected a byte size"},
    };
    for (const auto& [text, message] : cases) {
        try {
            parse_byte_size(text);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const ByteSizeError& e) {
            EXPECT_EQ(std::string(e.what()), message) << text;
        }
    }
}

// The YAML side: integers, texts and the other types.
std::string byte_size_error(const std::string& yaml_text) {
    // Parsed outside the try block: a fault in the YAML itself must fail the test instead of
    // passing as a message of the size check.
    yaml::Value doc = yaml::parse("limit: " + yaml_text);
    try {
        yaml::byte_size(doc.entries.at(0).second);
    } catch (const yaml::Error& e) {
        return e.message();
    }
    return "accepted";
}

// Catches nothing, so a value that is unexpectedly refused fails the test through the exception.
std::uint64_t byte_size_of(const std::string& yaml_text) {
    yaml::Value doc = yaml::parse("limit: " + yaml_text);
    return yaml::byte_size(doc.entries.at(0).second);
}

TEST(LogByteSize, YamlValues) {
    EXPECT_EQ(byte_size_of("10 mb"), 10485760u);
    EXPECT_EQ(byte_size_of("10MiB"), 10485760u);
    EXPECT_EQ(byte_size_of("10485760"), 10485760u);
    EXPECT_EQ(byte_size_of("\"100\""), 100u);
    // YAML reads this as the integer 16, so the byte-size grammar is not involved. The quoted 100
    // above is a text and does go through it.
    EXPECT_EQ(byte_size_of("0x10"), 16u);
    EXPECT_EQ(byte_size_error("-1"), "invalid value: integer `-1`, expected a non-negative number");
    EXPECT_EQ(byte_size_error("1.5mb"), "invalid value: string \".5mb\", expected a valid unit");
    EXPECT_EQ(byte_size_error("1.5"), "invalid type: floating point `1.5`, expected a size");
    EXPECT_EQ(byte_size_error("true"), "invalid type: boolean `true`, expected a size");
    EXPECT_EQ(byte_size_error("[1]"), "invalid type: sequence, expected a size");
    EXPECT_EQ(byte_size_error("{a: 1}"), "invalid type: map, expected a size");
    EXPECT_EQ(byte_size_error("~"), "invalid type: null, expected a size");
    // Too large for 64 bits, yet the message keeps every digit. It also differs from the one for
    // the same digits as text, which expects `a number`.
    EXPECT_EQ(byte_size_error("99999999999999999999"),
              "invalid value: integer `99999999999999999999`, expected a byte size");
}

// Drops the parsed value, since the table of accepted durations already checks the numbers; only
// the verdict counts here.
std::string duration_error(const std::string& yaml_text) {
    yaml::Value doc = yaml::parse("refresh_rate: " + yaml_text);
    try {
        yaml::duration(doc.entries.at(0).second);
    } catch (const yaml::Error& e) {
        return e.message();
    }
    return "accepted";
}

TEST(LogDuration, YamlValues) {
    EXPECT_EQ(duration_error("30 seconds"), "accepted");
    EXPECT_EQ(duration_error("\"30s\""), "accepted");
    // A bare 30 is an integer and is refused for its type. In quotes, as in the next line, it
    // reaches the grammar and fails there for want of a unit.
    EXPECT_EQ(duration_error("30"), "invalid type: integer `30`, expected a duration");
    EXPECT_EQ(duration_error("\"30\""), "time unit needed, for example 30sec or 30ms");
    EXPECT_EQ(duration_error("1.5"), "invalid type: floating point `1.5`, expected a duration");
    EXPECT_EQ(duration_error("true"), "invalid type: boolean `true`, expected a duration");
    EXPECT_EQ(duration_error("[1s]"), "invalid type: sequence, expected a duration");
    EXPECT_EQ(duration_error("yes"), "expected number at 0");  // core schema: a text
}

}  // namespace
}  // namespace zlog
