/*
 * Copies a path while substituting environment references in a single left-to-right pass. At each
 * position it tries to match a complete reference; on failure it copies one byte and moves on, so
 * a malformed reference survives as literal text. Inserted values aren't scanned again.
 */
#include "log/expand_env.hpp"

#include <cctype>
#include <cstdlib>

#include "text/utf8.hpp"

namespace zlog {

std::string expand_env(std::string_view path) {
    auto word = [](std::string_view s, std::size_t i, std::size_t& len) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        len = 1;
        if (c >= 0x80) {  // non-ASCII: taken as a word character (Unicode \w approximated)
            char32_t cp = text::decode(s, i, len);
            // A decoded U+FFFD counts as a character just when it took three bytes, its own
            // encoding; otherwise the input was malformed.
            return cp != 0xFFFD || len == 3;
        }
        return std::isalnum(c) != 0 || c == '_';
    };
    std::string out;
    std::size_t i = 0;
    constexpr std::string_view open = "$ENV{";
    while (i < path.size()) {
        if (path.substr(i, open.size()) == open) {
            std::size_t j = i + open.size();
            std::size_t len;
            if (j < path.size() && word(path, j, len)) {
                j += len;
                while (j < path.size()) {
                    if (path[j] == '.' || path[j] == '|') {
                        ++j;
                    } else if (word(path, j, len)) {
                        j += len;
                    } else {
                        break;
                    }
                }
                if (j < path.size() && path[j] == '}') {
                    std::string name(path.substr(i + open.size(), j - i - open.size()));
                    const char* value = std::getenv(name.c_str());
                    if (value != nullptr && text::is_valid_utf8(value)) {
                        out += value;
                    } else {
                        out.append(path.substr(i, j + 1 - i));
                    }
                    i = j + 1;
                    continue;
                }
            }
        }
        // Advancing by one byte lets a later reference match: in "$ENV{$ENV{X}}" the outer opening
        // fails, but the inner reference is still expanded.
        out.push_back(path[i]);
        ++i;
    }
    return out;
}

}  // namespace zlog
