// A number written out whole in decimal, as report lines carry them.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>

namespace text {

// `text` read as a number of type T when all of it is one (from_chars' syntax: digits, and
// a leading '-' for signed types); nothing when it is empty, has anything else or is out of
// T's range.
template <typename T>
std::optional<T> whole_number(std::string_view text) {
    T value{};
    const char* end = text.data() + text.size();
    auto [ptr, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || ptr != end || text.empty()) return std::nullopt;
    return value;
}

}  // namespace text
