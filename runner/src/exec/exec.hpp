// One container run: a throw-away container fed a script and the user's input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "exec/output.hpp"

namespace zembo_compiler {

// The error text of a run that its time limit ended.
inline constexpr std::string_view kTimedOut = "运行超时";

// Runs `script` followed by a newline and `input` through /bin/bash in a fresh container
// of `image` (named by a new UUID, removed when it ends) with networking off, the memory
// limit `memory` (and no swap), one CPU's worth of time on `cpuset`, no capabilities, a
// read-only root and the pids, open-files and writable-folder limits and the runtime of
// the settings. The shell reads nothing after the script's last line, so input the program
// leaves unread is never run; it then reports how the command ended (see trailer.hpp).
// A detached timer removes the container after `timeout` seconds; the run then answers
// "运行超时" and drops what was printed. Output past the settings' limit is cut, the
// container removed at once and the cut marked in the text.
//
// Blocks until the shell's report has come on both streams, or else until the container
// has ended. In the first case the container's end comes after the return, on a thread of
// its own; wait_for_container_ends() (container_end.hpp) waits for it.
//
// What the engine or the program reports arrives in the Completed. Errors, by kind: the
// system's description "... (os error N)" when `docker` cannot be started (also printed as
// an "error:" line on stdout), "Failed to open stdin", "Failed to read stdout: ...", and
// "Failed to start the ... thread: ..." when a thread cannot be had.
//
// `output_limit`, when not 0, takes the place of the settings' limit on each stream.
RunResult exec(std::string_view image, std::string_view script, std::string_view input,
               std::int32_t timeout, std::string_view memory, std::string_view cpuset,
               std::size_t output_limit = 0);

}  // namespace zembo_compiler
