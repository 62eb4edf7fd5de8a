// A stand-in `docker` program that records how the code under test calls the
// real client.
#pragma once

#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace zembo_test {

// A directory holding a `docker` wrapper that appends each call's arguments
// to a record (one line per call, written at once, so that concurrent calls
// don't mix) and then runs the real client found on PATH now. Put the
// directory first on the PATH of the process under test (path_env()).
class DockerRecorder {
public:
    // Throws when no docker client is on PATH.
    DockerRecorder();

    // The wrapper's directory followed by the current PATH.
    std::string path_env() const;

    // Every recorded call's arguments, in the order the calls began writing.
    std::vector<std::vector<std::string>> calls() const;
    // The containers started with `run --name=NAME …`, in order of start.
    std::vector<std::string> started() const;
    // The arguments given to `rm -f`, joined by blanks: the removed containers.
    std::vector<std::string> removed() const;

private:
    TempDir dir_;
};

}  // namespace zembo_test
