// Helpers for tests that run real containers.
#pragma once

#include <string>
#include <vector>

namespace zembo_compiler::testing {

// The image every engine test runs: a Debian root with bash and coreutils.
inline constexpr const char* kImage = "zembo/bash";

// Fails the calling test (fatally) when `docker info` does not succeed: engine tests must
// not pass, or quietly skip, without an engine.
void require_engine();

// Output of a shell command line run by the test itself (not through the runner).
std::string shell_output(const std::string& command);

// True once `docker ps -a` no longer lists a container named exactly `name`; waits a
// while for a removal that is still in progress.
bool container_gone(const std::string& name);

// Entries of a /proc directory of this process: "fd" or "task".
std::size_t count_proc_entries(const char* which);

// Waits (bounded) until this process has at most `threads` threads; returns the count.
std::size_t wait_for_threads_at_most(std::size_t threads);

// Waits (bounded) until the threads of earlier runs (timers that wait out their limit,
// then start `docker rm` and so read the environment) have ended. Call it before
// changing the environment.
void wait_for_runs_to_end();

// A directory holding a `docker` wrapper that records each argument vector (one file per
// call, one argument per line) and then runs the real client; put first on PATH while the
// object lives.
class RecordingDocker {
public:
    RecordingDocker();
    ~RecordingDocker();
    RecordingDocker(const RecordingDocker&) = delete;
    RecordingDocker& operator=(const RecordingDocker&) = delete;

    // Every recorded call, in no particular order.
    std::vector<std::vector<std::string>> calls() const;

private:
    std::string dir_;
    std::string saved_path_;
};

}  // namespace zembo_compiler::testing
