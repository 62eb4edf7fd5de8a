// Draining a child's standard output and standard error.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <variant>

namespace zembo_compiler {

struct CollectedStream {
    std::string bytes;       // at most the limit; when truncated, up to its last whole character
    bool truncated = false;  // more than the limit arrived; the rest was read and dropped
};

struct Collected {
    CollectedStream out;
    CollectedStream err;
};

// Reads both descriptors at the same time, so a child never blocks on a full pipe
// whichever stream it writes, until each has ended. Keeps at most `limit` bytes per stream
// (a stream cut there loses the character that straddles the limit, not just its tail) and
// calls `on_overflow` once, the first time a stream passes it, then goes on reading (and
// dropping) so the child is not left blocked. Returns errno when polling or reading fails.
std::variant<Collected, int> collect(int out_fd, int err_fd, std::size_t limit,
                                     const std::function<void()>& on_overflow);

// Reads both descriptors to their ends and drops what comes. Returns errno when polling or
// reading fails.
int discard(int out_fd, int err_fd);

}  // namespace zembo_compiler
