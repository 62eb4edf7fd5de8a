// UTF-8 checks for what containers print: their output is bytes, clients get text.
#pragma once

#include <string>
#include <string_view>

namespace zembo_compiler {

// `bytes` decoded as UTF-8 with every maximal invalid subpart (the longest prefix of a
// well-formed sequence, or else one byte) replaced by U+FFFD; valid text is unchanged.
std::string utf8_lossy(std::string_view bytes);

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

}  // namespace zembo_compiler
