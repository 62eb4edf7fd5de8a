#include "channel.hpp"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>

namespace zembo_box {

bool Channel::read_in() {
    std::array<char, 65536> buffer;
    while (in_open_) {
        const ssize_t got = ::read(in_fd_, buffer.data(), buffer.size());
        if (got > 0) {
            reader_.feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
            // One read per call: a fast writer must not starve the steps' streams.
            return true;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) return true;
        in_open_ = false;
    }
    return false;
}

bool Channel::write_out() {
    while (sent_ < queue_.size()) {
        const ssize_t wrote = ::write(out_fd_, queue_.data() + sent_, queue_.size() - sent_);
        if (wrote > 0) {
            sent_ += static_cast<std::size_t>(wrote);
            continue;
        }
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0 && errno == EAGAIN) break;
        queue_.clear();
        sent_ = 0;
        return false;
    }
    if (sent_ == queue_.size() || sent_ >= (1u << 20)) {
        queue_.erase(0, sent_);
        sent_ = 0;
    }
    return true;
}

void Channel::flush(int wait_ms) {
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + std::chrono::milliseconds(wait_ms);
    while (queued() > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return;
        pollfd polled{out_fd_, POLLOUT, 0};
        if (::poll(&polled, 1, static_cast<int>(left)) < 0 && errno != EINTR) return;
        if (!write_out()) return;
    }
}

void Channel::send_error(ErrorCode code, std::string_view message, std::string_view subject) {
    send_value(FrameKind::error, ErrorReport{code, std::string(message), std::string(subject)});
}

}  // namespace zembo_box
