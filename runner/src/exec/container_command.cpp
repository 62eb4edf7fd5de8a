#include "exec/container_command.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "exec/box_agent.hpp"
#include "exec/live_containers.hpp"
#include "text/memory_size.hpp"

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

// gVisor (runsc, or a runtime registered under a runsc-… name) runs the box's processes in
// its own kernel, on host threads of its own.
bool under_gvisor(std::string_view runtime) {
    return runtime == "runsc" || runtime.starts_with("runsc-");
}

// Under gVisor the engine's pids limit counts the sandbox's host tasks, not the box's
// processes: the Sentry's threads, the gofer's, and on the ptrace platform a stub process
// per address space with a thread for each Sentry thread that has run it. So the box's own
// limit goes on the processes of its user (RLIMIT_NPROC, which gVisor's kernel enforces
// within the sandbox, threads included, as the pids limit does under runc), and the engine's
// limit becomes a ceiling on the host tasks that many processes need.
//
// Measured with Debian's runsc 20221219 (ptrace platform), cgroup v1, one CPU, pids.current
// of the container read from the host:
//   idle box                                          48 to 73 tasks
//   10 / 50 / 100 / 200 / 256 `sleep &`               141 / 437 / 797 / 1567 / 1913 to 1967
//                                                     (7.2 to 7.4 per process)
//   a C program forking until refused                 254 children, 1672 tasks
//   `bomb() { bomb | bomb & }` held at 256 processes  1468 to 4536 (at most 17.4 per process)
// Meanwhile each process costs the box about 0.65 MiB of its memory limit (runc: 0.2), so a
// box of 128 MiB runs out of memory at about 150 processes, before the limit.
// When the engine's limit is reached, the Sentry cannot start a thread and the sandbox dies
// with no output: 24 tasks per process and 256 for the sandbox itself leave room above the
// worst seen. A C loop in which every process forks without pause drives the platform past
// it (8901 to 9601 tasks seen, with 512 MiB or 1 GiB), and is ended with its sandbox, as a
// memory bomb is.
constexpr std::uint64_t kGvisorTasksPerProcess = 24;
constexpr std::uint64_t kGvisorOwnTasks = 256;
// The kernel takes no pids limit above its highest pid_max.
constexpr std::uint64_t kMostPidsLimit = 4194304;

// The mount's options are a CSV record: a source with a comma or a quote is quoted.
std::string agent_mount(std::string_view source) {
    std::string quoted = "\"source=";
    for (const char c : source) {
        if (c == '"') quoted.push_back('"');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    return fmt::format("--mount=type=bind,{},target={},readonly", quoted, kAgentInBox);
}

std::uint64_t engine_pids_limit(const ContainerShape& shape) {
    if (!under_gvisor(shape.runtime)) return shape.pids_limit;
    return std::min(kMostPidsLimit, shape.pids_limit * kGvisorTasksPerProcess + kGvisorOwnTasks);
}

// Under gVisor the engine's memory limit holds the sandbox's own processes too: the Sentry
// (the kernel, with the memory of the box's files and pipes) and the gofer. So the box gets
// its limit on top of what they take, as the pids limit gets the sandbox's own tasks.
//
// Measured with Debian's runsc 20221219 (ptrace platform), cgroup v1, the container's
// memory.max_usage_in_bytes read from the host, limit 256 MiB, runsc against runc:
//   bash and `sleep 1`                                20 MiB against 4
//   python3 -c 'print(1)'                             23 MiB against 4
//   gcc of a hello world, then the program            25 MiB against 7
// Through the service (its script and harness) a sandbox of 16 MiB was not even created
// (runsc ended at its limit); with 24 MiB on top, hello worlds of C, Python and Bash ran in
// boxes of 16 and 24 MiB. 32 MiB on top leaves room above the worst seen.
constexpr std::uint64_t kGvisorOwnMemory = 32ull << 20;

// The engine's memory limit: the box's, plus what gVisor itself takes under gVisor. A limit
// the engine would not read is passed on as it is, for the engine to refuse.
std::string engine_memory(const ContainerShape& shape) {
    if (!under_gvisor(shape.runtime)) return shape.memory;
    const auto bytes = text::memory_bytes(shape.memory);
    if (!bytes || *bytes > (std::uint64_t{1} << 62)) return shape.memory;
    return std::to_string(*bytes + kGvisorOwnMemory);
}

}  // namespace

ContainerShape container_shape(std::string_view image, std::string_view memory,
                               std::string_view cpuset, const ExecSettings& settings) {
    return ContainerShape{
        .image = std::string(image),
        .memory = std::string(memory),
        .cpuset = std::string(cpuset),
        .pids_limit = settings.pids_limit,
        .tmpfs_size = settings.tmpfs_size,
        .open_files = settings.open_files,
        .runtime = settings.runtime,
        .instance = settings.instance,
        .agent = settings.box_agent.empty() ? default_box_agent() : settings.box_agent,
        .runs = settings.box_runs,
        .life_ms = std::int64_t{settings.box_life_seconds} * 1000};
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
        "--memory=" + engine_memory(shape),
        "--cpus=1",
        // Swap limit equal to the memory limit: no swap at all, whatever the host has.
        "--memory-swap=" + engine_memory(shape),
        "--cpuset-cpus=" + shape.cpuset,
        fmt::format("--pids-limit={}", engine_pids_limit(shape)),
        // The agent runs as root with only what it needs: SETUID and SETGID to run every
        // step as the images' runner (uid 1000), which then has no capability at all, and
        // KILL to end that user's processes at a step's end. Being another user, a step
        // cannot signal, trace or read the agent (docs/box-agent.md).
        "--cap-drop=ALL",
        "--cap-add=SETUID",
        "--cap-add=SETGID",
        "--cap-add=KILL",
        "--security-opt=no-new-privileges",
        "--user=0:0",
        // Nothing a run writes reaches the engine's disk.
        "--read-only",
        tmpfs_mount("/box", shape.tmpfs_size, "0755"),
        tmpfs_mount("/tmp", shape.tmpfs_size, "1777"),
        fmt::format("--shm-size={}", shape.tmpfs_size),
        fmt::format("--ulimit=nofile={0}:{0}", shape.open_files),
    };
    // Never under runc: there the host's kernel counts a user's processes host-wide, every
    // box's together.
    if (under_gvisor(shape.runtime)) {
        argv.push_back(fmt::format("--ulimit=nproc={0}:{0}", shape.pids_limit));
    }
    if (!shape.runtime.empty()) {
        argv.push_back("--runtime=" + shape.runtime);
    }
    // What the instance leaves behind (killed, or the machine's power cut) is found by it.
    if (!shape.instance.empty()) {
        argv.push_back("--label=" + instance_label(shape.instance));
    }
    // The agent comes from the host, read-only, and replaces the image's entry point: the
    // image needs only /bin/bash.
    argv.push_back(agent_mount(shape.agent));
    argv.push_back(fmt::format("--entrypoint={}", kAgentInBox));
    argv.insert(argv.end(), {"-i", shape.image, "--limit-ms", std::to_string(shape.life_ms)});
    // A box of one run is as it always was: its agent exits after its job.
    if (shape.runs > 1) argv.insert(argv.end(), {"--runs", std::to_string(shape.runs)});
    return argv;
}

}  // namespace zembo_compiler
