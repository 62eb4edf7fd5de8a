// Texts for operating-system errors (errno values).
#pragma once

#include <string>

namespace text {

// The system's description of `error`, e.g. "No such file or directory".
std::string os_error_message(int error);

// The description followed by the number, e.g. "No such file or directory (os error 2)".
std::string os_error_text(int error);

}  // namespace text
