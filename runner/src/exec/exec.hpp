// One container run: a throw-away container fed a script and the user's input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "exec/output.hpp"

namespace zembo_compiler {

// The error text of a run that its time limit ended.
inline constexpr std::string_view kTimedOut = "运行超时";

// Runs `script` under /bin/bash as the one step of a job in a fresh box of `image` (see
// box_job.hpp and container_command.hpp: networking off, the memory limit `memory` and no
// swap, one CPU's worth of time on `cpuset`, a read-only root, the settings' limits and
// runtime), the program's standard input exactly `input`: what it leaves unread is never
// run. At `timeout` seconds from the step's start the agent ends it; the run then answers
// "运行超时" and drops what was printed. Output past the settings' limit is cut, the step
// ended at once and the cut marked in the text.
//
// Blocks until the agent has reported the step, or else until the container has ended;
// in the first case the container's end comes after the return, on a thread of its own
// (wait_for_container_ends(), container_end.hpp, waits for it). What the engine or the
// program reports arrives in the Completed; errors are run_box_job's.
//
// `output_limit`, when not 0, takes the place of the settings' limit on each stream.
RunResult exec(std::string_view image, std::string_view script, std::string_view input,
               std::int32_t timeout, std::string_view memory, std::string_view cpuset,
               std::size_t output_limit = 0);

}  // namespace zembo_compiler
