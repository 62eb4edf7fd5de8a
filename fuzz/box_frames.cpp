// Fuzz target: the box's frame reader and payload decoders. Besides memory and UB faults
// it checks that the frames read do not depend on how the bytes were split, that they are
// the stream's bytes again when written back, and that a payload that decodes encodes to the
// same bytes. The first byte chooses the split; the rest is the stream.
#include <string>
#include <vector>

#include "box/frame.hpp"
#include "box/payload.hpp"
#include "fuzz_check.hpp"

using namespace zembo_box;

namespace {

struct Read {
    std::vector<Frame> frames;
    std::optional<ReadFault> fault;
};

// A small bound, so that the oversized refusal is reached by short inputs too.
constexpr std::uint32_t kBound = 1 << 16;

Read read_split(std::string_view bytes, Direction direction, std::uint8_t seed) {
    FrameReader reader(direction, kBound);
    Read read;
    std::size_t at = 0;
    std::uint32_t state = seed | 1u;
    while (!read.fault) {
        if (at < bytes.size()) {
            // Pieces of 1 to 64 bytes, from a small generator the seed starts.
            state = state * 1103515245u + 12345u;
            const std::size_t piece = seed == 0 ? bytes.size() : 1 + (state >> 16) % 64;
            reader.feed(bytes.substr(at, piece));
            at += std::min(piece, bytes.size() - at);
        }
        while (!read.fault) {
            ReadResult got = reader.next();
            if (std::holds_alternative<NeedMore>(got)) break;
            if (auto* fault = std::get_if<ReadFault>(&got)) {
                read.fault = *fault;
                break;
            }
            read.frames.push_back(std::move(std::get<Frame>(got)));
        }
        if (at >= bytes.size()) {
            if (!read.fault) read.fault = reader.finish();
            break;
        }
    }
    return read;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t seed = data[0];
    const std::string_view bytes = zembo_fuzz::as_text(data + 1, size - 1);
    for (Direction direction : {Direction::into_box, Direction::out_of_box}) {
        const Read whole = read_split(bytes, direction, 0);
        const Read split = read_split(bytes, direction, seed);
        FUZZ_CHECK(whole.frames == split.frames);
        FUZZ_CHECK(whole.fault == split.fault);
        std::string again;
        for (const Frame& frame : whole.frames) {
            FUZZ_CHECK(frame.payload.size() <= kBound);
            append_frame(again, frame.kind, frame.payload);
            if (const std::optional<Payload> payload = decode_payload(frame)) {
                FUZZ_CHECK(encode_payload(*payload) == frame.payload);
            }
        }
        // The frames are the stream's first bytes; a clean end is all of them.
        FUZZ_CHECK(bytes.substr(0, again.size()) == again);
        if (!whole.fault) FUZZ_CHECK(again.size() == bytes.size());
    }
    return 0;
}
