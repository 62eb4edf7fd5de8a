#include "exec/container_command.hpp"

#include <fmt/format.h>

#include "exec/live_containers.hpp"

namespace zembo_compiler {

namespace {

// The user the images run the submitted code as (USER runner), whose home is /box.
constexpr int kSandboxUid = 1000;

// A memory-backed folder at `path` of at most `size` bytes that the sandbox user owns.
// Compiled programs run from /box and from /tmp, so neither is noexec.
std::string tmpfs_mount(std::string_view path, std::uint64_t size, std::string_view mode) {
    return fmt::format("--tmpfs={}:rw,exec,nosuid,nodev,size={},uid={},gid={},mode={}", path, size,
                       kSandboxUid, kSandboxUid, mode);
}

}  // namespace

ContainerShape container_shape(std::string_view image, std::string_view memory,
                               std::string_view cpuset, const ExecSettings& settings) {
    return ContainerShape{.image = std::string(image),
                          .memory = std::string(memory),
                          .cpuset = std::string(cpuset),
                          .pids_limit = settings.pids_limit,
                          .tmpfs_size = settings.tmpfs_size,
                          .open_files = settings.open_files,
                          .runtime = settings.runtime,
                          .instance = settings.instance};
}

std::vector<std::string> docker_run_command(const ContainerShape& shape, std::string_view name) {
    std::vector<std::string> argv{
        "docker",
        "run",
        "--name=" + std::string(name),
        "--rm",
        "--network=none",
        // The engine otherwise copies the host's resolver configuration into the box.
        "--dns=0.0.0.0",
        "--memory=" + shape.memory,
        "--cpus=1",
        // Swap limit equal to the memory limit: no swap at all, whatever the host has.
        "--memory-swap=" + shape.memory,
        "--cpuset-cpus=" + shape.cpuset,
        fmt::format("--pids-limit={}", shape.pids_limit),
        "--cap-drop=ALL",
        "--security-opt=no-new-privileges",
        // Nothing a run writes reaches the engine's disk.
        "--read-only",
        tmpfs_mount("/box", shape.tmpfs_size, "0755"),
        tmpfs_mount("/tmp", shape.tmpfs_size, "1777"),
        fmt::format("--shm-size={}", shape.tmpfs_size),
        fmt::format("--ulimit=nofile={0}:{0}", shape.open_files),
    };
    if (!shape.runtime.empty()) {
        argv.push_back("--runtime=" + shape.runtime);
    }
    // What the instance leaves behind (killed, or the machine's power cut) is found by it.
    if (!shape.instance.empty()) {
        argv.push_back("--label=" + instance_label(shape.instance));
    }
    argv.insert(argv.end(), {"-i", shape.image, "/bin/bash"});
    return argv;
}

}  // namespace zembo_compiler
