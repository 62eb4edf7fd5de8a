// The pattern language, the date formats, highlighting and the JSON encoder.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "log/appenders.hpp"
#include "log/json_encoder.hpp"
#include "log/pattern_encoder.hpp"
#include "log/time_format.hpp"
#include "log_test_util.hpp"

namespace zlog {
namespace {

// Checks how a record turns into text by encoding it and comparing the output, mostly character by
// character. Small helpers build a fresh encoder for each call, so a test is little more than a
// table of patterns and results. A faulty pattern shows up as an `{ERROR: ...}` marker in the
// output, which lets faults be tested like any other text. Thread names, MDC entries and the TZ
// variable outlive a single call, so the tests that change them use a thread of their own or put
// things back afterwards.
const Record kRecord{Level::info, "zembo_code::api", "hello", "zembo_code::api", "src/api/run.cpp", 42};

// `styled` stands for a terminal that takes colours. It is off by default, so highlighting adds
// nothing unless a test asks for it.
std::string render(std::string_view pattern, const Record& record = kRecord, bool styled = false) {
    std::string out;
    PatternEncoder(pattern).encode(out, record, styled);
    return out;
}

// The expected text is a std::string and not a literal, because some rows are put together at run
// time from ids or long runs of padding.
struct Case {
    const char* pattern;
    std::string expected;
};

std::string pid() { return std::to_string(::getpid()); }
// Gives the id of the calling thread, so it has to be called on the same thread that renders the
// record.
std::string tid() { return std::to_string(static_cast<unsigned long long>(::pthread_self())); }

TEST(LogPattern, EachFormatterAndLongName) {
    // The empty result for `{X(user)}` relies on no MDC entry being left on the main thread; the
    // Mdc test clears its entries for that reason to hold in any order.
    const Case cases[] = {
        {"{l}", "INFO"},
        {"{level}", "INFO"},
        {"{m}", "hello"},
        {"{message}", "hello"},
        {"{M}", "zembo_code::api"},
        {"{module}", "zembo_code::api"},
        {"{f}", "src/api/run.cpp"},
        {"{file}", "src/api/run.cpp"},
        {"{L}", "42"},
        {"{line}", "42"},
        {"{t}", "zembo_code::api"},
        {"{target}", "zembo_code::api"},
        {"{n}", "\n"},
        {"{T}", "main"},  // the gtest body runs on the main thread
        {"{thread}", "main"},
        {"{P}", pid()},
        {"{pid}", pid()},
        {"{I}", tid()},
        {"{thread_id}", tid()},
        {"{l} {thread_id} {m}{n}", "INFO " + tid() + " hello\n"},
        {"{X(user)}", ""},
        {"{mdc(user)(anon)}", "anon"},
        {"{({l} {m})}", "INFO hello"},
        {"{h({l})}", "INFO"},  // not styled: no escape sequences
        {"{highlight({l})}", "INFO"},
        {"plain text", "plain text"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(render(c.pattern), c.expected) << c.pattern;
}

TEST(LogPattern, UnknownLocationIsQuestionMarks) {
    Record r{Level::warn, "t", "m", "", "", 0};
    EXPECT_EQ(render("{M} {f} {L}", r), "??? ??? ???");
}

TEST(LogPattern, LevelsInCapitals) {
    const std::pair<Level, const char*> levels[] = {{Level::error, "ERROR"}, {Level::warn, "WARN"},
                                                    {Level::info, "INFO"},   {Level::debug, "DEBUG"},
                                                    {Level::trace, "TRACE"}};
    for (auto [level, name] : levels) {
        Record r = kRecord;
        r.level = level;
        EXPECT_EQ(render("{l}", r), name);
    }
}

TEST(LogPattern, Escapes) {
    // Doubling and a backslash are two ways to write the same character. In `{(\))}` the first
    // parenthesis is text and the second closes the argument. The backslashes are doubled here
    // only for C++.
    const Case cases[] = {
        {"{{", "{"},        {"}}", "}"},          {"((", "("},         {"))", ")"},
        {"\\{", "{"},       {"\\}", "}"},         {"\\(", "("},        {"\\)", ")"},
        {"\\\\", "\\"},     {"a{{l}}b", "a{l}b"}, {"{(a((b)}", "a(b"},
        {"{(x((y)}", "x(y"},  // inside an argument "((" writes "("
        {"{(\\))}", ")"},
        // The key and default of X are plain text, escapes included.
        {"{X(k)(x\\(y)}", "x(y"},
        {"{X(k)(x((y)}", "x(y"},
        {"{X(k)(\\{\\}\\\\)}", "{}\\"},
        {"{X(k)(a{{b}}c)}", "a{b}c"},
        {"{X(a{{b)(missing)}", "missing"},
    };
    for (const Case& c : cases) EXPECT_EQ(render(c.pattern), c.expected) << c.pattern;
}

TEST(LogPattern, Widths) {
    Record foo = kRecord;
    foo.message = "foo";
    Record long_msg = kRecord;
    long_msg.message = "foobar!";
    Record api = kRecord;
    api.target = "api";
    Record utf = kRecord;
    utf.message = "h\xC3\xA9llo";  // héllo: 5 characters, 6 bytes
    // Four characters of three bytes each, so a cut after three characters has to keep nine bytes.
    Record cjk = kRecord;
    cjk.message = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x83\x86";  // 日本語テ

    EXPECT_EQ(render("{l:<5}|"), "INFO |");
    EXPECT_EQ(render("{l:5}|"), "INFO |");
    EXPECT_EQ(render("{l:>5}|"), " INFO|");
    // Equal minimum and maximum make a fixed column: the long target is cut to its first 10
    // characters, and `api` gets 7 spaces.
    EXPECT_EQ(render("{t:>10.10}"), "zembo_code");
    EXPECT_EQ(render("{t:>10.10}", api), "       api");
    // Reads as fill `~`, align left, at least 5, at most 6: `foo` gains two fills, `foobar!` loses
    // its last character.
    EXPECT_EQ(render("{m:~<5.6}", foo), "foo~~");
    EXPECT_EQ(render("{m:~<5.6}", long_msg), "foobar");
    EXPECT_EQ(render("{m:~>5.6}", foo), "~~foo");
    EXPECT_EQ(render("{m:~>5.6}", long_msg), "foobar");
    EXPECT_EQ(render("{m:.3}", long_msg), "foo");
    EXPECT_EQ(render("{m:.0}", long_msg), "");
    EXPECT_EQ(render("{m:3}", long_msg), "foobar!");  // a minimum never cuts
    // The width applies to the group as a whole: `INFO hello` has 10 characters and gets 5 spaces,
    // whatever its parts are.
    EXPECT_EQ(render("{({l} {m}):15}|"), "INFO hello     |");
    EXPECT_EQ(render("{({l} {m}):>15}|"), "     INFO hello|");
    EXPECT_EQ(render("{({l} {m}):15.7}|"), "INFO he        |");  // cut, then padded
    // Characters, not bytes.
    EXPECT_EQ(render("{m:<7}|", utf), "h\xC3\xA9llo  |");
    EXPECT_EQ(render("{m:>6}", utf), " h\xC3\xA9llo");
    EXPECT_EQ(render("{m:.2}", utf), "h\xC3\xA9");
    EXPECT_EQ(render("{m:.3}", cjk), "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E");
    // A multi-byte fill character.
    EXPECT_EQ(render("{l:\xC3\xA9>6}"), "\xC3\xA9\xC3\xA9INFO");
    // A character in front of an alignment sign is the fill, even if it is such a sign itself, or
    // a digit as in `0>6`, where the 0 is no part of the width.
    EXPECT_EQ(render("{l:<<6}"), "INFO<<");
    EXPECT_EQ(render("{l:>>6}"), ">>INFO");
    EXPECT_EQ(render("{l:0>6}"), "00INFO");
}

// The text is cut to the maximum first and then padded to the minimum, so a
// minimum above the maximum never makes the text vanish.
TEST(LogPattern, MinimumAboveMaximum) {
    // For example, `*>3.2` cuts INFO to IN and adds 3 - 2 = 1 star, while `*>2.0` cuts everything
    // away and leaves two stars.
    const Case cases[] = {
        {"{l:>6.2}|", "    IN|"},
        {"{l:<6.2}|", "IN    |"},
        {"{l:*>6.2}|", "****IN|"},
        {"{l:*<6.2}|", "IN****|"},
        {"{l:*>6.4}|", "**INFO|"},
        {"{l:*>3.2}|", "*IN|"},
        {"{l:*>2.0}|", "**|"},
        {"{({l} {m}):-<12.7}|", "INFO he-----|"},
    };
    for (const Case& c : cases) EXPECT_EQ(render(c.pattern), c.expected) << c.pattern;
    // The padding stays outside the colour codes, and the reset still follows the shortened text,
    // so the colour doesn't run on into the rest of the line.
    EXPECT_EQ(render("{h({l}):*>6.2}|", kRecord, true), "****\x1b[0;32mIN\x1b[0m|");
}

// A width is an unsigned 32-bit number, and a minimum counts as at most 1024
// characters: one formatter can't make a record huge (a minimum in the
// billions once allocated without end).
TEST(LogPattern, HugeWidths) {
    // INFO takes 4 of the 1024 characters, which leaves 1020 for the fill.
    const std::string capped_right = std::string(1020, ' ') + "INFO|";
    const std::string capped_left = "INFO" + std::string(1020, '*') + "|";
    // 4294967295 is the largest 32-bit number: as a minimum it is accepted and capped, and one
    // more is a fault. 18446744073709551616 is 2^64, which would wrap round to 0 in 64-bit
    // arithmetic and pass for a small width. The marker replaces only the one formatter; the text
    // after it is still rendered.
    const Case cases[] = {
        {"{l:>1024}|", capped_right},
        {"{l:>1025}|", capped_right},
        {"{l:>4294967295}|", capped_right},
        {"{l:*<4294967295.6}|", capped_left},
        {"{l:>1023.2}|", std::string(1021, ' ') + "IN|"},
        {"{m:.4294967295}|", "hello|"},
        {"{l:>4294967296}|", "{ERROR: width too large}|"},
        {"{l:>99999999999999999999}|", "{ERROR: width too large}|"},
        {"{l:99999999999999999999999999999999999999999} {m}", "{ERROR: width too large} hello"},
        {"{m:.4294967296}|", "{ERROR: width too large}|"},
        {"{m:3.18446744073709551616}|", "{ERROR: width too large}|"},
        // An unclosed formatter is the fault that shows.
        {"{l:>4294967296", "{ERROR: expected '}'}"},
    };
    for (const Case& c : cases) EXPECT_EQ(render(c.pattern), c.expected) << c.pattern;
}

TEST(LogPattern, ColourCodesDoNotCount) {
    // The codes add 7 + 4 bytes to the 4 visible letters. Were they counted, the text would
    // already exceed 6 and get no padding, and a maximum of 2 would cut into the escape sequence.
    EXPECT_EQ(render("{h({l}):<6}|", kRecord, true), "\x1b[0;32mINFO\x1b[0m  |");
    EXPECT_EQ(render("{h({l}):>6}|", kRecord, true), "  \x1b[0;32mINFO\x1b[0m|");
    EXPECT_EQ(render("{h({l}):.2}|", kRecord, true), "\x1b[0;32mIN\x1b[0m|");
}

TEST(LogPattern, EachFaultText) {
    // How much is lost depends on the fault. A stray character costs only itself, so `a}b` still
    // ends in b. A formatter that is never properly closed swallows everything behind it, as in
    // `x{l y}z{m}`. One that is closed but makes no sense is replaced on its own, and the text
    // after it goes on.
    const Case cases[] = {
        {"a}b", "a{ERROR: unmatched '}'}b"},
        {"a(b", "a{ERROR: unexpected '('}b"},
        {"a)b", "a{ERROR: unexpected ')'}b"},
        {"a\\qb", "a{ERROR: unexpected '\\'}qb"},
        {"a\\", "a{ERROR: unexpected '\\'}"},
        {"{l(x", "{ERROR: unclosed '('}"},
        {"{d(%Y", "{ERROR: unclosed '('}"},
        {"{l", "{ERROR: expected '}'}"},
        {"x{l y}z{m}", "x{ERROR: expected '}'}"},
        {"{l:abc} rest", "{ERROR: expected '}'}"},
        {"{m:*^5}", "{ERROR: expected '}'}"},
        {"{foo}", "{ERROR: unknown formatter `foo`}"},
        {"{d_x}", "{ERROR: unknown formatter `d_x`}"},
        {"{level2}", "{ERROR: unknown formatter `level2`}"},
        {"{l(x)}", "{ERROR: unexpected arguments}"},
        {"{m()}", "{ERROR: unexpected arguments}"},
        {"{n(a)}", "{ERROR: unexpected arguments}"},
        {"{h}", "{ERROR: expected exactly one argument}"},
        {"{h(a)(b)}", "{ERROR: expected exactly one argument}"},
        {"{}", "{ERROR: expected exactly one argument}"},
        {"{:5}", "{ERROR: expected exactly one argument}"},
        {"{(a)(b)}", "{ERROR: expected exactly one argument}"},
        {"{d(%Y)(utc)(x)}", "{ERROR: expected at most two arguments}"},
        {"{X(a)(b)(c)}", "{ERROR: expected at most two arguments}"},
        {"{d(%H:%M)(UTC)}", "{ERROR: invalid timezone `UTC`}"},
        {"{d(%H)(gmt)}", "{ERROR: invalid timezone `gmt`}"},
        {"{d(%H)()}", "{ERROR: invalid timezone}"},
        {"{d(%H)({l})}", "{ERROR: invalid timezone}"},
        {"{d(%H)(\\utc)}", "{ERROR: invalid timezone}"},
        {"{d(%H)(u{{tc)}", "{ERROR: invalid timezone `u{tc`}"},  // plain text, escapes included
        {"{X}", "{ERROR: missing MDC key}"},
        {"{X()}", "{ERROR: invalid MDC key}"},
        {"{X({l})}", "{ERROR: invalid MDC key}"},
        {"{X(a\\qb)}", "{ERROR: unexpected '\\'}"},
        {"{X(k)()}", "{ERROR: invalid MDC default}"},
        {"{X(k)({l})}", "{ERROR: invalid MDC default}"},
        // Faults inside arguments render in place within the argument.
        {"{h(a}b)}", "a{ERROR: unmatched '}'}b"},
        {"{(x{y}):>3}", "x{ERROR: unknown formatter `y`}"},
        // Every record renders the marker again.
        {"{foo} {m}", "{ERROR: unknown formatter `foo`} hello"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(render(c.pattern), c.expected) << c.pattern;
        EXPECT_EQ(render(c.pattern), c.expected) << c.pattern << " (second record)";
    }
}

TEST(LogPattern, FormatterInsideDateFormat) {
    // A formatter inside the date format turns the whole date into a marker, while a bad escape is
    // marked in place and the text on both sides of it is kept.
    EXPECT_EQ(render("{d({l})(utc)}"), "{ERROR: unexpected formatter}");
    EXPECT_EQ(render("{d(a\\qb)(utc)}"), "a{ERROR: unexpected '\\'}qb");
    EXPECT_EQ(render("{d(}})(utc)}"), "}");
}

TEST(LogPattern, Mdc) {
    mdc::insert("user", "bob");
    EXPECT_EQ(render("{X(user)}"), "bob");
    EXPECT_EQ(render("{X(user)(anon)}"), "bob");
    EXPECT_EQ(render("{X(other)(anon)}"), "anon");
    EXPECT_EQ(render("[{X(other)}]"), "[]");
    EXPECT_EQ(render("{X(user):>5}"), "  bob");
    mdc::insert("a(b)", "escaped key");
    EXPECT_EQ(render("{X(a\\(b\\))}"), "escaped key");
    // The doubled and the backslash form give the same key, `a(b)`, so both patterns find the
    // entry.
    EXPECT_EQ(render("{X(a((b\\))}"), "escaped key");
    // Entries belong to the thread that made them: a new thread doesn't see `user` and falls back
    // to the default.
    std::thread([] { EXPECT_EQ(render("{X(user)(none)}"), "none"); }).join();
    mdc::remove("user");
    EXPECT_EQ(render("{X(user)(anon)}"), "anon");
    // The tests share the main thread, and others expect it to have no entries, such as the JSON
    // test that ends in an empty `mdc`.
    mdc::clear();
}

TEST(LogPattern, ThreadNames) {
    // Runs on a new thread, which starts without a name. Naming the main thread instead would
    // upset the tests that expect `main`.
    std::thread([] {
        EXPECT_EQ(render("{T}"), "unnamed");
        set_thread_name("worker-1");
        EXPECT_EQ(render("{T}"), "worker-1");
        EXPECT_EQ(render("{thread:>10}"), "  worker-1");
    }).join();
    std::thread([] {
        // Taken inside the new thread, since outside it would be the id of the main thread.
        std::string expected = std::to_string(static_cast<unsigned long long>(::pthread_self()));
        EXPECT_EQ(render("{I}"), expected);
    }).join();
}

TEST(LogPattern, Highlight) {
    struct H {
        Level level;
        std::string expected;
    };
    // Debug has no style at all, so it gets neither a colour code nor a reset. Error is the one
    // level that is bold as well.
    const H cases[] = {
        {Level::error, "\x1b[0;31;1mERROR\x1b[0m"}, {Level::warn, "\x1b[0;33mWARN\x1b[0m"},
        {Level::info, "\x1b[0;32mINFO\x1b[0m"},     {Level::debug, "DEBUG"},
        {Level::trace, "\x1b[0;36mTRACE\x1b[0m"},
    };
    for (const H& h : cases) {
        Record r = kRecord;
        r.level = h.level;
        EXPECT_EQ(render("{h({l})}", r, true), h.expected);
        EXPECT_EQ(render("{h({l})}", r, false), std::string(level_name(h.level)));
    }
    // Each sequence starts with 0, which clears earlier styles. Then come the text colour, the
    // background and the weight, where false writes 22 for normal and true writes 1 for bold. A
    // style with nothing set is therefore the plain reset.
    EXPECT_EQ((Style{Color::blue, Color::white, false}.escape()), "\x1b[0;34;47;22m");
    EXPECT_EQ((Style{Color::magenta, Color::black, true}.escape()), "\x1b[0;35;40;1m");
    EXPECT_EQ(Style{}.escape(), "\x1b[0m");
}

TEST(LogPattern, ConsoleOnNonTerminalWritesNoEscapes) {
    // ctest runs the test with stdout and stderr redirected: not a terminal.
    if (::isatty(STDOUT_FILENO) || ::isatty(STDERR_FILENO)) GTEST_SKIP() << "run on a terminal";
    ConsoleAppender out(ConsoleAppender::Target::stdout_, std::make_unique<PatternEncoder>("{h({l})}|{n}"));
    // Asked before the capture swaps the stream, so the answer is about the stream the test was
    // started with.
    EXPECT_FALSE(out.styled());
    testing::internal::CaptureStdout();
    out.append(kRecord);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "INFO|\n");
    ConsoleAppender err(ConsoleAppender::Target::stderr_, std::make_unique<PatternEncoder>("{h({l})}{n}"));
    EXPECT_FALSE(err.styled());
    testing::internal::CaptureStderr();
    err.append(kRecord);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "INFO\n");
}

// 2024-03-05T07:08:09.123456789Z
std::chrono::system_clock::time_point fixed_time() {
    // Compiles only where the system clock counts in nanoseconds or finer, as a coarser clock
    // would need an explicit cast. The nine-digit fractions in the tests depend on that.
    return std::chrono::system_clock::time_point(std::chrono::seconds(1709622489)) +
           std::chrono::nanoseconds(123456789);
}

std::string fmt_utc(std::string_view format, std::chrono::system_clock::time_point t = fixed_time()) {
    std::string out;
    format_time(out, t, format, TimeZone::utc);
    return out;
}

TEST(LogDate, Specifiers) {
    // A few rows pin down less obvious rules. Fractions are cut and not rounded: six digits of
    // .123456789 end in 6. `%-d` drops the padding and `%_m` pads with a space. Day 065 is 31 + 29
    // + 5, as 2024 is a leap year. An unknown specifier or a lone `%` at the end is written as it
    // stands.
    const Case cases[] = {
        {"%Y", "2024"}, {"%C", "20"}, {"%y", "24"}, {"%m", "03"}, {"%b", "Mar"}, {"%h", "Mar"},
        {"%B", "March"}, {"%d", "05"}, {"%e", " 5"}, {"%-d", "5"}, {"%_m", " 3"}, {"%a", "Tue"},
        {"%A", "Tuesday"}, {"%w", "2"}, {"%u", "2"}, {"%U", "09"}, {"%W", "10"}, {"%G", "2024"},
        {"%g", "24"}, {"%V", "10"}, {"%j", "065"}, {"%D", "03/05/24"}, {"%x", "03/05/24"},
        {"%F", "2024-03-05"}, {"%v", " 5-Mar-2024"}, {"%H", "07"}, {"%k", " 7"}, {"%I", "07"},
        {"%l", " 7"}, {"%P", "am"}, {"%p", "AM"}, {"%M", "08"}, {"%S", "09"},
        {"%f", "123456789"}, {"%.f", ".123456789"}, {"%.3f", ".123"}, {"%.6f", ".123456"},
        {"%.9f", ".123456789"}, {"%3f", "123"}, {"%6f", "123456"}, {"%9f", "123456789"},
        {"%R", "07:08"}, {"%T", "07:08:09"}, {"%X", "07:08:09"}, {"%r", "07:08:09 AM"},
        {"%c", "Tue Mar  5 07:08:09 2024"}, {"%Z", "UTC"}, {"%z", "+0000"}, {"%:z", "+00:00"},
        {"%::z", "+00:00:00"}, {"%#z", "+00"}, {"%s", "1709622489"}, {"%t", "\t"}, {"%n", "\n"},
        {"%%", "%"}, {"%+", "2024-03-05T07:08:09.123456+00:00"},
        {"%Y-%m-%d %H:%M:%S", "2024-03-05 07:08:09"}, {"%Q", "%Q"}, {"100%", "100%"},
    };
    for (const Case& c : cases) EXPECT_EQ(fmt_utc(c.pattern), c.expected) << c.pattern;
    using namespace std::chrono;
    auto afternoon = system_clock::time_point(seconds(1709622489 + 8 * 3600));
    // Eight hours later it is 15:08:09, 3 on the 12-hour clock. This time has no fraction, so
    // `%.f` writes nothing at all, not even the point.
    EXPECT_EQ(fmt_utc("%I %l %p %P %.f|", afternoon), "03  3 PM pm |");
    // ISO week of the previous year: 2021-01-01 is in week 53 of 2020.
    auto jan1 = system_clock::time_point(seconds(1609459200));
    // A Friday: no Sunday or Monday has come yet in that year, so both plain week counts are still
    // 0.
    EXPECT_EQ(fmt_utc("%G %V %U %W", jan1), "2020 53 00 00");
    auto dec30 = system_clock::time_point(seconds(1735516800));  // 2024-12-30
    // A Monday that already opens week 1 of 2025, so the ISO year runs ahead of the calendar year.
    EXPECT_EQ(fmt_utc("%G %V %g", dec30), "2025 01 25");
}

class LocalZone : public testing::Test {
protected:
    void SetUp() override {
        // The value is copied into `saved_` before TZ is changed, because the pointer from getenv
        // need not stay valid after that.
        const char* tz = std::getenv("TZ");
        if (tz) saved_ = tz;
        had_ = tz != nullptr;
        ::setenv("TZ", "ZTS-8", 1);  // POSIX: 8 hours east of UTC, abbreviation ZTS
        ::tzset();
    }
    // TZ applies to the whole process, so the former zone has to come back before any other test
    // runs.
    void TearDown() override {
        if (had_) {
            ::setenv("TZ", saved_.c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    std::string saved_;
    // Tells an empty TZ from one that isn't set. The two mean different zones, and `saved_` is
    // empty in both cases.
    bool had_ = false;
};

TEST_F(LocalZone, IsoWithOffset) {
    std::string out;
    format_time(out, fixed_time(), "%+", TimeZone::local);
    EXPECT_EQ(out, "2024-03-05T15:08:09.123456+08:00");
    out.clear();
    format_time(out, fixed_time(), "%H:%M %z %:z %Z", TimeZone::local);
    EXPECT_EQ(out, "15:08 +0800 +08:00 ZTS");
    // The default pattern: date and time, INFO, the target, " - ", the message, a line feed.
    Record r{Level::info, "zembo_code", "listening on 127.0.0.1:8000", "zembo_code", "src/main.cpp", 7};
    // The encoder takes the current time, so the date and time can only be checked for their
    // shape. The offset is known, since the fixture sets the zone.
    std::string line = render(kDefaultPattern, r);
    EXPECT_TRUE(std::regex_match(
        line, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}\+08:00 INFO zembo_code - listening on 127\.0\.0\.1:8000\n)")))
        << line;
    EXPECT_TRUE(std::regex_match(render("{d(%H:%M)}"), std::regex(R"(\d\d:\d\d)")));
}

TEST(LogDate, UtcPatternTakesCurrentTime) {
    using namespace std::chrono;
    std::string before = fmt_utc("%H:%M", system_clock::now());
    std::string got = render("{d(%H:%M)(utc)}");
    std::string after = fmt_utc("%H:%M", system_clock::now());
    // The minute may change while the test runs. Taking the time before and after the call leaves
    // two acceptable answers instead of a test that fails now and then.
    EXPECT_TRUE(got == before || got == after) << got;
    EXPECT_EQ(render("{d(%H:%M)(UTC)}"), "{ERROR: invalid timezone `UTC`}");
    EXPECT_TRUE(std::regex_match(render("{d(%+)(utc)}"),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}\+00:00)")));
    EXPECT_TRUE(std::regex_match(render("{d(%+)(local)}"),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}[+-]\d\d:\d\d)")));
}

std::string json(const Record& r) {
    std::string out;
    JsonEncoder().encode(out, r, false);
    return out;
}

// The opening brace is part of the expression, so `time` has to be the first member. The offset
// may have either sign, depending on the zone of the machine.
const std::regex kJsonTime(R"(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}[+-]\d\d:\d\d",)");

TEST(LogJson, MembersInOrder) {
    std::string out = json(kRecord);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, kJsonTime)) << out;
    // The search could match further in, so the start is checked separately. The length of the
    // match then tells where the members begin that can be compared exactly.
    EXPECT_EQ(m.position(0), 0);
    EXPECT_EQ(out.substr(static_cast<std::size_t>(m.length(0))),
              R"("message":"hello","module_path":"zembo_code::api","file":"src/api/run.cpp","line":42,)"
              R"("level":"INFO","target":"zembo_code::api","thread":"main","thread_id":)" +
                  tid() + R"(,"mdc":{}})" + "\n");
}

TEST(LogJson, UnknownsLeftOutUnnamedThreadNull) {
    std::thread([] {
        // Inserted as b, then a; the output lists a first, so the entries are sorted by key and
        // not by time.
        mdc::insert("b", "2");
        mdc::insert("a", "x\"y");
        Record r{Level::error, "t", "line1\nline2\t\x01", "", "", 0};
        std::string out = json(r);
        // Skips the time, which differs on every run.
        std::string tail = out.substr(out.find("\"message\""));
        EXPECT_EQ(tail, R"("message":"line1\nline2\t\u0001","level":"ERROR","target":"t","thread":null,"thread_id":)" +
                            tid() + R"(,"mdc":{"a":"x\"y","b":"2"}})" + "\n");
        EXPECT_EQ(out.find("\"line\""), std::string::npos);
        EXPECT_EQ(out.find("module_path"), std::string::npos);
        EXPECT_EQ(out.find("\"file\""), std::string::npos);
    }).join();
}

TEST(LogJson, InvalidUtf8Replaced) {
    Record r = kRecord;
    // The byte FF can't occur in UTF-8 and is replaced by U+FFFD, bytes EF BF BD, while the valid
    // two-byte letter stays. The literal is split because `b` is a hexadecimal digit and would
    // otherwise be read as part of the escape.
    r.message = "a\xFF" "b\xC3\xA9";
    std::string out = json(r);
    EXPECT_NE(out.find("\"message\":\"a\xEF\xBF\xBD" "b\xC3\xA9\""), std::string::npos) << out;
}

}  // namespace
}  // namespace zlog
