// Pipes for the standard streams of child processes.
#pragma once

#include <string_view>
#include <variant>

#include "exec/fd.hpp"

namespace zembo_compiler {

struct Pipe {
    Fd read;
    Fd write;
};

// A new pipe, both ends close-on-exec so that no other child inherits them (a leaked write
// end would keep a reader from ever seeing end of file). Returns errno on failure.
std::variant<Pipe, int> make_pipe();

// Writes all of `bytes` to `fd`. SIGPIPE is blocked on the calling thread first, so a
// reader that has gone makes the write fail with EPIPE rather than raise the signal,
// whatever the process does with it (a pending one dies with the thread). Returns 0 or
// errno.
int write_all(int fd, std::string_view bytes);

}  // namespace zembo_compiler
