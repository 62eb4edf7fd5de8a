// Draining a child's standard output and standard error.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zembo_compiler {

struct CollectedStream {
    std::string bytes;       // at most the limit; when truncated, up to its last whole character
    bool truncated = false;  // more than the limit arrived; the rest was read and dropped
    // The text between the markers of the stream's trailer, once it came whole; `bytes`
    // then ends where the trailer began.
    std::optional<std::string> trailer;
};

struct Collected {
    CollectedStream out;
    CollectedStream err;
};

// Reads both descriptors at the same time, so a child never blocks on a full pipe
// whichever stream it writes, until each has ended or brought its trailer (`marker`, the
// text between, `marker` and a newline; an empty marker looks for none). A trailer is not
// output: it neither counts against the limit nor shows in `bytes`, and what comes after it
// is not read here. Keeps at most `limit` bytes per stream (a stream cut there loses the
// character that straddles the limit, not just its tail) and calls `on_overflow` once, the
// first time a stream passes it, then goes on reading (and dropping) so the child is not
// left blocked; a cut stream brings no trailer. `err_start` is standard error's beginning,
// read before. Returns errno when polling or reading fails.
std::variant<Collected, int> collect(int out_fd, int err_fd, std::size_t limit,
                                     std::string_view marker,
                                     const std::function<void()>& on_overflow,
                                     std::string_view err_start = {});

// Reads both descriptors to their ends and drops what comes. Returns errno when polling or
// reading fails.
int discard(int out_fd, int err_fd);

}  // namespace zembo_compiler
