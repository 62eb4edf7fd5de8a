/*
 * Decides whether a Content-Type value names JSON by checking its whole syntax, not just its
 * start. The value is screened for characters, trimmed, and split at the first semicolon; type,
 * subtype and parameters must all parse before the names are compared. One malformed parameter
 * therefore rejects an otherwise matching type.
 */
#include "http/media_type.hpp"

#include <algorithm>

namespace zembo_code::http {
namespace {

// ASCII only, without the locale: header values are bytes, not text.
bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_token(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

bool iequals(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many characters from `b` as `a`
    // has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// parameter = token "=" ( token / quoted-string ), separated by ";".
bool parameters_parse(std::string_view rest) {
    // Each pass takes one ";name=value" from the front. For "; charset=utf-8" the value runs to
    // the end, `rest` becomes empty and the result is true.
    while (!rest.empty()) {
        rest = trim(rest);
        if (rest.empty() || rest.front() != ';') return false;
        rest = trim(rest.substr(1));
        if (rest.empty()) return true;  // a trailing ";" is tolerated
        auto eq = rest.find('=');
        // No blanks are allowed around "=": in "charset =x" the name includes the space and is no
        // token.
        if (eq == std::string_view::npos || !is_token(rest.substr(0, eq))) return false;
        rest = rest.substr(eq + 1);
        if (!rest.empty() && rest.front() == '"') {
            std::size_t i = 1;
            for (; i < rest.size() && rest[i] != '"'; ++i) {
                // Skips the escaped character, so \" does not close the string. This can carry `i`
                // past the end, hence `>=` below.
                if (rest[i] == '\\') ++i;
            }
            if (i >= rest.size()) return false;
            rest = rest.substr(i + 1);
        } else {
            std::size_t end = 0;
            while (end < rest.size() && is_token_char(rest[end])) ++end;
            // An unquoted value can't be empty, though a quoted one can.
            if (end == 0) return false;
            rest = rest.substr(end);
        }
    }
    return true;
}

}  // namespace

bool is_json_media_type(std::optional<std::string_view> value) {
    if (!value) return false;
    // Only tabs and printable ASCII pass. The quoted-string loop accepts any character, so this is
    // what keeps other bytes out.
    for (char c : *value) {
        auto u = static_cast<unsigned char>(c);
        if (!(u == '\t' || (u >= 0x20 && u < 0x7f))) return false;
    }
    // Needed for the parameters too: parameters_parse rejects blanks left after the last value.
    std::string_view text = trim(*value);
    auto semicolon = text.find(';');
    std::string_view essence = trim(text.substr(0, semicolon));
    std::string_view params =
        semicolon == std::string_view::npos ? std::string_view{} : text.substr(semicolon);
    auto slash = essence.find('/');
    if (slash == std::string_view::npos) return false;
    std::string_view type = essence.substr(0, slash);
    std::string_view subtype = essence.substr(slash + 1);
    if (!is_token(type) || !is_token(subtype) || !parameters_parse(params)) return false;
    if (!iequals(type, "application")) return false;
    if (iequals(subtype, "json")) return true;
    // The size test keeps the subtraction from wrapping. "problem+json" has 12 characters, so the
    // part from 7 on is compared.
    return subtype.size() >= 5 && iequals(subtype.substr(subtype.size() - 5), "+json");
}

}  // namespace zembo_code::http
