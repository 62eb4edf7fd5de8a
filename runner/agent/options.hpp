// The agent's command line: the box's limit, where the job's files go, which folders must
// be empty for a job, and whom the steps run as.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zembo_box {

struct Identity {
    uid_t uid;
    gid_t gid;
};

struct Options {
    // The box's whole life from the agent's start: past it the agent ends everything and
    // exits, whatever the service does.
    std::chrono::milliseconds box_limit{0};
    // The steps' working folder, where the job's files are written.
    std::string workdir = "/box";
    // The folders a run can write: a job starts only when all are empty.
    std::vector<std::string> writable = {"/box", "/tmp", "/dev/shm"};
    // Places a run can write beyond the writable folders, emptied at a reset and checked
    // as they are (those that are not folders in the box, as /dev/mqueue under gVisor, are
    // left out). Used only by a box that serves more than one job.
    std::vector<std::string> cleared = {"/dev/mqueue"};
    // Where the box's POSIX message queues are listed. A box that serves more than one job
    // and has no such folder closes the queues to its steps (queue_filter.hpp).
    std::string queues = "/dev/mqueue";
    // How many jobs the box serves, one after another, each after a `reset` that the
    // agent proves (docs/box-agent.md). 1: it exits after its job.
    std::uint32_t runs = 1;
    // Whom the steps run as when the agent runs as root (the images' user `runner`);
    // otherwise they run as the agent's own user.
    Identity step_user{1000, 1000};
    // Where the step user's HOME and name are looked up.
    std::string passwd = "/etc/passwd";
};

// Usage: zembo_box_agent --limit-ms N [--workdir DIR] [--writable DIR]... [--clear DIR]...
//                        [--runs N] [--queues DIR] [--user UID:GID] [--passwd FILE]
// `--writable` or `--clear` given once or more replaces its default list. Gives the options or the
// text that says what is wrong.
std::variant<Options, std::string> parse_options(int argc, char** argv);

}  // namespace zembo_box
