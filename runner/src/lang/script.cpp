/*
 * Joins template, code and delimiter into one string, in the order the shell reads them.
 */
#include "lang/script.hpp"

namespace zembo_compiler {

std::string build_script(const RunTpl& tpl, std::string_view code, std::string_view delimiter) {
    const std::string_view prev_cmd = tpl.prev_cmd ? std::string_view(*tpl.prev_cmd) : "";
    std::string script;
    // The fixed pieces take 5 + 3 + 3 = 11 bytes, within the 16.
    script.reserve(prev_cmd.size() + tpl.file.size() + code.size() + 2 * delimiter.size() +
                   tpl.cmd.size() + 16);
    script.append(prev_cmd);
    script.append("\ncat>");
    script.append(tpl.file);
    script.append("<<\\");
    script.append(delimiter);
    script.append("\n");
    script.append(code);
    // Keeps the delimiter on its own line even when the code lacks a final newline.
    script.append("\n");
    script.append(delimiter);
    script.append("\n");
    script.append(tpl.cmd);
    return script;
}

}  // namespace zembo_compiler
