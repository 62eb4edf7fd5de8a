/*
 * Cuts a stream of bytes into whole frames, and turns a kind and a payload into a frame's bytes.
 * The reading side passes what it got to feed, then calls next until that gives NeedMore or a
 * fault; finish, after the last bytes, tells a clean end from a cut one. These calls share
 * buffer_, whose first start_ bytes belong to frames already given, and fault_, which nothing
 * clears once it is set.
 */
#include "box/frame.hpp"

namespace zembo_box {

// The cast is defined for any byte, as the enum has a fixed underlying type; one that names no
// kind matches no case and falls to the last return.
std::optional<FrameKind> frame_kind(std::uint8_t byte, Direction direction) {
    const auto kind = static_cast<FrameKind>(byte);
    switch (kind) {
        case FrameKind::job:
        case FrameKind::stdin_data:
        case FrameKind::stdin_end:
        case FrameKind::signal:
        case FrameKind::reset:
        case FrameKind::probe:
            if (direction == Direction::into_box) return kind;
            return std::nullopt;
        case FrameKind::ready:
        case FrameKind::stdout_chunk:
        case FrameKind::stderr_chunk:
        case FrameKind::step_end:
        case FrameKind::error:
            if (direction == Direction::out_of_box) return kind;
            return std::nullopt;
    }
    return std::nullopt;
}

std::string_view kind_name(FrameKind kind) {
    switch (kind) {
        case FrameKind::job:
            return "job";
        case FrameKind::stdin_data:
            return "stdin_data";
        case FrameKind::stdin_end:
            return "stdin_end";
        case FrameKind::signal:
            return "signal";
        case FrameKind::reset:
            return "reset";
        case FrameKind::probe:
            return "probe";
        case FrameKind::ready:
            return "ready";
        case FrameKind::stdout_chunk:
            return "stdout_chunk";
        case FrameKind::stderr_chunk:
            return "stderr_chunk";
        case FrameKind::step_end:
            return "step_end";
        case FrameKind::error:
            return "error";
    }
    return "unknown";
}

std::string_view fault_name(ReadFault fault) {
    switch (fault) {
        case ReadFault::unknown_kind:
            return "unknown_kind";
        case ReadFault::oversized:
            return "oversized";
        case ReadFault::truncated:
            return "truncated";
    }
    return "unknown";
}

void FrameReader::feed(std::string_view bytes) {
    if (fault_) return;
    // What frames took is dropped once it is most of the buffer, so that a long stream of
    // small frames neither grows the buffer nor moves it at every frame.
    if (start_ > 0 && start_ >= buffer_.size() / 2) {
        // With 100 bytes held, a start_ of 60 moves the 40 left to the front, while a start_ of 40
        // moves nothing.
        buffer_.erase(0, start_);
        start_ = 0;
    }
    buffer_.append(bytes);
}

ReadResult FrameReader::next() {
    if (fault_) return *fault_;
    const std::string_view held = std::string_view(buffer_).substr(start_);
    if (held.size() < kHeaderSize) return NeedMore{};
    const auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(held[at]); };
    // The bytes pass through uint8_t because a plain char may be signed and would spread its top
    // bit; 2C 01 00 00 gives 300.
    const std::uint32_t length =
        static_cast<std::uint32_t>(byte(0)) | static_cast<std::uint32_t>(byte(1)) << 8 |
        static_cast<std::uint32_t>(byte(2)) << 16 | static_cast<std::uint32_t>(byte(3)) << 24;
    const std::optional<FrameKind> kind = frame_kind(byte(4), accepted_);
    if (!kind) {
        fault_ = ReadFault::unknown_kind;
        return *fault_;
    }
    if (length > max_payload_) {
        fault_ = ReadFault::oversized;
        return *fault_;
    }
    // Taking the header off what is held cannot wrap, since its five bytes were checked above.
    if (held.size() - kHeaderSize < length) return NeedMore{};
    Frame frame{*kind, std::string(held.substr(kHeaderSize, length))};
    start_ += kHeaderSize + length;
    return frame;
}

std::optional<ReadFault> FrameReader::finish() {
    if (fault_) return fault_;
    // Call next until NeedMore first: a whole frame not taken yet counts as truncated too.
    if (buffered() != 0) fault_ = ReadFault::truncated;
    return fault_;
}

void append_frame(std::string& out, FrameKind kind, std::string_view payload) {
    const auto length = static_cast<std::uint32_t>(payload.size());
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(length >> shift));
    out.push_back(static_cast<char>(kind));
    out.append(payload);
}

std::string encode_frame(FrameKind kind, std::string_view payload) {
    std::string out;
    out.reserve(kHeaderSize + payload.size());
    append_frame(out, kind, payload);
    return out;
}

}  // namespace zembo_box
