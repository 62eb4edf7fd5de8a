// Quoting of texts for diagnostics and log records: the text stays on one line whatever
// it holds.
#pragma once

#include <string>
#include <string_view>

namespace text {

// `s` in double quotes, with \" and \\ escaped and control characters written as escapes:
// \n, \r, \t, \0, others (C0, DEL, C1) as \u{hex}. Bytes that are not UTF-8 are shown as
// U+FFFD.
std::string debug_quote(std::string_view s);

}  // namespace text
