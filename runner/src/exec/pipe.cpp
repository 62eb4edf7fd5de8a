#include "exec/pipe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zembo_compiler {

std::variant<Pipe, int> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return errno;
    }
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

}  // namespace zembo_compiler
