// Pipes for the standard streams of child processes.
#pragma once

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

}  // namespace zembo_compiler
