// What one container run gives back: its two output streams as text, or an error text.
#pragma once

#include <string>
#include <variant>

namespace zembo_compiler {

// The container's standard output and standard error, decoded as UTF-8 with U+FFFD for
// invalid sequences. (glibc defines `stdout` and `stderr` as themselves, so the names are
// safe as members.)
struct Output {
    std::string stdout;
    std::string stderr;
};

// Multi-line form for the log:
//   Output {
//       stdout: "...",
//       stderr: "...",
//   }
// with the texts quoted by text::debug_quote, so every field stays on its line.
std::string debug_string(const Output& output);

// Why a run produced no Output; passed to the client unchanged.
struct ErrorText {
    std::string text;
};

using RunResult = std::variant<Output, ErrorText>;

}  // namespace zembo_compiler
