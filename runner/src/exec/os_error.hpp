// Texts for operating-system errors.
#pragma once

#include <string>

namespace zembo_compiler {

// The system's description of `error` followed by its number, e.g.
// "No such file or directory (os error 2)".
std::string os_error_text(int error);

}  // namespace zembo_compiler
