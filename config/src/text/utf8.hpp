// UTF-8: decoding, encoding, checking and repairing text, and counting its characters.
// Well-formed means no overlong forms, no surrogates and nothing past U+10FFFF.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace text {

// Decodes the character at byte `pos` of `s` and sets `len` to its byte length. A byte
// that does not start a well-formed sequence decodes as U+FFFD with `len` 1.
char32_t decode(std::string_view s, std::size_t pos, std::size_t& len) noexcept;

// Appends the UTF-8 encoding of `c`.
void encode(std::string& out, char32_t c);

// The characters of `bytes`, or nullopt when it is not well-formed UTF-8.
std::optional<std::u32string> decode_all(std::string_view bytes);

// `chars` encoded as UTF-8.
std::string encode_all(std::u32string_view chars);

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes) noexcept;

// `bytes` with every maximal invalid subpart (the longest prefix of a well-formed
// sequence, or else one byte) replaced by U+FFFD; valid text comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

// The length of `bytes` up to its last whole character: without the first bytes of a
// well-formed sequence that the end of `bytes` interrupts. Invalid bytes count as whole
// (they stand for themselves), so only a character that was cut off is left out.
std::size_t utf8_whole_length(std::string_view bytes) noexcept;

// A stream's bytes as text, as they come in pieces: each piece gives the text of its whole
// characters (utf8_lossy), and a character the piece's end cuts is carried to the next piece,
// so that no character is split between two texts or taken for invalid.
class Utf8Pieces {
public:
    std::string take(std::string_view bytes);
    // The text of what is still carried when the stream has ended: U+FFFD for the bytes of a
    // character that never ended, or nothing when the stream was `cut` at a cap (the cut
    // character is dropped, as kept_bytes does with a cut stream).
    std::string finish(bool cut);

private:
    std::string carried_;
};

// Number of characters in `s`: the bytes that are not continuation bytes.
std::size_t char_count(std::string_view s) noexcept;

// Byte length of the first `n` characters of `s` (all of it when it is shorter).
std::size_t prefix_bytes(std::string_view s, std::size_t n) noexcept;

}  // namespace text
