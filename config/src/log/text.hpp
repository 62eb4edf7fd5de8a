// UTF-8 helpers shared by the renderers and the configuration grammars.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zlog::text {

// Number of characters (code points; bytes that start a character) in `s`.
std::size_t char_count(std::string_view s) noexcept;

// Byte length of the first `n` characters of `s` (all of it when shorter).
std::size_t prefix_bytes(std::string_view s, std::size_t n) noexcept;

// Decodes the character at `pos`; sets `len` to its byte length (1 for an invalid byte,
// which decodes as U+FFFD).
char32_t decode(std::string_view s, std::size_t pos, std::size_t& len) noexcept;

// Appends the UTF-8 encoding of `c`.
void encode(std::string& out, char32_t c);

// Unicode White_Space.
bool is_whitespace(char32_t c) noexcept;

// `s` without leading and trailing Unicode white space.
std::string_view trim(std::string_view s) noexcept;

bool valid_utf8(std::string_view s) noexcept;

// `s` quoted in double quotes with backslash escapes for quotes, backslashes and
// control characters (the debug form used in messages: "a\"b").
std::string quoted(std::string_view s);

// ASCII lower case.
std::string ascii_lower(std::string_view s);

}  // namespace zlog::text
