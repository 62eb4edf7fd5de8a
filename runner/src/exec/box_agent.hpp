// Where the service finds the box agent (runner/agent/), the program that every container
// runs as its process 1, mounted read-only from the host.
#pragma once

#include <string>

namespace zembo_compiler {

// Where the package installs the agent.
inline constexpr const char* kInstalledBoxAgent = "/usr/lib/zembo-code/zembo_box_agent";

// The agent's absolute path, looked for in this order, whatever the working directory:
//  1. `override_path` when it is not null (the operator's RUN_BOX_AGENT): only there;
//  2. beside this process's own binary (/proc/self/exe's folder);
//  3. in the build tree this binary was built in (a service or test run from it);
//  4. where the package installs it (kInstalledBoxAgent).
// Throws std::runtime_error naming what was looked for when none is an executable file.
std::string find_box_agent(const char* override_path);

// The agent that runs use when the settings name none: find_box_agent(nullptr), found once;
// empty when there is none (the engine then refuses the mount and says so).
const std::string& default_box_agent();

}  // namespace zembo_compiler
