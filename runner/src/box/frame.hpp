// The frames the service and the box agent exchange on the box's standard input and output.
//
// A frame is a header of five bytes, the payload's length (32 bits, little-endian) and its
// kind (one byte), then the payload. The reader takes bytes in any split and gives whole
// frames; it refuses, with a typed fault and for good, a kind it does not know or one of the
// other direction, a length over its bound (kMaxPayload unless told a smaller one) and, at
// the end of the stream, a frame cut short. Nothing here throws or allocates per byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zembo_box {

// Kinds below 0x80 go into the box, those from 0x80 come out of it.
enum class FrameKind : std::uint8_t {
    job = 0x01,           // Job: what to write and run
    stdin_data = 0x02,    // StdinData: more input for the step that runs
    stdin_end = 0x03,     // empty: that step's input ends
    signal = 0x04,        // SignalSend: a signal for the step that runs
    reset = 0x05,         // empty: reserved for boxes that serve more than one job
    probe = 0x06,         // empty: is the box still fresh and waiting? (answered `ready`)
    ready = 0x81,         // Ready: the box is fresh and waits for a job
    stdout_chunk = 0x82,  // Chunk: bytes of a step's standard output, as they came
    stderr_chunk = 0x83,  // Chunk: the same for standard error
    step_end = 0x84,      // StepEnd: how a step ended, and its measures
    error = 0x85,         // ErrorReport: what stopped the box or the job
};

enum class Direction { into_box, out_of_box };

// Whether `byte` is a kind of the direction.
std::optional<FrameKind> frame_kind(std::uint8_t byte, Direction direction);
std::string_view kind_name(FrameKind kind);

inline constexpr std::size_t kHeaderSize = 5;
// The longest payload either side accepts: a job carries its files and every step's input
// (the service bounds a request's body at 8 MiB), so 64 MiB leaves room and still bounds
// what a stray writer can make the reader hold.
inline constexpr std::uint32_t kMaxPayload = 64u << 20;

struct Frame {
    FrameKind kind;
    std::string payload;

    bool operator==(const Frame&) const = default;
};

enum class ReadFault {
    unknown_kind,  // a kind byte that is not one of the direction's
    oversized,     // a length over the reader's bound
    truncated,     // the stream ended inside a frame
};
std::string_view fault_name(ReadFault fault);

// Nothing whole yet: feed more bytes.
struct NeedMore {
    bool operator==(const NeedMore&) const = default;
};

using ReadResult = std::variant<NeedMore, Frame, ReadFault>;

class FrameReader {
public:
    explicit FrameReader(Direction accepted, std::uint32_t max_payload = kMaxPayload) noexcept
        : accepted_(accepted), max_payload_(max_payload) {}

    // Adds bytes that came from the stream. Ignored once a fault was found.
    void feed(std::string_view bytes);
    // The next whole frame, NeedMore, or the fault that stops the stream (given again at
    // every later call). The header is judged as soon as it is whole, before its payload.
    ReadResult next();
    // Called at the end of the stream: the fault, if the stream ended inside a frame.
    std::optional<ReadFault> finish();
    // Bytes held that no frame has taken yet.
    std::size_t buffered() const noexcept { return buffer_.size() - start_; }

private:
    Direction accepted_;
    std::uint32_t max_payload_;
    std::string buffer_;
    std::size_t start_ = 0;
    std::optional<ReadFault> fault_;
};

// Appends the frame's bytes to `out`. The payload must be at most kMaxPayload.
void append_frame(std::string& out, FrameKind kind, std::string_view payload);
std::string encode_frame(FrameKind kind, std::string_view payload);

}  // namespace zembo_box
