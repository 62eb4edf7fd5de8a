// The `docker run` command line of a run: assembled here and nowhere else, so that a
// container started for a run and one started ahead of need are alike.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "exec/settings.hpp"

namespace zembo_compiler {

// Everything on the `docker run` line but the container's name. Two runs of the same
// shape get containers that differ only in their names.
struct ContainerShape {
    std::string image;
    std::string memory;
    std::string cpuset;
    std::uint32_t pids_limit = 0;
    std::uint64_t tmpfs_size = 0;  // bytes of each writable folder: /box, /tmp, /dev/shm
    std::uint32_t open_files = 0;  // the nofile limit, soft and hard
    std::string runtime{};         // empty: the engine's default runtime
    std::string instance{};        // the service instance whose label it carries; empty: none

    bool operator==(const ContainerShape&) const = default;
};

// The shape of a run of `image` with the template's `memory` and `cpuset` under `settings`.
ContainerShape container_shape(std::string_view image, std::string_view memory,
                               std::string_view cpuset, const ExecSettings& settings);

// The argument vector, "docker" first, that starts a container of `shape` named `name`
// running /bin/bash on its standard input, with its output on two separate streams.
// The image's root file system is read-only; the program writes only into memory-backed
// folders of the shape's size, /box (the working directory and home) and /tmp owned by the
// images' user (uid 1000) and executable, and /dev/shm. No swap beyond the memory limit.
// Values go to the engine each as one argument: nothing is split or expanded. Under gVisor
// the engine's process limit is raised for the sandbox's own host tasks, and the shape's
// limit goes on the box's user instead (`--ulimit=nproc`).
std::vector<std::string> docker_run_command(const ContainerShape& shape, std::string_view name);

}  // namespace zembo_compiler
