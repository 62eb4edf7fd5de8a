/*
 * Turns a run's raw stream bytes and shell status into the values reported for it, through
 * functions that share no state.
 */
#include "exec/output.hpp"

#include <fmt/format.h>

#include "text/debug_quote.hpp"
#include "text/utf8.hpp"

namespace zembo_compiler {

std::string debug_string(const Output& output) {
    return fmt::format("Output {{\n    stdout: {},\n    stderr: {},\n}}",
                       text::debug_quote(output.stdout), text::debug_quote(output.stderr));
}

std::string kept_bytes(std::string bytes, bool cut) {
    if (cut) bytes.resize(text::utf8_whole_length(bytes));
    return bytes;
}

ShellEnd shell_end(int status) {
    constexpr int kHighestSignal = 64;
    // A status of 137 becomes signal 9 and 192 signal 64, while 128 and 193 stay exit statuses.
    if (status > 128 && status <= 128 + kHighestSignal) return ShellEnd{std::nullopt, status - 128};
    return ShellEnd{status, std::nullopt};
}

}  // namespace zembo_compiler
