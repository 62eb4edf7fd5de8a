// The run request and its reading from a JSON body.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zembo_code::api {

struct CodeInfo {
    std::string lang;
    std::string code;
    std::optional<std::string> input;  // absent or null
};

// Reads one CodeInfo: an object (unknown members ignored, duplicates and
// missing lang/code refused, input a string or null) or a three-element array.
// On failure returns the reader's description ending in " at line L column C".
std::variant<CodeInfo, std::string> read_code_info(std::string_view json);

}  // namespace zembo_code::api
