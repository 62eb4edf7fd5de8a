// The writable folders as the files and the build left them, saved once and put back
// before each later step, so that every test starts from the same box.
//
// When the agent is root it cannot read the step user's files (no CAP_DAC_OVERRIDE) nor
// give them back their owner (no CAP_CHOWN): a child that has become the step user walks
// the folders and streams them to the agent over a pipe, and the agent, not dumpable, keeps
// them in its memory, where no step can read or change them. To put them back another such
// child empties the folders and writes the saved state again from its copy of the agent's
// memory. Both run while no process of the step user is left, and are not dumpable either.
//
// What is saved: folders, regular files (bytes and mode), symbolic links and FIFOs, each
// with its modification time; the folders' own modes. Hard links come back as copies of
// their own; sockets are not saved (nothing listens on them once the build has ended).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "box/payload.hpp"
#include "options.hpp"

namespace zembo_box {

struct StateFault {
    ErrorCode code;  // saved_too_large past the cap, internal otherwise
    std::string message;
    std::string subject;  // the path that failed, or the cap
};

// The encoded state of `folders`, at most `cap` bytes, read by a child that is `owner`
// (when set; else the agent's own user). The child is ended when the cap or `deadline`
// passes.
std::variant<std::string, StateFault> save_state(const std::vector<std::string>& folders,
                                                 const std::optional<Identity>& owner,
                                                 std::uint64_t cap,
                                                 std::chrono::steady_clock::time_point deadline);

// The state of folders that hold nothing: putting it back empties them.
std::string empty_state();

// Empties `folders` (whatever a step made of them: folders made unreadable, FIFOs, links)
// and puts `saved` back in them, in a child that is `owner` when set.
std::optional<StateFault> restore_state(const std::vector<std::string>& folders,
                                        const std::optional<Identity>& owner,
                                        const std::string& saved,
                                        std::chrono::steady_clock::time_point deadline);

}  // namespace zembo_box
