/*
 * Turns configuration text into durations and byte counts, with checked 64-bit arithmetic so that
 * an oversized value raises an error and doesn't wrap. The duration path scans one character at a
 * time, gathers a number, then its unit, and adds each group to a running total of seconds and
 * nanoseconds. The byte-size path splits the text once, after the leading digits, and scales the
 * number by a power of 1024.
 */
#include "log/grammar.hpp"

#include <optional>

#include <fmt/format.h>

#include "text/ascii.hpp"
#include "text/debug_quote.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace zlog {

std::chrono::nanoseconds Duration::to_chrono() const noexcept {
    // The limit is 9223372035 s, one less than the whole seconds that fit in 64-bit nanoseconds,
    // so adding up to 999999999 ns below it can't overflow.
    constexpr std::uint64_t max_secs = static_cast<std::uint64_t>(INT64_MAX / 1000000000) - 1;
    if (seconds >= max_secs) return std::chrono::nanoseconds::max();
    return std::chrono::seconds(static_cast<std::int64_t>(seconds)) + std::chrono::nanoseconds(nanos);
}

namespace {

// Returns false on overflow. Operands are passed by value, so `out` may be the same variable as
// `a`, as in mul(n, 10, n).
bool mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
    return !__builtin_mul_overflow(a, b, &out);
}
bool add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
    return !__builtin_add_overflow(a, b, &out);
}

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }

// The duration parser: a number (white space between its digits skipped), then a
// unit of ASCII letters; groups add up.
class DurationParser {
public:
    explicit DurationParser(std::string_view src) : src_(src) {}

    // Each turn of the loop handles one number and its unit. In "1h 30min" the first turn adds
    // 3600 s and the second 1800 s, giving 5400 s.
    Duration parse() {
        std::optional<std::uint64_t> first = first_digit();
        if (!first) throw GrammarError("value was empty");
        std::uint64_t n = *first;
        for (;;) {
            // The rest of the number.
            std::size_t off = pos_;
            char32_t c = 0;
            bool letter = false;
            while (take(c)) {
                if (is_digit(c)) {
                    if (!mul(n, 10, n) || !add(n, c - '0', n)) throw GrammarError("number is too large");
                } else if (text::is_white_space(c)) {
                } else if (is_ascii_alpha(c)) {
                    letter = true;
                    break;
                } else {
                    throw GrammarError(fmt::format("invalid character at {}", off));
                }
                off = pos_;
            }
            // `start` is the offset of the first unit letter, or the end of the text when no
            // letter came; then `start` and `off` are equal and unit() reports the missing unit.
            std::size_t start = off;
            off = pos_;
            bool next_number = false;
            if (letter) {
                while (take(c)) {
                    if (is_digit(c)) {
                        // A digit ends the unit and is already consumed, so it starts the next
                        // number here: "1h30min" needs no white space and skips first_digit().
                        unit(n, start, off);
                        n = c - '0';
                        next_number = true;
                        break;
                    }
                    if (text::is_white_space(c)) break;
                    if (!is_ascii_alpha(c)) throw GrammarError(fmt::format("invalid character at {}", off));
                    off = pos_;
                }
            }
            if (next_number) continue;
            unit(n, start, off);
            std::optional<std::uint64_t> more = first_digit();
            if (!more) return Duration{secs_, static_cast<std::uint32_t>(nanos_)};
            n = *more;
        }
    }

private:
    bool take(char32_t& c) {
        if (pos_ >= src_.size()) return false;
        std::size_t len;
        c = text::decode(src_, pos_, len);
        pos_ += len;
        return true;
    }

    // Skips white space; the value of the first digit, nullopt at the end.
    std::optional<std::uint64_t> first_digit() {
        // The offset is taken before any white space is skipped, so an error names where the
        // search began.
        std::size_t off = pos_;
        char32_t c;
        while (take(c)) {
            if (is_digit(c)) return c - '0';
            if (text::is_white_space(c)) continue;
            throw GrammarError(fmt::format("expected number at {}", off));
        }
        return std::nullopt;
    }

    // Adds `n` units to the total; the unit's text runs from `start` up to, but not including,
    // `end`. Names are case-sensitive: "m" is a minute, "M" a month.
    void unit(std::uint64_t n, std::size_t start, std::size_t end) {
        std::string_view u = src_.substr(start, end - start);
        std::uint64_t secs = 0;
        std::uint64_t nsec = 0;
        bool ok = true;
        auto is = [&](std::initializer_list<std::string_view> names) {
            for (std::string_view name : names) {
                if (u == name) return true;
            }
            return false;
        };
        if (is({"nanos", "nsec", "ns"})) {
            nsec = n;
        } else if (is({"usec", "us"})) {
            ok = mul(n, 1000, nsec);
        } else if (is({"millis", "msec", "ms"})) {
            ok = mul(n, 1000000, nsec);
        } else if (is({"seconds", "second", "secs", "sec", "s"})) {
            secs = n;
        } else if (is({"minutes", "minute", "min", "mins", "m"})) {
            ok = mul(n, 60, secs);
        } else if (is({"hours", "hour", "hr", "hrs", "h"})) {
            ok = mul(n, 3600, secs);
        } else if (is({"days", "day", "d"})) {
            ok = mul(n, 86400, secs);
        } else if (is({"weeks", "week", "w"})) {
            ok = mul(n, 604800, secs);
        } else if (is({"months", "month", "M"})) {
            // A month counts as 30.44 days (2630016 s) and a year as 365.25 days (31557600 s).
            ok = mul(n, 2630016, secs);
        } else if (is({"years", "year", "y"})) {
            ok = mul(n, 31557600, secs);
        } else if (u.empty()) {
            throw GrammarError(fmt::format("time unit needed, for example {0}sec or {0}ms", n));
        } else {
            throw GrammarError(fmt::format(
                "unknown time unit {}, supported units: ns, us, ms, sec, min, hours, days, weeks, "
                "months, years (and few variations)",
                text::debug_quote(u)));
        }
        if (!ok) throw GrammarError("number is too large");
        std::uint64_t total_nsec;
        // Whole seconds are carried over so that `nanos_` stays below 1e9, which makes the 32-bit
        // cast in parse() lossless. "1500ms" gives 1500000000 ns, stored as 1 s and 500000000 ns.
        if (!add(nanos_, nsec, total_nsec)) throw GrammarError("number is too large");
        if (total_nsec >= 1000000000) {
            if (!add(secs, total_nsec / 1000000000, secs)) throw GrammarError("number is too large");
            total_nsec %= 1000000000;
        }
        if (!add(secs_, secs, secs_)) throw GrammarError("number is too large");
        nanos_ = total_nsec;
    }

    std::string_view src_;
    std::size_t pos_ = 0;
    std::uint64_t secs_ = 0;
    std::uint64_t nanos_ = 0;
};

}  // namespace

Duration parse_duration(std::string_view text) { return DurationParser(text).parse(); }

// The base class is initialised before the members, so the message is built before the parameters
// are moved from.
ByteSizeError::ByteSizeError(std::string unexpected_, std::string expected_)
    : std::runtime_error(fmt::format("invalid value: string {}, expected {}",
                                     text::debug_quote(unexpected_), expected_)),
      unexpected(std::move(unexpected_)),
      expected(std::move(expected_)) {}

std::uint64_t parse_byte_size(std::string_view v) {
    std::size_t split = 0;
    while (split < v.size() && v[split] >= '0' && v[split] <= '9') ++split;
    std::string_view number = text::trim(v.substr(0, split));
    // Trailing white space alone counts as a unit: "10 " yields an empty unit and is refused,
    // while "10" is a plain number of bytes.
    bool has_unit = split < v.size();
    std::string_view unit = has_unit ? text::trim(v.substr(split)) : std::string_view{};
    std::uint64_t n = 0;
    if (number.empty()) throw ByteSizeError(std::string(number), "a number");
    for (char c : number) {
        if (!mul(n, 10, n) || !add(n, static_cast<std::uint64_t>(c - '0'), n)) {
            throw ByteSizeError(std::string(number), "a number");
        }
    }
    if (!has_unit) return n;
    std::string u = text::ascii_lower(unit);
    std::uint64_t factor;
    if (u == "b") {
        factor = 1;
    } else if (u == "kb" || u == "kib") {
        // Decimal and binary names share the factor, so "10 mb" and "10MiB" both give 10 * 1048576
        // = 10485760.
        factor = 1ULL << 10;
    } else if (u == "mb" || u == "mib") {
        factor = 1ULL << 20;
    } else if (u == "gb" || u == "gib") {
        factor = 1ULL << 30;
    } else if (u == "tb" || u == "tib") {
        factor = 1ULL << 40;
    } else {
        throw ByteSizeError(std::string(unit), "a valid unit");
    }
    std::uint64_t out;
    // The number can fit and the product not: 16777216 tb is 2^24 * 2^40 = 2^64, one past the
    // largest value.
    if (!mul(n, factor, out)) throw ByteSizeError(std::string(v), "a byte size");
    return out;
}

}  // namespace zlog
