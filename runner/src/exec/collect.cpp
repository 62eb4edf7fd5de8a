#include "exec/collect.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "text/utf8.hpp"

namespace zembo_compiler {

namespace {

// The text between a trailer's markers is a few numbers; anything longer after a marker
// is not a trailer of ours.
constexpr std::size_t kTrailerMost = 256;

struct Source {
    int fd;
    CollectedStream* stream;
    bool open = true;
    bool cut = false;
    std::optional<std::size_t> trailer_start;

    bool finished() const { return !open || stream->trailer.has_value(); }
};

// Looks for the trailer in what has come so far; true when it came whole. `old` is how
// much of the bytes was looked at before.
bool take_trailer(Source& source, std::size_t old, std::string_view marker, std::size_t limit) {
    std::string& bytes = source.stream->bytes;
    if (!source.trailer_start) {
        const std::size_t from = old >= marker.size() ? old - marker.size() + 1 : 0;
        const std::size_t found = bytes.find(marker, from);
        if (found == std::string::npos) return false;
        source.trailer_start = found;
    }
    const std::size_t start = *source.trailer_start;
    if (start > limit) return false;
    const std::size_t between = start + marker.size();
    const std::size_t end = bytes.find(marker, between);
    if (end == std::string::npos || end + marker.size() >= bytes.size()) return false;
    if (bytes[end + marker.size()] != '\n') return false;
    source.stream->trailer = bytes.substr(between, end - between);
    bytes.resize(start);
    return true;
}

// Whether bytes past the limit may still belong to a trailer that begins within it: one
// found there and not yet whole, or an end that a marker could begin with.
bool may_be_trailer(const Source& source, std::string_view marker, std::size_t limit) {
    if (marker.empty()) return false;
    const std::string_view bytes = source.stream->bytes;
    if (source.trailer_start) {
        return *source.trailer_start <= limit &&
               bytes.size() - *source.trailer_start <= kTrailerMost;
    }
    const std::size_t first = bytes.size() >= marker.size() ? bytes.size() - marker.size() + 1 : 0;
    for (std::size_t start = first; start <= limit && start < bytes.size(); ++start) {
        if (marker.starts_with(bytes.substr(start))) return true;
    }
    return false;
}

void cut(Source& source, std::size_t limit, bool& overflowed,
         const std::function<void()>& on_overflow) {
    source.stream->bytes.resize(limit);
    source.stream->truncated = true;
    source.cut = true;
    if (!overflowed) {
        overflowed = true;
        on_overflow();
    }
}

}  // namespace

std::variant<Collected, int> collect(int out_fd, int err_fd, std::size_t limit,
                                     std::string_view marker,
                                     const std::function<void()>& on_overflow,
                                     std::string_view err_start) {
    Collected collected;
    std::array<Source, 2> sources{{{out_fd, &collected.out, true, false, std::nullopt},
                                   {err_fd, &collected.err, true, false, std::nullopt}}};
    std::array<char, 65536> buffer;
    bool overflowed = false;
    const auto take = [&](Source& source, std::string_view got) {
        if (source.cut || source.stream->trailer) return;
        std::string& bytes = source.stream->bytes;
        const std::size_t old = bytes.size();
        bytes.append(got);
        if (!marker.empty() && take_trailer(source, old, marker, limit)) return;
        if (bytes.size() > limit && !may_be_trailer(source, marker, limit)) {
            cut(source, limit, overflowed, on_overflow);
        }
    };
    if (!err_start.empty()) take(sources[1], err_start);

    while (!sources[0].finished() || !sources[1].finished()) {
        // A stream that brought its trailer is still read (and dropped): the `docker` client
        // relays both streams in turn, so a full pipe on one would hold up the other.
        std::array<pollfd, 2> polled{};
        std::array<Source*, 2> polled_sources{};
        nfds_t count = 0;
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
            if ((polled[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            Source& source = *polled_sources[i];
            const ssize_t got = ::read(source.fd, buffer.data(), buffer.size());
            if (got < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return errno;
            }
            if (got == 0) {
                source.open = false;
                // Bytes held back in case a trailer followed: none did.
                if (!source.cut && !source.stream->trailer && source.stream->bytes.size() > limit) {
                    cut(source, limit, overflowed, on_overflow);
                }
                continue;
            }
            take(source, std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        }
    }
    // The limit may fall inside a character: its first bytes would decode as a U+FFFD
    // that the program never wrote.
    for (CollectedStream* stream : {&collected.out, &collected.err}) {
        if (stream->truncated) stream->bytes.resize(text::utf8_whole_length(stream->bytes));
    }
    return collected;
}

int discard(int out_fd, int err_fd) {
    // Nothing kept, no trailer looked for: the same loop, drained to the end.
    auto collected = collect(out_fd, err_fd, 0, "", [] {});
    if (const int* error = std::get_if<int>(&collected)) return *error;
    return 0;
}

}  // namespace zembo_compiler
