// The position that the record reader puts at the end of every fault.
#pragma once

#include <string_view>

namespace zembo_fuzz {

inline bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// True when `fault` is "<description> at line L column C" with a non-empty description.
inline bool ends_with_position(std::string_view fault) {
    constexpr std::string_view kColumn = " column ";
    constexpr std::string_view kLine = " at line ";
    std::size_t column = fault.rfind(kColumn);
    if (column == std::string_view::npos || !all_digits(fault.substr(column + kColumn.size()))) {
        return false;
    }
    std::size_t line = fault.rfind(kLine, column);
    if (line == std::string_view::npos || line == 0) return false;
    return all_digits(fault.substr(line + kLine.size(), column - line - kLine.size()));
}

}  // namespace zembo_fuzz
