// Environment references in the paths of file appenders: "$ENV{NAME}".
#pragma once

#include <string>
#include <string_view>

namespace zlog {

// Replaces every "$ENV{NAME}" whose variable is set (and valid UTF-8) by its value; any
// other reference stays as it is. NAME starts with a word character and goes on with
// word characters, "." and "|"; non-ASCII characters count as word characters.
std::string expand_env(std::string_view path);

}  // namespace zlog
