// The shell script that one run feeds to the container's shell.
#pragma once

#include <string>
#include <string_view>

#include "lang/run_tpl.hpp"

namespace zembo_compiler {

// prev_cmd (or nothing), then a here-document that stores `code` plus one newline under
// `file` byte for byte (the delimiter word is quoted, so nothing in the body is expanded),
// then cmd, without a final newline:
//   PREV_CMD "\ncat>" FILE "<<\" DELIMITER "\n" CODE "\n" DELIMITER "\n" CMD
// Only a code line equal to `delimiter` would end the body early, so every run draws its
// own random delimiter.
std::string build_script(const RunTpl& tpl, std::string_view code, std::string_view delimiter);

}  // namespace zembo_compiler
