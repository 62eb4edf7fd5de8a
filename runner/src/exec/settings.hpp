// Limits of container runs that the operator sets through the environment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zembo_compiler {

struct ExecSettings {
    // Most processes a container may hold at once (--pids-limit): a fork bomb stops there.
    std::uint32_t pids_limit = 256;
    // Most bytes kept of each output stream; past it the run is cut short.
    std::size_t output_limit = 1048576;
    // Most bytes each writable folder of a run (/box, /tmp, /dev/shm) may hold. They live
    // in memory, so what a run writes there counts against its memory limit.
    std::uint64_t tmpfs_size = 67108864;
    // Most files a process of a run may hold open (soft and hard --ulimit nofile).
    std::uint32_t open_files = 1024;
    // The engine's container runtime for every run (--runtime); empty: the engine's default.
    std::string runtime{};
    // The service instance every container is labelled with (its listening address); empty:
    // no label. Set by the service, not read from the environment.
    std::string instance{};
    // Most bytes kept of all output streams of one answer with many steps together (a
    // build and a run per input); each stream also stays within `output_limit`.
    std::size_t answer_limit = 8388608;
    // The box agent's path on the host; empty: default_box_agent() (box_agent.hpp).
    std::string box_agent{};
    // Runs one container serves, one after another, each after a reset its agent proves;
    // 1: every run has a container of its own.
    std::uint32_t box_runs = 1;
    // A container's whole life from its start: its agent ends it then, whatever happens to
    // the service.
    std::uint32_t box_life_seconds = 86400;
};

// Reads RUN_PIDS_LIMIT (1 to 4194304), RUN_OUTPUT_LIMIT and RUN_ANSWER_LIMIT (1 to 2^30),
// RUN_TMPFS_SIZE (1 to 2^40), RUN_OPEN_FILES (1 to 1048576), RUN_BOX_RUNS (1 to 1000000),
// RUN_BOX_LIFE_SECONDS (1 to 86400, a day) and RUN_RUNTIME (a runtime name: letters, digits,
// '.', '_', '-'); unset, or an empty RUN_RUNTIME, means the default. Throws
// std::runtime_error naming the variable and the bad value. Finds the box agent (RUN_BOX_AGENT;
// unset or empty: where find_box_agent looks), and throws when there is none.
ExecSettings exec_settings_from_env();

// Installs the settings used by every later run. Meant for start-up (and tests).
void set_exec_settings(const ExecSettings& settings);

// The settings in force.
ExecSettings exec_settings();

}  // namespace zembo_compiler
