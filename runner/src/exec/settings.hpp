// Limits of container runs that the operator sets through the environment.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zembo_compiler {

struct ExecSettings {
    // Most processes a container may hold at once (--pids-limit): a fork bomb stops there.
    std::uint32_t pids_limit = 256;
    // Most bytes kept of each output stream; past it the run is cut short.
    std::size_t output_limit = 1048576;
};

// Reads RUN_PIDS_LIMIT and RUN_OUTPUT_LIMIT (positive whole numbers; unset means the
// default). Throws std::runtime_error naming the variable and the bad value.
ExecSettings exec_settings_from_env();

// Installs the settings used by every later run. Meant for start-up (and tests).
void set_exec_settings(const ExecSettings& settings);

// The settings in force.
ExecSettings exec_settings();

}  // namespace zembo_compiler
