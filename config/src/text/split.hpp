// Splitting a line into its fields.
#pragma once

#include <string_view>
#include <vector>

namespace text {

// The parts of `line` between `separator`s, empty ones included: "a  b" split on ' ' is
// {"a", "", "b"}, and "" is {""}.
inline std::vector<std::string_view> split(std::string_view line, char separator) {
    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;) {
        const std::size_t at = line.find(separator, start);
        fields.push_back(line.substr(start, at - start));
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return fields;
}

}  // namespace text
