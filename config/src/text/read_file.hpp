// Reading a whole file.
#pragma once

#include <string>
#include <system_error>
#include <variant>

namespace text {

// The bytes of the file at `path`, read to its end, or the system's error
// (generic category) when it cannot be opened or read: a directory gives EISDIR.
std::variant<std::string, std::error_code> read_file(const std::string& path);

}  // namespace text
