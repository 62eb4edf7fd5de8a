/*
 * Makes close-on-exec pipes and writes whole buffers to a descriptor, with failures returned as
 * errno values.
 */
#include "exec/pipe.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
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

int write_all(int fd, std::string_view bytes) {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    // The mask is not restored, so SIGPIPE stays blocked on this thread afterwards.
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A write may accept only part of the bytes; the next pass continues after them.
        written += static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace zembo_compiler
