#include "exec/output.hpp"

#include <fmt/format.h>

#include "exec/debug_quote.hpp"

namespace zembo_compiler {

std::string debug_string(const Output& output) {
    return fmt::format("Output {{\n    stdout: {},\n    stderr: {},\n}}",
                       debug_quote(output.stdout), debug_quote(output.stderr));
}

}  // namespace zembo_compiler
