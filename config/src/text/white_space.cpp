/*
 * Classifies characters by code point and trims by decoding forward, since a blank may take
 * several bytes. The trimmed result is a view into the caller's text.
 */
#include "text/white_space.hpp"

#include "text/utf8.hpp"

namespace text {

bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view s) noexcept {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t len;
        if (!is_white_space(decode(s, begin, len))) break;
        begin += len;
    }
    std::size_t end = begin;
    // End of the last character that is not white space; all-blank text leaves it at `begin`,
    // which gives an empty view.
    std::size_t last_end = begin;
    while (end < s.size()) {
        std::size_t len;
        char32_t c = decode(s, end, len);
        end += len;
        if (!is_white_space(c)) last_end = end;
    }
    return s.substr(begin, last_end - begin);
}

}  // namespace text
