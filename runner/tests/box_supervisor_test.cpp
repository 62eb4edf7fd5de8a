// The box's supervisor: its line, and how its first word on standard error is read.
#include "exec/box_supervisor.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "exec/pipe.hpp"

namespace zembo_compiler {
namespace {

using namespace std::chrono_literals;

// The supervisor's line is one line; the run's start goes on the script's first line, so
// the script's lines keep their numbers, and carries the limit in microseconds.
TEST(BoxSupervisor, LinesAndLimit) {
    const std::string line = supervisor_line();
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    const std::string started = start_run("MK", 15, "first\nsecond");
    EXPECT_EQ(std::count(started.begin(), started.end(), '\n'), 1);
    EXPECT_TRUE(started.ends_with("; first\nsecond"));
    EXPECT_NE(started.find(" 15000000 MK >/proc/1/fd/3"), std::string::npos);
    // The largest limit a template can have does not overflow.
    EXPECT_NE(start_run("MK", 2147483647, "x").find(" 2147483647000000 MK "), std::string::npos);
}

TEST(BoxSupervisor, ReadsTheFirstWordOnStandardError) {
    struct Case {
        std::string name;
        std::string written;  // then the stream ends, unless `keep_open`
        bool keep_open;
        std::chrono::milliseconds wait;
        bool answered;
        BoxState state;
        std::string before_or_bytes;
        std::string rest;
        bool ended;
        bool waited_out;
    };
    const Case cases[] = {
        {"ready", "MK ready\nerr", false, -1ms, true, BoxState::ready, "", "err", false, false},
        {"stale", "MK stale\n", false, -1ms, true, BoxState::stale, "", "", false, false},
        {"after the engine's words", "WARNING: x\nMK ready\n", false, -1ms, true, BoxState::ready,
         "WARNING: x\n", "", false, false},
        {"a look-alike inside a line", "say MK ready\n", false, -1ms, false, BoxState::ready,
         "say MK ready\n", "", true, false},
        {"the engine's complaint", "docker: Error\n", false, -1ms, false, BoxState::ready,
         "docker: Error\n", "", true, false},
        {"nothing in time", "MK rea", true, 200ms, false, BoxState::ready, "MK rea", "", false,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto pipe = make_pipe();
        ASSERT_TRUE(std::holds_alternative<Pipe>(pipe));
        Fd& read_end = std::get<Pipe>(pipe).read;
        Fd& write_end = std::get<Pipe>(pipe).write;
        ASSERT_EQ(::write(write_end.get(), c.written.data(), c.written.size()),
                  static_cast<ssize_t>(c.written.size()));
        if (!c.keep_open) write_end.reset();
        const auto answer = await_box(read_end.get(), "MK", c.wait);
        if (c.answered) {
            ASSERT_TRUE(std::holds_alternative<BoxAnswer>(answer));
            const auto& box = std::get<BoxAnswer>(answer);
            EXPECT_EQ(box.state, c.state);
            EXPECT_EQ(box.before, c.before_or_bytes);
            EXPECT_EQ(box.rest, c.rest);
        } else {
            ASSERT_TRUE(std::holds_alternative<NoBoxAnswer>(answer));
            const auto& none = std::get<NoBoxAnswer>(answer);
            EXPECT_EQ(none.bytes, c.before_or_bytes);
            EXPECT_EQ(none.ended, c.ended);
            EXPECT_EQ(none.waited_out, c.waited_out);
        }
    }
}

}  // namespace
}  // namespace zembo_compiler
