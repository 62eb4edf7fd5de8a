// Starting one step: `/bin/bash -c SCRIPT` in a session of its own, in the working folder,
// its streams on pipes the agent holds the other ends of, and, when the agent runs as
// root, as the step user with no supplementary groups, no capabilities and no way to gain
// privileges (so it can neither signal, trace nor read the agent).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <variant>

#include "exec/fd.hpp"
#include "options.hpp"

namespace zembo_box {

using zembo_compiler::Fd;

struct StepProcess {
    pid_t pid = -1;
    Fd in;   // the step's standard input, non-blocking
    Fd out;  // its standard output and error, non-blocking
    Fd err;
};

// `user`, when set, is whom the step runs as; `environment` its environment (null-ended);
// `no_queues`: message queues are closed to it (queue_filter.hpp). Returns the started step,
// or errno when it could not start (a pipe, the fork, or, reported by the child, a change of
// user, the filter or the exec).
std::variant<StepProcess, int> spawn_step(const std::string& script, const std::string& workdir,
                                          const std::optional<Identity>& user,
                                          char* const* environment, bool no_queues = false);

}  // namespace zembo_box
