// The operator's run limits, read from the environment at start-up.
#include "exec/settings.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "exec/env_number.hpp"

namespace zembo_compiler {
namespace {

// The environment belongs to the whole process, so it is cleared on both sides of each test:
// before, against values inherited from the caller's shell, and after, for the tests that follow.
// A variable that a test here sets has to be listed in `clear()`, or its value leaks into the next
// case.
class SettingsFromEnv : public ::testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear() {
        ::unsetenv("RUN_PIDS_LIMIT");
        ::unsetenv("RUN_OUTPUT_LIMIT");
        ::unsetenv("RUN_ANSWER_LIMIT");
        ::unsetenv("RUN_TMPFS_SIZE");
        ::unsetenv("RUN_OPEN_FILES");
        ::unsetenv("RUN_RUNTIME");
        ::unsetenv("RUN_BOX_RUNS");
        ::unsetenv("RUN_BOX_LIFE_SECONDS");
    }
};

TEST_F(SettingsFromEnv, DefaultsWhenUnsetAndValuesWhenGiven) {
    // Relies on `SetUp` having removed the variables. The sizes are 1 MiB of output, 8 MiB of
    // answer and 64 MiB of tmpfs.
    const ExecSettings defaults = exec_settings_from_env();
    EXPECT_EQ(defaults.pids_limit, 256u);
    EXPECT_EQ(defaults.output_limit, 1048576u);
    EXPECT_EQ(defaults.answer_limit, 8388608u);
    EXPECT_EQ(defaults.tmpfs_size, 67108864u);
    EXPECT_EQ(defaults.open_files, 1024u);
    EXPECT_EQ(defaults.runtime, "");
    EXPECT_EQ(defaults.box_runs, 1u);
    // One day, which is also the largest value accepted: 86401 is refused below.
    EXPECT_EQ(defaults.box_life_seconds, 86400u);

    ::setenv("RUN_PIDS_LIMIT", "64", 1);
    ::setenv("RUN_OUTPUT_LIMIT", "0010", 1);
    ::setenv("RUN_ANSWER_LIMIT", "1073741824", 1);
    ::setenv("RUN_TMPFS_SIZE", "8589934592", 1);
    ::setenv("RUN_OPEN_FILES", "100", 1);
    ::setenv("RUN_RUNTIME", "io.containerd.runsc_v1-2", 1);
    ::setenv("RUN_BOX_RUNS", "100", 1);
    ::setenv("RUN_BOX_LIFE_SECONDS", "3600", 1);
    const ExecSettings given = exec_settings_from_env();
    EXPECT_EQ(given.box_runs, 100u);
    EXPECT_EQ(given.box_life_seconds, 3600u);
    EXPECT_EQ(given.pids_limit, 64u);
    // `0010` is read as decimal, so it gives 10 and not the octal 8.
    EXPECT_EQ(given.output_limit, 10u);
    EXPECT_EQ(given.answer_limit, 1073741824u);
    // 8 GiB is 2^33, so this field and the parsing behind it have to be wider than 32 bits.
    EXPECT_EQ(given.tmpfs_size, 8589934592u);
    EXPECT_EQ(given.open_files, 100u);
    // Dots, underscores, hyphens and digits are accepted in a runtime name; a space or a slash is
    // refused in the table below.
    EXPECT_EQ(given.runtime, "io.containerd.runsc_v1-2");

    // An empty runtime is the engine's default, as when unset.
    ::setenv("RUN_RUNTIME", "", 1);
    EXPECT_EQ(exec_settings_from_env().runtime, "");
}

TEST_F(SettingsFromEnv, RefusesBadValuesByName) {
    struct Case {
        const char* name;
        const char* value;
        std::string message;
    };
    // Zero, or text that is not purely digits, gets the `positive whole number` message; digits
    // above the bound get `at most`, even when they exceed 64 bits. 4294967296 is 2^32 and would
    // become 0 in 32 bits, so the bound has to be checked before narrowing. An empty number is
    // refused, unlike an empty RUN_RUNTIME.
    const Case cases[] = {
        {"RUN_OUTPUT_LIMIT", "abc",
         "RUN_OUTPUT_LIMIT: expected a positive whole number of bytes, got `abc`"},
        {"RUN_OUTPUT_LIMIT", "0",
         "RUN_OUTPUT_LIMIT: expected a positive whole number of bytes, got `0`"},
        {"RUN_OUTPUT_LIMIT", "",
         "RUN_OUTPUT_LIMIT: expected a positive whole number of bytes, got ``"},
        {"RUN_OUTPUT_LIMIT", "1e6",
         "RUN_OUTPUT_LIMIT: expected a positive whole number of bytes, got `1e6`"},
        {"RUN_PIDS_LIMIT", "-5",
         "RUN_PIDS_LIMIT: expected a positive whole number of processes, got `-5`"},
        {"RUN_PIDS_LIMIT", " 5",
         "RUN_PIDS_LIMIT: expected a positive whole number of processes, got ` 5`"},
        {"RUN_PIDS_LIMIT", "4194305",
         "RUN_PIDS_LIMIT: expected at most 4194304 processes, got `4194305`"},
        {"RUN_PIDS_LIMIT", "4294967296",
         "RUN_PIDS_LIMIT: expected at most 4194304 processes, got `4294967296`"},
        {"RUN_OUTPUT_LIMIT", "1073741825",
         "RUN_OUTPUT_LIMIT: expected at most 1073741824 bytes, got `1073741825`"},
        {"RUN_OUTPUT_LIMIT", "18446744073709551615",
         "RUN_OUTPUT_LIMIT: expected at most 1073741824 bytes, got `18446744073709551615`"},
        {"RUN_ANSWER_LIMIT", "1073741825",
         "RUN_ANSWER_LIMIT: expected at most 1073741824 bytes, got `1073741825`"},
        {"RUN_TMPFS_SIZE", "1099511627777",
         "RUN_TMPFS_SIZE: expected at most 1099511627776 bytes, got `1099511627777`"},
        {"RUN_TMPFS_SIZE", "0",
         "RUN_TMPFS_SIZE: expected a positive whole number of bytes, got `0`"},
        {"RUN_TMPFS_SIZE", "99999999999999999999999999",
         "RUN_TMPFS_SIZE: expected at most 1099511627776 bytes, got `99999999999999999999999999`"},
        {"RUN_OPEN_FILES", "1048577",
         "RUN_OPEN_FILES: expected at most 1048576 files, got `1048577`"},
        {"RUN_TMPFS_SIZE", "64m",
         "RUN_TMPFS_SIZE: expected a positive whole number of bytes, got `64m`"},
        {"RUN_OPEN_FILES", "0",
         "RUN_OPEN_FILES: expected a positive whole number of files, got `0`"},
        {"RUN_BOX_RUNS", "0", "RUN_BOX_RUNS: expected a positive whole number of runs, got `0`"},
        {"RUN_BOX_RUNS", "1000001", "RUN_BOX_RUNS: expected at most 1000000 runs, got `1000001`"},
        {"RUN_BOX_LIFE_SECONDS", "86401",
         "RUN_BOX_LIFE_SECONDS: expected at most 86400 seconds, got `86401`"},
        {"RUN_BOX_LIFE_SECONDS", "0",
         "RUN_BOX_LIFE_SECONDS: expected a positive whole number of seconds, got `0`"},
        {"RUN_RUNTIME", "runsc --debug",
         "RUN_RUNTIME: expected the name of a container runtime, got `runsc --debug`"},
        {"RUN_RUNTIME", "/usr/bin/runsc",
         "RUN_RUNTIME: expected the name of a container runtime, got `/usr/bin/runsc`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Without this, the bad value of an earlier case would still be set, and its refusal could
        // hide the one under test when the table moves to another variable.
        clear();
        ::setenv(c.name, c.value, 1);
        try {
            exec_settings_from_env();
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            // Compares the whole text, so the variable's name, the unit and the value as typed are
            // all part of the contract.
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

TEST_F(SettingsFromEnv, EachLimitTakesItsWholeRange) {
    ::setenv("RUN_PIDS_LIMIT", "1", 1);
    ::setenv("RUN_OUTPUT_LIMIT", "1", 1);
    ::setenv("RUN_TMPFS_SIZE", "1", 1);
    ::setenv("RUN_OPEN_FILES", "1", 1);
    // 1 is the lowest value these limits take; the table above shows 0 refused for the output,
    // tmpfs and open-files limits.
    const ExecSettings least = exec_settings_from_env();
    EXPECT_EQ(least.pids_limit, 1u);
    EXPECT_EQ(least.output_limit, 1u);
    EXPECT_EQ(least.tmpfs_size, 1u);
    EXPECT_EQ(least.open_files, 1u);

    ::setenv("RUN_PIDS_LIMIT", "4194304", 1);
    ::setenv("RUN_OUTPUT_LIMIT", "1073741824", 1);
    ::setenv("RUN_TMPFS_SIZE", "1099511627776", 1);
    // Leading zeros do not make a number larger.
    ::setenv("RUN_OPEN_FILES", "000000000000000000000001048576", 1);
    // These are the same bounds that the refusal messages quote, so the upper end is inclusive.
    // The tmpfs bound is 2^40 and needs a 64-bit field.
    const ExecSettings most = exec_settings_from_env();
    EXPECT_EQ(most.pids_limit, 4194304u);
    EXPECT_EQ(most.output_limit, 1073741824u);
    EXPECT_EQ(most.tmpfs_size, 1099511627776u);
    // The text has more digits than the largest 64-bit number, so size cannot be judged by the
    // length of the text.
    EXPECT_EQ(most.open_files, 1048576u);
}

// A name of its own keeps these tests away from the variables that `exec_settings_from_env` reads.
constexpr const char* kNumberName = "ZEMBO_SETTINGS_TEST_NUMBER";

struct NumberCase {
    const char* value;
    // Held in 64 bits so that one table type serves every T used below.
    std::optional<std::uint64_t> taken;  // nullopt: refused with `message`
    std::string message;
};

// Sets the variable to each case's value and reads it as a T from `least` to `most`.
template <typename T>
void expect_numbers(const std::vector<NumberCase>& cases, T least, T most) {
    for (const NumberCase& c : cases) {
        SCOPED_TRACE(c.value);
        ::setenv(kNumberName, c.value, 1);
        try {
            // There are three outcomes: a value, nullopt for an unset variable, or an exception
            // for a refused one.
            const std::optional<T> n = whole_number_from_env<T>(kNumberName, "things", least, most);
            ASSERT_TRUE(c.taken.has_value()) << "accepted as " << n.value_or(0);
            // The variable was set just above, so nullopt would be wrong here, and the next line
            // dereferences the result.
            ASSERT_TRUE(n.has_value());
            EXPECT_EQ(*n, *c.taken);
        } catch (const std::runtime_error& e) {
            // Reached when the value was refused. If the case expected it to be taken, this fails
            // and prints the reason given.
            EXPECT_FALSE(c.taken.has_value()) << e.what();
            EXPECT_EQ(e.what(), c.message);
        }
    }
    ::unsetenv(kNumberName);
}

// The bound and the type's own range meet: a bound at the type's largest value takes
// that value, and one past it is refused with the bound's words, not a type's.
TEST(WholeNumberFromEnv, BoundsAtTheEdgesOfTheType) {
    // With a lowest value of 0 the message says `non-negative`; with 1, as in the next call, it
    // says `positive`. A sign is refused even where the number would fit, as in `-0` and `+1`.
    expect_numbers<std::uint32_t>(
        {
            {"4294967295", 4294967295u, ""},
            {"0", 0u, ""},
            {"4294967296", std::nullopt,
             "ZEMBO_SETTINGS_TEST_NUMBER: expected at most 4294967295 things, got `4294967296`"},
            {"-0", std::nullopt,
             "ZEMBO_SETTINGS_TEST_NUMBER: expected a non-negative whole number of things, got "
             "`-0`"},
            {"+1", std::nullopt,
             "ZEMBO_SETTINGS_TEST_NUMBER: expected a non-negative whole number of things, got "
             "`+1`"},
        },
        0, std::numeric_limits<std::uint32_t>::max());
    // 18446744073709551616 is 2^64 and does not fit the type at all, so the overflow has to be
    // noticed while the digits are read, and still be reported with the bound.
    expect_numbers<std::uint64_t>(
        {
            {"18446744073709551615", 18446744073709551615u, ""},
            {"18446744073709551616", std::nullopt,
             "ZEMBO_SETTINGS_TEST_NUMBER: expected at most 18446744073709551615 things, got "
             "`18446744073709551616`"},
            {"0", std::nullopt,
             "ZEMBO_SETTINGS_TEST_NUMBER: expected a positive whole number of things, got `0`"},
        },
        1, std::numeric_limits<std::uint64_t>::max());
    // A small bound in a wide type: past it by one, and past the type.
    expect_numbers<std::size_t>(
        {
            {"10", 10u, ""},
            {"11", std::nullopt,
             "ZEMBO_SETTINGS_TEST_NUMBER: expected at most 10 things, got `11`"},
            {"18446744073709551615", std::nullopt,
             "ZEMBO_SETTINGS_TEST_NUMBER: expected at most 10 things, got `18446744073709551615`"},
        },
        1, 10);
    // `expect_numbers` has unset the variable by now. Unset gives nullopt, not an error or the
    // lowest value, which leaves the choice of a default to the caller.
    EXPECT_EQ(whole_number_from_env<std::uint32_t>(kNumberName, "things", 1, 10), std::nullopt);
}

TEST_F(SettingsFromEnv, InstalledSettingsAreTheOnesInForce) {
    // The installed settings outlive the test, so the old ones are kept and put back at the end.
    // The checks between are EXPECT, not ASSERT, so a failed one does not return before that.
    const ExecSettings before = exec_settings();
    // Values go by position: pids, output, tmpfs, open files, runtime. A field inserted among
    // these would shift them; the numbers all differ, so a swap shows up in the checks.
    set_exec_settings(ExecSettings{7, 99, 4096, 10, "runsc"});
    EXPECT_EQ(exec_settings().pids_limit, 7u);
    EXPECT_EQ(exec_settings().output_limit, 99u);
    EXPECT_EQ(exec_settings().tmpfs_size, 4096u);
    EXPECT_EQ(exec_settings().open_files, 10u);
    EXPECT_EQ(exec_settings().runtime, "runsc");
    set_exec_settings(before);
}

}  // namespace
}  // namespace zembo_compiler
