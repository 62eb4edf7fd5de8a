/*
 * Polls two descriptors in one loop and passes each chunk read to a lambda that appends it to its
 * stream up to the limit, until both have reached end of file. The sources point into the one
 * result being filled, and the overflow flag is shared by both streams. Any error but an
 * interrupted or not-ready call returns errno and drops what was gathered.
 */
#include "exec/collect.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>

#include "exec/output.hpp"

namespace zembo_compiler {

namespace {

struct Source {
    int fd;
    CollectedStream* stream;
    bool open = true;
};

}  // namespace

std::variant<Collected, int> collect(int out_fd, int err_fd, std::size_t limit,
                                     const std::function<void()>& on_overflow) {
    Collected collected;
    std::array<Source, 2> sources{{{out_fd, &collected.out}, {err_fd, &collected.err}}};
    std::array<char, 65536> buffer;
    bool overflowed = false;
    const auto take = [&](Source& source, std::string_view got) {
        CollectedStream& stream = *source.stream;
        if (stream.truncated) return;
        // With a limit of 10 and 8 bytes held, room is 2: a chunk of 5 adds 2 and marks the stream
        // truncated. A chunk that exactly fills the room does not.
        const std::size_t room = limit - std::min(limit, stream.bytes.size());
        stream.bytes.append(got.substr(0, room));
        if (got.size() <= room) return;
        stream.truncated = true;
        if (!overflowed) {
            overflowed = true;
            on_overflow();
        }
    };

    while (sources[0].open || sources[1].open) {
        std::array<pollfd, 2> polled{};
        std::array<Source*, 2> polled_sources{};
        nfds_t count = 0;
        // An ended descriptor is left out, since poll would report its hang-up at once every time
        // and the loop would spin.
        for (Source& source : sources) {
            if (source.open) {
                polled[count] = pollfd{source.fd, POLLIN, 0};
                polled_sources[count] = &source;
                ++count;
            }
        }
        if (::poll(polled.data(), count, -1) < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (polled[i].revents & POLLNVAL) return EBADF;
            // A hang-up can come without POLLIN, and only the read that returns 0 closes the
            // source.
            if ((polled[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            Source& source = *polled_sources[i];
            const ssize_t got = ::read(source.fd, buffer.data(), buffer.size());
            if (got < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return errno;
            }
            if (got == 0) {
                source.open = false;
                continue;
            }
            take(source, std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        }
    }
    for (CollectedStream* stream : {&collected.out, &collected.err}) {
        stream->bytes = kept_bytes(std::move(stream->bytes), stream->truncated);
    }
    return collected;
}

int discard(int out_fd, int err_fd) {
    // Nothing kept: the same loop, drained to the end.
    auto collected = collect(out_fd, err_fd, 0, [] {});
    if (const int* error = std::get_if<int>(&collected)) return *error;
    return 0;
}

}  // namespace zembo_compiler
