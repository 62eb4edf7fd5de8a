// The value grammars of the logging configuration file: durations
// (`refresh_rate`) and the text form of byte sizes (`limit`).
#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zlog {

struct Duration {
    std::uint64_t seconds = 0;
    std::uint32_t nanos = 0;  // < 1e9

    bool operator==(const Duration&) const = default;
    // Saturates at the largest representable value.
    std::chrono::nanoseconds to_chrono() const noexcept;
};

// A grammar failure; what() is the exact text operators see.
struct GrammarError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "30s", "1h 30min", "2days 3hours"; throws GrammarError ("value was empty",
// "expected number at 3", "invalid character at 2", "number is too large",
// "time unit needed, for example 30sec or 30ms", "unknown time unit \"x\", ...").
Duration parse_duration(std::string_view text);

// Why a byte-size text was refused: the "invalid value" expectation.
struct ByteSizeError : std::runtime_error {
    // `unexpected` is the offending part of the text; `expected` one of
    // "a number", "a valid unit", "a byte size".
    ByteSizeError(std::string unexpected, std::string expected);
    std::string unexpected;
    std::string expected;
};

// "10 mb", "10MiB", "10485760", "1 gb"; throws ByteSizeError.
std::uint64_t parse_byte_size(std::string_view text);

}  // namespace zlog
