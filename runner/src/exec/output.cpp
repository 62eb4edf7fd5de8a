/*
 * Renders a run's output for the log and sorts a shell's status into exit status or signal.
 */
#include "exec/output.hpp"

#include <fmt/format.h>

#include "text/debug_quote.hpp"

namespace zembo_compiler {

std::string debug_string(const Output& output) {
    return fmt::format("Output {{\n    stdout: {},\n    stderr: {},\n}}",
                       text::debug_quote(output.stdout), text::debug_quote(output.stderr));
}

ShellEnd shell_end(int status) {
    constexpr int kHighestSignal = 64;
    // 137 becomes signal 9, while 128 and 193 stay exit statuses.
    if (status > 128 && status <= 128 + kHighestSignal) return ShellEnd{std::nullopt, status - 128};
    return ShellEnd{status, std::nullopt};
}

}  // namespace zembo_compiler
