// The `docker run` command line of a run: assembled here and nowhere else, so that a
// container started for a run and one started ahead of need are alike.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "exec/settings.hpp"

namespace zembo_compiler {

// Where the agent is mounted in every box.
inline constexpr const char* kAgentInBox = "/zembo_box_agent";
// The longest a box lives from its agent's start, whatever happens to the service: the
// agent ends it then (a run's own limit is each step's, counted by the agent from the
// step's start). The warm pool retires a waiting box well before. RUN_BOX_LIFE_SECONDS
// sets it; this is its default.
inline constexpr std::int64_t kBoxLifeMs = 24LL * 3600 * 1000;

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
    std::string agent{};           // the box agent's path on the host
    std::uint32_t runs = 1;        // runs the box serves, each after a reset
    std::int64_t life_ms = kBoxLifeMs;  // the box's whole life, ended by its agent

    bool operator==(const ContainerShape&) const = default;
};

// The shape of a run of `image` with the template's `memory` and `cpuset` under `settings`.
ContainerShape container_shape(std::string_view image, std::string_view memory,
                               std::string_view cpuset, const ExecSettings& settings);

// The argument vector, "docker" first, that starts a container of `shape` named `name`
// running the box agent as its process 1, which speaks frames on the container's standard
// input and output (its own complaints, and the engine's, come on standard error).
// The image's root file system is read-only; the program writes only into memory-backed
// folders of the shape's size, /box (the working directory and home) and /tmp owned by the
// images' user (uid 1000) and executable, and /dev/shm. No swap beyond the memory limit.
// Values go to the engine each as one argument: nothing is split or expanded. Under gVisor
// the engine's process limit is raised for the sandbox's own host tasks, and the shape's
// limit goes on the box's user instead (`--ulimit=nproc`).
std::vector<std::string> docker_run_command(const ContainerShape& shape, std::string_view name);

}  // namespace zembo_compiler
