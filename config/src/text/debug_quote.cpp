/*
 * Builds the quoted form in one pass: input that is not valid UTF-8 is first repaired into a local
 * copy, then each character is decoded and either escaped or copied as its original bytes.
 */
#include "text/debug_quote.hpp"

#include <fmt/format.h>

#include "text/utf8.hpp"

namespace text {

std::string debug_quote(std::string_view s) {
    std::string valid;
    if (!is_valid_utf8(s)) {
        valid = utf8_lossy(s);
        // `s` now views `valid`, which is declared outside the if so that it lasts through the
        // loop.
        s = valid;
    }
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t len = 0;
        const char32_t cp = decode(s, i, len);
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
                    out.append(s.substr(i, len));
                }
        }
        i += len;
    }
    out.push_back('"');
    return out;
}

}  // namespace text
