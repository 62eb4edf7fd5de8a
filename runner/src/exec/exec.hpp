// One container run: a throw-away container fed a script and the user's input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "box/payload.hpp"
#include "exec/output.hpp"

namespace zembo_compiler {

// One run of a script in a fresh box.
struct ScriptRun {
    std::string image;         // the image the box is made of
    std::string script;        // what /bin/bash runs
    std::string input{};       // the program's standard input, exactly
    std::int32_t timeout = 0;  // seconds, from the step's start
    std::string memory;        // the box's memory limit, as the engine takes it ("64m")
    std::string cpuset{};      // the processors the box may use ("0", "0-3"); empty for any
    // Files the agent writes in the working folder before the script starts, byte for byte.
    std::vector<zembo_box::FileSpec> files{};
};

// Runs `run.script` under /bin/bash as the one step of a job in a fresh box of `run.image`
// (see box_job.hpp and container_command.hpp: networking off, the memory limit `run.memory`
// and no swap, one CPU's worth of time on `run.cpuset`, a read-only root, the settings'
// limits and runtime), the program's standard input exactly `run.input`: what it leaves
// unread is never run. At `run.timeout` seconds from the step's start the agent ends it; the
// run is then a time_limit failure and what was printed is dropped. Output past the
// settings' limit is cut, the step ended at once, and the Completed says which stream.
//
// Blocks until the agent has reported the step, or else until the container has ended;
// in the first case the container's end comes after the return, on a thread of its own
// (wait_for_container_ends(), container_end.hpp, waits for it). What the engine or the
// program reports arrives in the Completed; errors are run_box_job's.
RunResult exec(ScriptRun run);

}  // namespace zembo_compiler
