// The agent's side of the frames: read from its standard input, queued for its standard
// output. Both descriptors are non-blocking; the agent's poll loop moves the bytes.
#pragma once

#include <string>
#include <string_view>

#include "box/frame.hpp"
#include "box/payload.hpp"

namespace zembo_box {

class Channel {
public:
    Channel(int in_fd, int out_fd) noexcept : in_fd_(in_fd), out_fd_(out_fd) {}

    int in_fd() const noexcept { return in_fd_; }
    int out_fd() const noexcept { return out_fd_; }
    bool in_open() const noexcept { return in_open_; }
    FrameReader& reader() noexcept { return reader_; }

    // Reads what standard input has into the reader. False once it has ended (or failed).
    bool read_in();
    // Writes what the queue holds and the descriptor takes now. False when the reader of
    // standard output has gone: nothing sent can arrive any more.
    bool write_out();
    // Writes the whole queue, waiting on the descriptor; at most `wait_ms` in all.
    void flush(int wait_ms);

    void send(FrameKind kind, std::string_view payload) { append_frame(queue_, kind, payload); }
    template <typename T>
    void send_value(FrameKind kind, const T& value) {
        send(kind, encode(value));
    }
    void send_error(ErrorCode code, std::string_view message, std::string_view subject = {});

    std::size_t queued() const noexcept { return queue_.size() - sent_; }

private:
    int in_fd_;
    int out_fd_;
    bool in_open_ = true;
    FrameReader reader_{Direction::into_box};
    std::string queue_;
    std::size_t sent_ = 0;
};

}  // namespace zembo_box
