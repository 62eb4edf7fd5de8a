#include "exec/settings.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "exec/box_agent.hpp"
#include "exec/env_number.hpp"

namespace zembo_compiler {

namespace {

// Runs read the settings while start-up or a test may install new ones.
std::mutex g_mutex;
ExecSettings g_settings;

// The runtime's name, or nullopt when unset or empty (the engine's default runtime).
std::optional<std::string> runtime_from_env(const char* name) {
    const char* raw = std::getenv(name);
    if (raw == nullptr || *raw == '\0') {
        return std::nullopt;
    }
    const std::string_view text(raw);
    // The names the engine's configuration gives its runtimes; anything else is a slip.
    if (text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                               "0123456789._-") != std::string_view::npos) {
        throw std::runtime_error(
            fmt::format("{}: expected the name of a container runtime, got `{}`", name, text));
    }
    return std::string(text);
}

}  // namespace

ExecSettings exec_settings_from_env() {
    // The largest values a run can use. Past them the kernel caps the limit anyway
    // (pid_max, nr_open), or the service or the machine cannot hold what it promises.
    constexpr std::uint32_t most_pids = 4194304;         // the kernel's highest pid_max
    constexpr std::size_t most_output = 1073741824;      // 1 GiB per stream, held in memory
    constexpr std::uint64_t most_tmpfs = 1099511627776;  // 1 TiB per folder
    constexpr std::uint32_t most_files = 1048576;        // the kernel's default nr_open
    // A reset costs milliseconds and a new container a second of the machine: past a
    // million runs a box has long paid for itself, and a larger count is a slip.
    constexpr std::uint32_t most_runs = 1000000;
    // The agent's own end of a box; the warm pool gives a box to no run past half of it.
    constexpr std::uint32_t most_life = 86400;
    ExecSettings settings;
    if (auto pids =
            whole_number_from_env<std::uint32_t>("RUN_PIDS_LIMIT", "processes", 1, most_pids)) {
        settings.pids_limit = *pids;
    }
    if (auto bytes =
            whole_number_from_env<std::size_t>("RUN_OUTPUT_LIMIT", "bytes", 1, most_output)) {
        settings.output_limit = *bytes;
    }
    if (auto bytes =
            whole_number_from_env<std::size_t>("RUN_ANSWER_LIMIT", "bytes", 1, most_output)) {
        settings.answer_limit = *bytes;
    }
    if (auto bytes =
            whole_number_from_env<std::uint64_t>("RUN_TMPFS_SIZE", "bytes", 1, most_tmpfs)) {
        settings.tmpfs_size = *bytes;
    }
    if (auto files =
            whole_number_from_env<std::uint32_t>("RUN_OPEN_FILES", "files", 1, most_files)) {
        settings.open_files = *files;
    }
    if (auto runs = whole_number_from_env<std::uint32_t>("RUN_BOX_RUNS", "runs", 1, most_runs)) {
        settings.box_runs = *runs;
    }
    if (auto life =
            whole_number_from_env<std::uint32_t>("RUN_BOX_LIFE_SECONDS", "seconds", 1, most_life)) {
        settings.box_life_seconds = *life;
    }
    if (auto runtime = runtime_from_env("RUN_RUNTIME")) {
        settings.runtime = std::move(*runtime);
    }
    // Empty, as the example file has it, is unset: the agent is looked for.
    const char* agent = std::getenv("RUN_BOX_AGENT");
    settings.box_agent = find_box_agent(agent != nullptr && *agent != '\0' ? agent : nullptr);
    return settings;
}

void set_exec_settings(const ExecSettings& settings) {
    std::lock_guard lock(g_mutex);
    g_settings = settings;
}

ExecSettings exec_settings() {
    std::lock_guard lock(g_mutex);
    return g_settings;
}

}  // namespace zembo_compiler
