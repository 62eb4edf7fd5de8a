// The operator's run limits, read from the environment at start-up.
#include "exec/settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

namespace zembo_compiler {
namespace {

class SettingsFromEnv : public ::testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear() {
        ::unsetenv("RUN_PIDS_LIMIT");
        ::unsetenv("RUN_OUTPUT_LIMIT");
        ::unsetenv("RUN_TMPFS_SIZE");
        ::unsetenv("RUN_OPEN_FILES");
        ::unsetenv("RUN_RUNTIME");
    }
};

TEST_F(SettingsFromEnv, DefaultsWhenUnsetAndValuesWhenGiven) {
    const ExecSettings defaults = exec_settings_from_env();
    EXPECT_EQ(defaults.pids_limit, 256u);
    EXPECT_EQ(defaults.output_limit, 1048576u);
    EXPECT_EQ(defaults.tmpfs_size, 67108864u);
    EXPECT_EQ(defaults.open_files, 1024u);
    EXPECT_EQ(defaults.runtime, "");

    ::setenv("RUN_PIDS_LIMIT", "64", 1);
    ::setenv("RUN_OUTPUT_LIMIT", "0010", 1);
    ::setenv("RUN_TMPFS_SIZE", "8589934592", 1);
    ::setenv("RUN_OPEN_FILES", "100", 1);
    ::setenv("RUN_RUNTIME", "io.containerd.runsc_v1-2", 1);
    const ExecSettings given = exec_settings_from_env();
    EXPECT_EQ(given.pids_limit, 64u);
    EXPECT_EQ(given.output_limit, 10u);
    EXPECT_EQ(given.tmpfs_size, 8589934592u);
    EXPECT_EQ(given.open_files, 100u);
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
        {"RUN_PIDS_LIMIT", "4294967296",
         "RUN_PIDS_LIMIT: expected a positive whole number of processes, got `4294967296`"},
        {"RUN_TMPFS_SIZE", "64m",
         "RUN_TMPFS_SIZE: expected a positive whole number of bytes, got `64m`"},
        {"RUN_OPEN_FILES", "0",
         "RUN_OPEN_FILES: expected a positive whole number of files, got `0`"},
        {"RUN_RUNTIME", "runsc --debug",
         "RUN_RUNTIME: expected the name of a container runtime, got `runsc --debug`"},
        {"RUN_RUNTIME", "/usr/bin/runsc",
         "RUN_RUNTIME: expected the name of a container runtime, got `/usr/bin/runsc`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        clear();
        ::setenv(c.name, c.value, 1);
        try {
            exec_settings_from_env();
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

TEST_F(SettingsFromEnv, InstalledSettingsAreTheOnesInForce) {
    const ExecSettings before = exec_settings();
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
