// ASCII-only case mapping, for names that are matched without regard to ASCII case.
#pragma once

#include <string>
#include <string_view>

namespace text {

// `s` with A to Z mapped to a to z; every other byte unchanged.
inline std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace text
