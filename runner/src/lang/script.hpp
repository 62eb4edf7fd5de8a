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

// A name the shell's `cat>NAME` stores as it is written, and the agent's rules take: letters,
// digits, `.`, `_`, `-`, `+` and any byte of a multi-byte UTF-8 character; not "." or "..".
bool is_plain_file_name(std::string_view name);

// Whether the box's agent may store the code under the template's file before the script
// starts, with the very bytes the here-document would store: the file is a plain name, no
// prev_cmd runs before the here-document, and the code has no NUL byte (the script, a C
// string for the shell, cannot carry one).
bool agent_may_store_code(const RunTpl& tpl, std::string_view code);

// build_script's script for a box whose agent stored the code: the here-document's lines
// are left empty, so that cmd keeps its line number (the shell's messages name it):
//   PREV_CMD "\n" (as many "\n" as the here-document took) CMD
std::string script_after_stored_code(const RunTpl& tpl, std::string_view code);

}  // namespace zembo_compiler
