/*
 * Reads with plain POSIX calls, chunk by chunk until end of file, and hands a failed open or read
 * back as a value.
 */
#include "text/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace text {

std::variant<std::string, std::error_code> read_file(const std::string& path) {
    const auto failure = [](int error) {
        return std::variant<std::string, std::error_code>(
            std::error_code(error, std::generic_category()));
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failure(errno);
    std::string bytes;
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        // A signal arrived before any byte was read, so the same read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first because close may overwrite errno.
            const int error = errno;
            ::close(fd);
            return failure(error);
        }
        if (n == 0) break;
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

}  // namespace text
