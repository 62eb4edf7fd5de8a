#include "exec/output.hpp"

#include <fmt/format.h>

#include "text/debug_quote.hpp"

namespace zembo_compiler {

std::string debug_string(const Output& output) {
    return fmt::format("Output {{\n    stdout: {},\n    stderr: {},\n}}",
                       text::debug_quote(output.stdout), text::debug_quote(output.stderr));
}

}  // namespace zembo_compiler
