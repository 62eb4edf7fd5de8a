// The box's writable folders: whether they are as a new box has them, and the job's files.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "box/payload.hpp"
#include "options.hpp"

namespace zembo_box {

// The first folder of `folders` that holds anything (hidden names included) or cannot be
// read, or nothing when all are empty.
std::optional<std::string> first_not_empty(const std::vector<std::string>& folders);

// A file of the job that could not be written.
struct FileFault {
    ErrorCode code;
    std::string message;
    std::string name;
};

// Writes each file in `folder` as the service's rules for a run's files have it: a plain
// name (no '/', not "." or ".."), a file that does not exist yet, mode 0644, the bytes as
// they are. Stops at the first that fails. With `owner`, a child of the agent writes them
// as that user: they are the steps' own, and the agent, root without the capability to
// override file modes, needs no right to the folder (a box's /box is the steps' user's).
// No step runs yet, so nothing can look into that child.
std::optional<FileFault> write_files(const std::string& folder, const std::vector<FileSpec>& files,
                                     const std::optional<Identity>& owner);

}  // namespace zembo_box
