/*
 * Turns the typed payloads into bytes and back, with an encode and a decode function per type that
 * must handle the same fields in the same order, as nothing in the bytes names a field. The
 * encoders append to a Writer and take its string; the decoders read through a Reader, whose first
 * failure sticks, and end in finished, which gives the verdict. decode_payload picks the decoder
 * by the frame's kind, and encode_payload picks the encoder by the type held.
 */
#include "box/payload.hpp"

#include <type_traits>

#include "box/fields.hpp"

namespace zembo_box {

namespace {

// Gives the value only if no read failed and no byte is left, so decoders may ignore the result of
// single reads until here.
template <typename T>
std::optional<T> finished(const Reader& reader, T value) {
    if (!reader.done()) return std::nullopt;
    return value;
}

// The least bytes one encoded item of a list takes.
constexpr std::size_t kLeastFile = 8;
// In order: the two length prefixes, input_open, time_limit_ms, stream_cap and gate, 22 bytes for
// a step with empty strings. A sum above the true least would refuse valid jobs.
constexpr std::size_t kLeastStep = 4 + 4 + 1 + 4 + 8 + 1;

}  // namespace

std::string_view error_code_name(ErrorCode code) {
    switch (code) {
        case ErrorCode::bad_frame:
            return "bad_frame";
        case ErrorCode::bad_payload:
            return "bad_payload";
        case ErrorCode::unexpected_frame:
            return "unexpected_frame";
        case ErrorCode::stale_box:
            return "stale_box";
        case ErrorCode::bad_file:
            return "bad_file";
        case ErrorCode::start_failed:
            return "start_failed";
        case ErrorCode::box_deadline:
            return "box_deadline";
        case ErrorCode::internal:
            return "internal";
        case ErrorCode::not_supported:
            return "not_supported";
        case ErrorCode::saved_too_large:
            return "saved_too_large";
        case ErrorCode::reset_failed:
            return "reset_failed";
    }
    return "unknown";
}

std::string encode(const Job& job) {
    Writer w;
    w.u32(static_cast<std::uint32_t>(job.files.size()));
    for (const FileSpec& file : job.files) {
        w.bytes(file.name);
        w.bytes(file.content);
    }
    w.u32(static_cast<std::uint32_t>(job.steps.size()));
    for (const StepSpec& step : job.steps) {
        w.bytes(step.script);
        w.bytes(step.input);
        w.flag(step.input_open);
        w.u32(step.time_limit_ms);
        w.u64(step.stream_cap);
        w.flag(step.gate);
    }
    w.u64(job.total_cap);
    // One byte when unset, nine when set.
    w.maybe_u64(job.saved_cap);
    return w.take();
}

std::optional<Job> decode_job(std::string_view payload) {
    Reader r(payload);
    Job job;
    std::uint32_t files = 0;
    // With 20 bytes left after the count, 2 files pass and 3 are refused before resize allocates
    // anything.
    if (!r.count(files, kLeastFile)) return std::nullopt;
    job.files.resize(files);
    for (FileSpec& file : job.files) {
        if (!r.bytes(file.name) || !r.bytes(file.content)) return std::nullopt;
    }
    std::uint32_t steps = 0;
    if (!r.count(steps, kLeastStep)) return std::nullopt;
    job.steps.resize(steps);
    for (StepSpec& step : job.steps) {
        // Once a read fails the later ones fail too, so the test of gate stands for the whole step
        // and ends the loop at the first bad one.
        r.bytes(step.script);
        r.bytes(step.input);
        r.flag(step.input_open);
        r.u32(step.time_limit_ms);
        r.u64(step.stream_cap);
        if (!r.flag(step.gate)) return std::nullopt;
    }
    r.u64(job.total_cap);
    r.maybe_u64(job.saved_cap);
    return finished(r, std::move(job));
}

std::string encode(const StdinData& data) {
    Writer w;
    w.bytes(data.bytes);
    return w.take();
}

std::optional<StdinData> decode_stdin_data(std::string_view payload) {
    Reader r(payload);
    StdinData data;
    r.bytes(data.bytes);
    return finished(r, std::move(data));
}

std::string encode(const SignalSend& signal) {
    Writer w;
    w.u32(signal.signal);
    return w.take();
}

std::optional<SignalSend> decode_signal(std::string_view payload) {
    Reader r(payload);
    SignalSend signal;
    r.u32(signal.signal);
    return finished(r, signal);
}

std::string encode(const Ready& ready) {
    Writer w;
    w.u32(ready.version);
    return w.take();
}

std::optional<Ready> decode_ready(std::string_view payload) {
    Reader r(payload);
    Ready ready;
    r.u32(ready.version);
    return finished(r, ready);
}

std::string encode(const Chunk& chunk) {
    Writer w;
    w.u32(chunk.step);
    w.bytes(chunk.bytes);
    return w.take();
}

std::optional<Chunk> decode_chunk(std::string_view payload) {
    Reader r(payload);
    Chunk chunk;
    r.u32(chunk.step);
    r.bytes(chunk.bytes);
    return finished(r, std::move(chunk));
}

// A step that exited by itself takes 38 bytes: 4 for its number, 5 for the status, 1 for the unset
// signal, 24 for the measures and 4 for the flags.
std::string encode(const StepEnd& end) {
    Writer w;
    w.u32(end.step);
    w.maybe_i32(end.exit_status);
    w.maybe_i32(end.signal);
    w.u64(end.wall_us);
    w.u64(end.cpu_us);
    w.u64(end.peak_memory_bytes);
    w.flag(end.timed_out);
    w.flag(end.stdout_truncated);
    w.flag(end.stderr_truncated);
    w.flag(end.job_over);
    return w.take();
}

// Does not check that just one of exit_status and signal is set; step_end_of prefers the signal
// when both are.
std::optional<StepEnd> decode_step_end(std::string_view payload) {
    Reader r(payload);
    StepEnd end;
    r.u32(end.step);
    r.maybe_i32(end.exit_status);
    r.maybe_i32(end.signal);
    r.u64(end.wall_us);
    r.u64(end.cpu_us);
    r.u64(end.peak_memory_bytes);
    r.flag(end.timed_out);
    r.flag(end.stdout_truncated);
    r.flag(end.stderr_truncated);
    r.flag(end.job_over);
    return finished(r, end);
}

std::string encode(const ErrorReport& error) {
    Writer w;
    w.u8(static_cast<std::uint8_t>(error.code));
    w.bytes(error.message);
    w.bytes(error.subject);
    return w.take();
}

std::optional<ErrorReport> decode_error(std::string_view payload) {
    Reader r(payload);
    ErrorReport error;
    std::uint8_t code = 0;
    r.u8(code);
    // Codes must stay without gaps from bad_frame to reset_failed, as only the two ends are
    // tested; a code added after reset_failed needs the upper end moved. The 0 left by an empty
    // payload is refused here too, before the cast.
    if (code < static_cast<std::uint8_t>(ErrorCode::bad_frame) ||
        code > static_cast<std::uint8_t>(ErrorCode::reset_failed)) {
        return std::nullopt;
    }
    error.code = static_cast<ErrorCode>(code);
    r.bytes(error.message);
    r.bytes(error.subject);
    return finished(r, std::move(error));
}

std::optional<Payload> decode_payload(const Frame& frame) {
    // Lifts each decoder's own optional into one of Payload, keeping nothing as nothing.
    const auto wrap = [](auto decoded) -> std::optional<Payload> {
        if (!decoded) return std::nullopt;
        return Payload(std::move(*decoded));
    };
    switch (frame.kind) {
        case FrameKind::job:
            return wrap(decode_job(frame.payload));
        case FrameKind::stdin_data:
            return wrap(decode_stdin_data(frame.payload));
        case FrameKind::signal:
            return wrap(decode_signal(frame.payload));
        case FrameKind::ready:
            return wrap(decode_ready(frame.payload));
        // Both streams decode to a Chunk, so a caller that must tell them apart looks at the
        // frame's kind, as run_box_job does.
        case FrameKind::stdout_chunk:
        case FrameKind::stderr_chunk:
            return wrap(decode_chunk(frame.payload));
        case FrameKind::step_end:
            return wrap(decode_step_end(frame.payload));
        case FrameKind::error:
            return wrap(decode_error(frame.payload));
        case FrameKind::stdin_end:
        case FrameKind::reset:
        case FrameKind::probe:
            if (!frame.payload.empty()) return std::nullopt;
            return Payload(std::monostate{});
    }
    return std::nullopt;
}

std::string encode_payload(const Payload& payload) {
    return std::visit(
        [](const auto& value) -> std::string {
            // No encode overload takes std::monostate, so the choice has to be made at compile
            // time: a plain if would not build.
            if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::monostate>) {
                return {};
            } else {
                return encode(value);
            }
        },
        payload);
}

}  // namespace zembo_box
