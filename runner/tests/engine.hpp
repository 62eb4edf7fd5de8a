// Helpers for tests that run real containers.
#pragma once

#include <string>

#include "support/docker_recorder.hpp"

namespace zembo_compiler::testing {

// The image every engine test runs: a Debian root with bash and coreutils.
inline constexpr const char* kImage = "zembo/bash";

// Fails the calling test (fatally) when `docker info` does not succeed: engine tests must
// not pass, or quietly skip, without an engine.
void require_engine();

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

// PATH is `value` while the object lives. The threads of earlier runs end first, both
// when it is set and when it is restored (wait_for_runs_to_end).
class ScopedPath {
public:
    explicit ScopedPath(const std::string& value);
    ~ScopedPath();
    ScopedPath(const ScopedPath&) = delete;
    ScopedPath& operator=(const ScopedPath&) = delete;

private:
    std::string saved_;
};

// A recorder of the runner's `docker` calls, first on this process's PATH while it lives.
class RecordingDocker : public zembo_test::DockerRecorder {
public:
    RecordingDocker() : on_path_(path_env()) {}

private:
    ScopedPath on_path_;
};

}  // namespace zembo_compiler::testing
