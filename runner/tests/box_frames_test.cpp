// The box's frames: the reader over any split of its input, its refusals, and the payloads'
// one encoding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "box/frame.hpp"
#include "box/payload.hpp"

namespace zembo_box {
namespace {

// Writes a frame's first five bytes by hand: the length, least significant byte first, then the
// kind. Neither is checked and no payload is added, so a test can announce a length it does not
// deliver or a kind the reader must refuse.
std::string header(std::uint32_t length, std::uint8_t kind) {
    std::string out;
    // The cast keeps the low eight bits of each shift: 1'000'000'000, which is 0x3b9aca00, goes
    // out as 00 ca 9a 3b.
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(length >> shift));
    out.push_back(static_cast<char>(kind));
    return out;
}

// Everything `reader` gives for `bytes` fed in pieces of `piece` bytes, then at the end
// of the stream; the fault, if any, last.
struct Read {
    std::vector<Frame> frames;
    // Empty when the stream ended cleanly between two frames.
    std::optional<ReadFault> fault;
};

// Drains the reader after each piece, as a live stream would be read. `piece` must not be zero, or
// the feeding loop would not advance.
Read read_all(std::string_view bytes, std::size_t piece, Direction direction,
              std::uint32_t bound = kMaxPayload) {
    FrameReader reader(direction, bound);
    Read read;
    // One piece can complete several frames, so this asks until the reader wants more bytes or
    // faults. Once a fault is kept, later calls take nothing, and the first fault is the one
    // reported.
    const auto drain = [&] {
        while (!read.fault) {
            ReadResult got = reader.next();
            if (std::holds_alternative<NeedMore>(got)) return;
            if (auto* fault = std::get_if<ReadFault>(&got)) {
                read.fault = *fault;
                return;
            }
            read.frames.push_back(std::move(std::get<Frame>(got)));
        }
    };
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        // `substr` stops at the end of the input, so the last piece may be shorter than the rest.
        reader.feed(bytes.substr(at, piece));
        drain();
    }
    // Only the end of the stream tells a cut frame from one still arriving, so `truncated` comes
    // from here. A fault already found is kept.
    if (!read.fault) read.fault = reader.finish();
    return read;
}

TEST(BoxFrameReader, GivesTheSameFramesWhateverTheSplit) {
    std::string stream;
    // The file's text holds a NUL, so its length is given: built from the bare literal, the string
    // would stop after "x". The 70000-byte input spans many pieces even at 4096 bytes each.
    const std::vector<Frame> sent = {
        {FrameKind::job, encode(Job{{{"a.txt", std::string("x\0y", 3)}},
                                    {{"echo hi", "in\n", false, 2000, 1024, true}},
                                    4096,
                                    std::nullopt})},
        {FrameKind::stdin_end, ""},
        {FrameKind::stdin_data, encode(StdinData{std::string(70000, 'z')})},
        {FrameKind::signal, encode(SignalSend{2})},
    };
    for (const Frame& frame : sent) append_frame(stream, frame.kind, frame.payload);
    // Pieces of 1 and 2 split the five-byte header, 5 is exactly its size, 7 carries bytes of what
    // follows along with it, and the last size hands over all four frames in a single feed.
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{7},
                              std::size_t{4096}, stream.size()}) {
        SCOPED_TRACE(piece);
        const Read read = read_all(stream, piece, Direction::into_box);
        EXPECT_EQ(read.frames, sent);
        EXPECT_EQ(read.fault, std::nullopt);
    }
}

TEST(BoxFrameReader, RefusesWithATypedFault) {
    struct Case {
        const char* name;
        std::string bytes;
        Direction direction;
        std::uint32_t bound;
        // Whole frames ahead of the bad one must still be given: a fault does not take them back.
        std::size_t frames_before;
        ReadFault fault;
    };
    const std::string one = encode_frame(FrameKind::stdin_end, "");
    const std::vector<Case> cases = {
        {"kind 0", header(0, 0), Direction::into_box, kMaxPayload, 0, ReadFault::unknown_kind},
        {"kind 0x7f", one + header(0, 0x7f), Direction::into_box, kMaxPayload, 1,
         ReadFault::unknown_kind},
        // A kind of the other direction is not one this side takes.
        {"outgoing kind sent in", header(0, 0x81), Direction::into_box, kMaxPayload, 0,
         ReadFault::unknown_kind},
        {"incoming kind sent out", header(0, 0x01), Direction::out_of_box, kMaxPayload, 0,
         ReadFault::unknown_kind},
        // Judged on the header alone: the payload never comes.
        {"over the bound", header(kMaxPayload + 1, 0x02), Direction::into_box, kMaxPayload, 0,
         ReadFault::oversized},
        {"over a smaller bound", header(11, 0x02) + std::string(11, 'a'), Direction::into_box, 10,
         0, ReadFault::oversized},
        {"length 2^32-1", header(0xffffffffu, 0x02), Direction::into_box, kMaxPayload, 0,
         ReadFault::oversized},
        {"header cut", one + std::string("\x03\x00", 2), Direction::into_box, kMaxPayload, 1,
         ReadFault::truncated},
        {"payload cut", header(4, 0x04) + "ab", Direction::into_box, kMaxPayload, 0,
         ReadFault::truncated},
    };
    for (const Case& c : cases) {
        // At 3 bytes a header arrives in two parts. At 64 every case comes in one feed, the
        // longest being 16 bytes: a header and eleven of payload.
        for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
            SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(piece));
            const Read read = read_all(c.bytes, piece, c.direction, c.bound);
            EXPECT_EQ(read.frames.size(), c.frames_before);
            EXPECT_EQ(read.fault, c.fault);
        }
    }
}

TEST(BoxFrameReader, AFaultStopsTheStreamForGood) {
    FrameReader reader(Direction::into_box);
    reader.feed(header(0, 0x90));
    EXPECT_EQ(std::get<ReadFault>(reader.next()), ReadFault::unknown_kind);
    // This frame is valid for the direction, yet the reader must repeat its first fault: after a
    // bad header there is no telling where the next frame starts.
    reader.feed(encode_frame(FrameKind::stdin_end, ""));
    EXPECT_EQ(std::get<ReadFault>(reader.next()), ReadFault::unknown_kind);
    EXPECT_EQ(reader.finish(), ReadFault::unknown_kind);
}

// Decodes each payload and encodes the result again. Comparing bytes lets one loop cover every
// kind, without an equality for each payload type.
TEST(BoxPayload, EveryKindDecodesToWhatWasEncoded) {
    StepEnd signalled;
    signalled.step = 3;
    signalled.signal = 9;
    signalled.wall_us = 1'500'000;
    signalled.cpu_us = 1'400'000;
    signalled.peak_memory_bytes = 104'857'600;
    signalled.timed_out = true;
    signalled.stderr_truncated = true;
    StepEnd exited;
    exited.exit_status = 137;
    exited.job_over = true;
    // The values sit at the edges: empty strings and lists, NUL and 0xff bytes, the largest 32-bit
    // and 64-bit numbers, and a job both with and without its last, optional field.
    const std::vector<Frame> frames = {
        {FrameKind::job, encode(Job{})},
        {FrameKind::job,
         encode(Job{{{"main.py", "print(1)\n"}, {"b", ""}},
                    {{"cat", std::string(1, '\0'), true, 1, 0, false},
                     {std::string(300, 's'), "", false, 4'294'967'295u, ~0ull, true}},
                    ~0ull,
                    std::nullopt})},
        {FrameKind::job, encode(Job{{}, {{"echo", "", false, 1, 1, false}}, 1, 67'108'864})},
        {FrameKind::stdin_data, encode(StdinData{""})},
        {FrameKind::signal, encode(SignalSend{15})},
        {FrameKind::ready, encode(Ready{})},
        {FrameKind::stdout_chunk, encode(Chunk{0, "hi\n"})},
        {FrameKind::stderr_chunk, encode(Chunk{7, std::string("\xff\0", 2)})},
        {FrameKind::step_end, encode(signalled)},
        {FrameKind::step_end, encode(exited)},
        {FrameKind::error, encode(ErrorReport{ErrorCode::bad_file, "exists", "main.py"})},
        {FrameKind::stdin_end, ""},
        {FrameKind::reset, ""},
        {FrameKind::probe, ""},
    };
    for (const Frame& frame : frames) {
        SCOPED_TRACE(kind_name(frame.kind));
        const std::optional<Payload> decoded = decode_payload(frame);
        // Fatal, because the next line dereferences the result.
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(encode_payload(*decoded), frame.payload);
    }
    // Equal bytes alone would not show that the decoded fields hold the right values, so these
    // look at the fields themselves.
    EXPECT_EQ(decode_step_end(encode(signalled)), signalled);
    EXPECT_EQ(decode_step_end(encode(exited))->exit_status, 137);
    // 137 is what a shell reports for a command killed by signal 9 (128 + 9). Here it stays a
    // plain exit status, and no signal is derived from it.
    EXPECT_EQ(decode_step_end(encode(exited))->signal, std::nullopt);
}

TEST(BoxPayload, RefusesWhatIsNotAnEncoding) {
    // Valid encodings, which the cases below damage in one place each, so that a refusal can be
    // put down to that damage.
    const std::string chunk = encode(Chunk{1, "abc"});
    std::string bad_flag = encode(StepEnd{});
    bad_flag[4] = 2;  // exit_status's presence
    const std::string error = encode(ErrorReport{ErrorCode::internal, "m", ""});
    // Without a saved cap the encoding ends with that field's presence flag, so dropping or
    // replacing the last byte touches the flag alone.
    const std::string job = encode(Job{});
    struct Case {
        const char* name;
        Frame frame;
    };
    // `header(...).substr(0, 4)` drops the kind byte and leaves a bare four-byte count. The steps'
    // count follows the files', hence the four zero bytes before it. The case past the last error
    // code takes `reset_failed` as the highest, so a code added after it must be named there
    // instead.
    const std::vector<Case> cases = {
        {"empty chunk payload", {FrameKind::stdout_chunk, ""}},
        {"chunk cut", {FrameKind::stdout_chunk, chunk.substr(0, chunk.size() - 1)}},
        {"chunk with a byte more", {FrameKind::stdout_chunk, chunk + "x"}},
        {"flag of 2", {FrameKind::step_end, bad_flag}},
        {"error code 0", {FrameKind::error, std::string(1, '\0') + error.substr(1)}},
        {"error code past the last",
         {FrameKind::error,
          std::string(1,
                      static_cast<char>(static_cast<std::uint8_t>(ErrorCode::reset_failed) + 1)) +
              error.substr(1)}},
        {"stdin end with bytes", {FrameKind::stdin_end, "x"}},
        {"reset with bytes", {FrameKind::reset, "x"}},
        {"probe with bytes", {FrameKind::probe, "x"}},
        // A count larger than the payload could hold is refused before anything is made.
        {"a billion files", {FrameKind::job, header(1'000'000'000, 0).substr(0, 4)}},
        {"a billion steps",
         {FrameKind::job, std::string(4, '\0') + header(1'000'000'000, 0).substr(0, 4)}},
        {"signal of 3 bytes", {FrameKind::signal, std::string(3, '\x02')}},
        {"a job without its saved cap", {FrameKind::job, job.substr(0, job.size() - 1)}},
        {"a saved cap's flag of 2", {FrameKind::job, job.substr(0, job.size() - 1) + "\x02"}},
        {"a saved cap cut", {FrameKind::job, job.substr(0, job.size() - 1) + "\x01" + "1234567"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_payload(c.frame), std::nullopt);
    }
}

}  // namespace
}  // namespace zembo_box
