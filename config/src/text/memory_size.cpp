/*
 * Reads a decimal count with std::from_chars, lets at most one unit letter after it choose a
 * power-of-two shift, and applies the shift only once the result is known to stay below 2^63.
 */
#include "text/memory_size.hpp"

#include <charconv>

namespace text {

std::optional<std::uint64_t> memory_bytes(std::string_view text) {
    std::uint64_t number = 0;
    const char* end = text.data() + text.size();
    auto [rest, error] = std::from_chars(text.data(), end, number);
    if (error != std::errc() || rest == text.data()) return std::nullopt;
    int shift = 0;
    if (rest != end) {
        if (rest + 1 != end) return std::nullopt;
        switch (*rest) {
            case 'b':
            case 'B':
                shift = 0;
                break;
            case 'k':
            case 'K':
                shift = 10;
                break;
            case 'm':
            case 'M':
                shift = 20;
                break;
            case 'g':
            case 'G':
                shift = 30;
                break;
            default:
                return std::nullopt;
        }
    }
    // Compares before shifting, so no high bits are lost: with g the limit is 2^33, so 8589934591g
    // passes and 8589934592g does not.
    if (number >= (std::uint64_t{1} << (63 - shift))) return std::nullopt;
    return number << shift;
}

}  // namespace text
