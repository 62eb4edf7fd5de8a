// The environment a step starts with.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "options.hpp"

namespace zembo_box {

// The agent's own environment `from`, with HOME, USER and LOGNAME those of `user`'s line in
// the passwd file at `passwd` when there is one: the engine starts a root agent with root's
// HOME, which the steps' user can neither write nor should see as its own. Read by hand (a
// static program has no name service).
std::vector<std::string> step_environment(char* const* from, const std::optional<Identity>& user,
                                          const std::string& passwd);

}  // namespace zembo_box
