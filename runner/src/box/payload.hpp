// The typed payloads of the box's frames, encoded and decoded here only.
//
// Integers are little-endian of fixed width, a byte string is its length (32 bits) then its
// bytes, a flag is one byte 0 or 1, a list is its count (32 bits) then its items, an optional
// is a flag then, when set, its value. Decoding is strict: a payload decodes only if it is
// exactly what encoding its result gives (no bytes left over, no flag but 0 or 1, no enum
// value out of range), so one value has one encoding. The fields are box/fields.hpp's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "box/frame.hpp"

namespace zembo_box {

inline constexpr std::uint32_t kProtocolVersion = 1;

// One program run: `/bin/bash` runs `script`; its standard input is `input`, then whatever
// stdin_data frames bring while it runs if `input_open`, else the end of input.
struct StepSpec {
    std::string script;
    std::string input;
    bool input_open = false;
    std::uint32_t time_limit_ms = 0;  // counted from the step's start; 0 does not start it
    std::uint64_t stream_cap = 0;     // bytes kept of each of its streams
    bool gate = false;                // the job stops after it unless it exits 0, whole, in time

    bool operator==(const StepSpec&) const = default;
};

// A file the agent writes in the working folder before the first step, byte for byte.
struct FileSpec {
    std::string name;
    std::string content;

    bool operator==(const FileSpec&) const = default;
};

struct Job {
    std::vector<FileSpec> files;
    std::vector<StepSpec> steps;
    std::uint64_t total_cap = 0;  // bytes kept of all the job's streams together
    // When set, the steps after the leading gates (the build) start from the box as the
    // files and those gates left it: the agent saves the writable folders before the first
    // step that is not a gate and puts them back before each later one. The saved state
    // holds at most this many bytes (contents, names and their framing); past it the job
    // ends with saved_too_large.
    std::optional<std::uint64_t> saved_cap;

    bool operator==(const Job&) const = default;
};

struct StdinData {
    std::string bytes;

    bool operator==(const StdinData&) const = default;
};

struct SignalSend {
    std::uint32_t signal = 0;

    bool operator==(const SignalSend&) const = default;
};

struct Ready {
    std::uint32_t version = kProtocolVersion;

    bool operator==(const Ready&) const = default;
};

struct Chunk {
    std::uint32_t step = 0;
    std::string bytes;

    bool operator==(const Chunk&) const = default;
};

// How a step ended. Exactly one of exit_status and signal is set for a step that started:
// the wait status of its shell, told apart (an exit with 137 is exit 137, not SIGKILL).
struct StepEnd {
    std::uint32_t step = 0;
    std::optional<std::int32_t> exit_status;
    std::optional<std::int32_t> signal;
    std::uint64_t wall_us = 0;
    std::uint64_t cpu_us = 0;             // user and system, of every process of the step
    std::uint64_t peak_memory_bytes = 0;  // the largest peak resident size among them
    bool timed_out = false;
    bool stdout_truncated = false;
    bool stderr_truncated = false;
    bool job_over = false;  // no step of the job follows (the last, or a gate that failed)

    bool operator==(const StepEnd&) const = default;
};

enum class ErrorCode : std::uint8_t {
    bad_frame = 1,         // a stream fault: unknown kind, oversized, truncated
    bad_payload = 2,       // a frame whose payload does not decode
    unexpected_frame = 3,  // a frame the agent cannot take now
    stale_box = 4,         // a writable folder was not empty when a job came
    bad_file = 5,          // a file name that is not a plain name, or one that exists
    start_failed = 6,      // a step could not be started
    box_deadline = 7,      // the box's own limit passed
    internal = 8,          // the agent could not go on (a system call failed)
    not_supported = 9,     // a frame kind reserved for later
    saved_too_large = 10,  // the writable folders hold more than the job's saved_cap
    reset_failed = 11,     // a reset could not make the box as new (subject: what was left)
};
std::string_view error_code_name(ErrorCode code);

struct ErrorReport {
    ErrorCode code = ErrorCode::internal;
    std::string message;
    std::string subject;  // what it is about: a file name, a frame kind; may be empty

    bool operator==(const ErrorReport&) const = default;
};

std::string encode(const Job& job);
std::string encode(const StdinData& data);
std::string encode(const SignalSend& signal);
std::string encode(const Ready& ready);
std::string encode(const Chunk& chunk);
std::string encode(const StepEnd& end);
std::string encode(const ErrorReport& error);

// Each gives nothing when the payload is not an encoding of its type.
std::optional<Job> decode_job(std::string_view payload);
std::optional<StdinData> decode_stdin_data(std::string_view payload);
std::optional<SignalSend> decode_signal(std::string_view payload);
std::optional<Ready> decode_ready(std::string_view payload);
std::optional<Chunk> decode_chunk(std::string_view payload);
std::optional<StepEnd> decode_step_end(std::string_view payload);
std::optional<ErrorReport> decode_error(std::string_view payload);

// A frame's payload decoded by its kind: std::monostate for the kinds without one.
using Payload =
    std::variant<std::monostate, Job, StdinData, SignalSend, Ready, Chunk, StepEnd, ErrorReport>;
// Nothing when the payload does not decode (an empty kind with bytes included).
std::optional<Payload> decode_payload(const Frame& frame);
// The frame's payload again, from its decoded value.
std::string encode_payload(const Payload& payload);

}  // namespace zembo_box
