#include "exec/settings.hpp"

#include <atomic>

#include "exec/env_number.hpp"

namespace zembo_compiler {

namespace {

// Runs read the settings while start-up or a test may install new ones.
std::atomic<std::uint32_t> g_pids_limit{ExecSettings{}.pids_limit};
std::atomic<std::size_t> g_output_limit{ExecSettings{}.output_limit};

}  // namespace

ExecSettings exec_settings_from_env() {
    ExecSettings settings;
    if (auto pids = whole_number_from_env<std::uint32_t>("RUN_PIDS_LIMIT", "processes")) {
        settings.pids_limit = *pids;
    }
    if (auto bytes = whole_number_from_env<std::size_t>("RUN_OUTPUT_LIMIT", "bytes")) {
        settings.output_limit = *bytes;
    }
    return settings;
}

void set_exec_settings(const ExecSettings& settings) {
    g_pids_limit.store(settings.pids_limit);
    g_output_limit.store(settings.output_limit);
}

ExecSettings exec_settings() { return ExecSettings{g_pids_limit.load(), g_output_limit.load()}; }

}  // namespace zembo_compiler
