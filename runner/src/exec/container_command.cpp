#include "exec/container_command.hpp"

#include <fmt/format.h>

namespace zembo_compiler {

std::vector<std::string> docker_run_command(const ContainerShape& shape, std::string_view name) {
    return {
        "docker",
        "run",
        "--name=" + std::string(name),
        "--rm",
        "--network=none",
        "--memory=" + shape.memory,
        "--cpus=1",
        "--memory-swap=-1",
        "--cpuset-cpus=" + shape.cpuset,
        fmt::format("--pids-limit={}", shape.pids_limit),
        "--cap-drop=ALL",
        "--security-opt=no-new-privileges",
        "-i",
        shape.image,
        "/bin/bash",
    };
}

}  // namespace zembo_compiler
