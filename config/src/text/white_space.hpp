// Unicode white space (the White_Space property).
#pragma once

#include <string_view>

namespace text {

// True for the characters with the Unicode White_Space property.
bool is_white_space(char32_t c) noexcept;

// `s` without its leading and trailing Unicode white space.
std::string_view trim(std::string_view s) noexcept;

}  // namespace text
