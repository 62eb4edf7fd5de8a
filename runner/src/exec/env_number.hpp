// Whole numbers that the operator sets through the environment, read at start-up.
#pragma once

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace zembo_compiler {

// The variable `name` as a decimal whole number of type T from `least` (0 or 1) to `most`;
// nullopt when unset. Throws std::runtime_error naming the variable, what it counts and the
// bad value otherwise: "expected a positive (or non-negative) whole number of …" for text
// that is not such a number, "expected at most {most} …" for one past `most`, however
// many digits it has (past the type's range included).
template <typename T>
std::optional<T> whole_number_from_env(const char* name, std::string_view what, T least, T most) {
    const char* raw = std::getenv(name);
    if (raw == nullptr) {
        return std::nullopt;
    }
    const std::string_view text(raw);
    T value = 0;
    const bool digits_only =
        !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
    // Digits alone either fill T or overflow it; an overflow is simply a value past `most`.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (digits_only && (ec == std::errc::result_out_of_range || value > most)) {
        throw std::runtime_error(
            fmt::format("{}: expected at most {} {}, got `{}`", name, most, what, text));
    }
    if (!digits_only || ec != std::errc() || end != text.data() + text.size() || value < least) {
        throw std::runtime_error(fmt::format("{}: expected a {} whole number of {}, got `{}`", name,
                                             least == 0 ? "non-negative" : "positive", what, text));
    }
    return value;
}

}  // namespace zembo_compiler
