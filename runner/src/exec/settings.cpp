#include "exec/settings.hpp"

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace zembo_compiler {

namespace {

// Runs read the settings while start-up or a test may install new ones.
std::atomic<std::uint32_t> g_pids_limit{ExecSettings{}.pids_limit};
std::atomic<std::size_t> g_output_limit{ExecSettings{}.output_limit};

// The variable's value as a whole number in [1, max]; nullopt when unset; throws otherwise.
template <typename T>
std::optional<T> positive_from_env(const char* name, std::string_view what) {
    const char* raw = std::getenv(name);
    if (raw == nullptr) {
        return std::nullopt;
    }
    const std::string_view text(raw);
    T value = 0;
    const bool digits_only =
        !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (!digits_only || ec != std::errc() || end != text.data() + text.size() || value == 0) {
        // Values past the type's range are refused with the same words.
        throw std::runtime_error(
            fmt::format("{}: expected a positive whole number of {}, got `{}`", name, what, text));
    }
    return value;
}

}  // namespace

ExecSettings exec_settings_from_env() {
    ExecSettings settings;
    if (auto pids = positive_from_env<std::uint32_t>("RUN_PIDS_LIMIT", "processes")) {
        settings.pids_limit = *pids;
    }
    if (auto bytes = positive_from_env<std::size_t>("RUN_OUTPUT_LIMIT", "bytes")) {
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
