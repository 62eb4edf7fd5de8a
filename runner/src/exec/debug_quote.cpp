/*
 * Turns text into a double-quoted, escaped form. Invalid UTF-8 is made valid first, because the
 * decoder trusts lead bytes to give the length; each code point is then escaped or copied through
 * unchanged.
 */
#include "exec/debug_quote.hpp"

#include <fmt/format.h>

#include "exec/utf8.hpp"

namespace zembo_compiler {

namespace {

// Decodes the code point that starts at `i` of valid UTF-8 text and advances `i`.
char32_t next_code_point(std::string_view text, std::size_t& i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // For the bytes C3 A9, the lead is below 0xE0, so the length is 2; 0x03 shifted left by six,
    // joined with 0x29, gives U+00E9.
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t cp = length == 1   ? lead
                  : length == 2 ? lead & 0x1F
                  : length == 3 ? lead & 0x0F
                                : lead & 0x07;
    for (std::size_t k = 1; k < length; ++k) {
        cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    i += length;
    return cp;
}

}  // namespace

std::string debug_quote(std::string_view text) {
    std::string valid;
    if (!is_valid_utf8(text)) {
        valid = utf8_lossy(text);
        // From here text views the local string, which has to outlive the loop.
        text = valid;
    }
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        const char32_t cp = next_code_point(text, i);
        switch (cp) {
            case U'"':
                out += "\\\"";
                break;
            case U'\\':
                out += "\\\\";
                break;
            case U'\n':
                out += "\\n";
                break;
            case U'\r':
                out += "\\r";
                break;
            case U'\t':
                out += "\\t";
                break;
            case U'\0':
                out += "\\0";
                break;
            default:
                if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
                } else {
                    // Copies the original bytes from start up to the advanced i, so nothing is
                    // encoded again.
                    out.append(text.substr(start, i - start));
                }
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace zembo_compiler
