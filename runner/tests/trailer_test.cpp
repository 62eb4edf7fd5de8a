// The shell's report after the script's last command: where it goes and how it is read.
#include "exec/trailer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace zembo_compiler {
namespace {

// Only the last line gets the prefix, so every earlier line keeps its number in the
// shell's messages; a script without a newline is one last line.
TEST(Trailer, ArmsTheLastLineOnly) {
    const std::string armed = arm_script("a\nb\ngcc x.c && ./x # note", "MK");
    ASSERT_TRUE(armed.starts_with("a\nb\ntrap '"));
    EXPECT_TRUE(armed.ends_with("; set -t; gcc x.c && ./x # note"));
    // No line was added: the prefix sits on the third line.
    EXPECT_EQ(std::count(armed.begin(), armed.end(), '\n'), 2);
    EXPECT_NE(armed.find("builtin printf \"%s %s\\n\" MK MK >&2"), std::string::npos);
    EXPECT_TRUE(arm_script("echo hi", "MK").starts_with("trap '"));
    EXPECT_NE(new_trailer_marker(), new_trailer_marker());
}

TEST(Trailer, ReadsWhatTheShellWrote) {
    struct Case {
        std::string name;
        std::string between;
        bool read;
        int status;
        std::optional<long> cpu_ms;
        std::optional<std::uint64_t> memory;
    };
    const Case cases[] = {
        {"all of it", " 0 49 54 4231168 ", true, 0, 1030, 4231168},
        {"no memory (gVisor)", " 137 4 2  ", true, 137, 60, std::nullopt},
        {"no stat line", " 3   100 ", true, 3, std::nullopt, 100},
        {"stderr's trailer", " ", false, 0, std::nullopt, std::nullopt},
        {"the supervisor's time-out", " timeout ", true, 0, std::nullopt, std::nullopt},
        {"a status that is not a number", " x 1 1 1 ", false, 0, std::nullopt, std::nullopt},
        {"a field too many", " 0 1 1 1 1 ", false, 0, std::nullopt, std::nullopt},
        {"no blanks around", "0 1 1 1", false, 0, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto trailer = parse_trailer(c.between);
        ASSERT_EQ(trailer.has_value(), c.read);
        if (!trailer) continue;
        EXPECT_EQ(trailer->timed_out, c.between == " timeout ");
        EXPECT_EQ(trailer->status, c.status);
        EXPECT_EQ(trailer->cpu_time.has_value(), c.cpu_ms.has_value());
        if (trailer->cpu_time && c.cpu_ms) {
            EXPECT_EQ(trailer->cpu_time->count(), *c.cpu_ms);
        }
        EXPECT_EQ(trailer->peak_memory, c.memory);
    }
}

}  // namespace
}  // namespace zembo_compiler
