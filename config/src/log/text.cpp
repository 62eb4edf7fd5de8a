/*
 * UTF-8 helpers that work on raw bytes and tolerate malformed input. Trimming and validation step
 * through the text with the decoder, which reports how many bytes to advance, while counting and
 * cutting look only at which bytes start a character.
 */
#include "log/text.hpp"

#include <fmt/format.h>

namespace zlog::text {

// Counts the bytes that are not continuation bytes (10xxxxxx), so the two bytes C3 A9 count as one
// character.
std::size_t char_count(std::string_view s) noexcept {
    std::size_t n = 0;
    for (unsigned char c : s) {
        if ((c & 0xC0) != 0x80) ++n;
    }
    return n;
}

// Returns the byte offset at which character n starts, or the full size if there are no more than
// n. For "aéb" and n = 2 the result is 3, so the cut does not split the é.
std::size_t prefix_bytes(std::string_view s, std::size_t n) noexcept {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (seen == n) return i;
            ++seen;
        }
    }
    return s.size();
}

// Needs pos < s.size(). Malformed input yields U+FFFD with len 1, so a caller that advances by len
// always makes progress and resumes at the next byte.
char32_t decode(std::string_view s, std::size_t pos, std::size_t& len) noexcept {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = byte(pos);
    len = 1;
    if (c < 0x80) return c;
    std::size_t need;
    char32_t cp;
    if ((c & 0xE0) == 0xC0) {
        need = 1;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        need = 2;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        need = 3;
        cp = c & 0x07;
    } else {
        return 0xFFFD;
    }
    for (std::size_t i = 1; i <= need; ++i) {
        if (pos + i >= s.size() || (byte(pos + i) & 0xC0) != 0x80) return 0xFFFD;
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (byte(pos + i) & 0x3F);
    }
    static constexpr char32_t min_by_len[] = {0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms, such as C0 80 for zero, as well as surrogates and values past the
    // Unicode range.
    if (cp < min_by_len[need] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
    len = need + 1;
    return cp;
}

// Expects a Unicode scalar value and does not check for one; whatever decode returns qualifies.
void encode(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// The Unicode White_Space set; the zero width space U+200B is not in it.
bool is_whitespace(char32_t c) noexcept {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Returns a view into s, so the caller must keep the underlying text alive. Text that is all
// whitespace gives an empty view.
std::string_view trim(std::string_view s) noexcept {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t len;
        if (!is_whitespace(decode(s, begin, len))) break;
        begin += len;
    }
    std::size_t end = begin;
    std::size_t last_end = begin;
    while (end < s.size()) {
        std::size_t len;
        char32_t c = decode(s, end, len);
        end += len;
        // decode only reads forwards, so the end is found by remembering where the last non-blank
        // character stopped.
        if (!is_whitespace(c)) last_end = end;
    }
    return s.substr(begin, last_end - begin);
}

bool valid_utf8(std::string_view s) noexcept {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t len;
        char32_t c = decode(s, i, len);
        // A genuine U+FFFD in the text is valid; its three-byte encoding tells it apart from the
        // decoder's error value.
        if (c == 0xFFFD && !(len == 3 && s.substr(i, 3) == "\xEF\xBF\xBD")) return false;
        i += len;
    }
    return true;
}

std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        // Unsigned, so that bytes from 0x80 up are not taken for control characters and UTF-8
        // sequences pass through unchanged.
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
    return out;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        // Only A to Z change, so the length stays the same and multi-byte characters are left
        // intact.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace zlog::text
