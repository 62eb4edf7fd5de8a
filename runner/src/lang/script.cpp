/*
 * Builds the shell text for one run in either of two forms. build_script embeds the code in a
 * here-document, whereas script_after_stored_code only pads with newlines because the code is
 * stored beforehand. agent_may_store_code tells the caller whether the second form can replace the
 * first, and must be asked before using it.
 */
#include "lang/script.hpp"

#include <algorithm>
#include <cctype>

namespace zembo_compiler {

std::string build_script(const RunTpl& tpl, std::string_view code, std::string_view delimiter) {
    const std::string_view prev_cmd = tpl.prev_cmd ? std::string_view(*tpl.prev_cmd) : "";
    std::string script;
    // The 16 covers the 11 bytes of fixed text added below.
    script.reserve(prev_cmd.size() + tpl.file.size() + code.size() + 2 * delimiter.size() +
                   tpl.cmd.size() + 16);
    script.append(prev_cmd);
    script.append("\ncat>");
    script.append(tpl.file);
    script.append("<<\\");
    script.append(delimiter);
    script.append("\n");
    script.append(code);
    script.append("\n");
    script.append(delimiter);
    script.append("\n");
    script.append(tpl.cmd);
    return script;
}

bool is_plain_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        // std::isalnum is undefined for negative values, which a plain char may hold for bytes
        // from 0x80 up.
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x80 || std::isalnum(byte) != 0 || c == '.' || c == '_' || c == '-' ||
               c == '+';
    });
}

bool agent_may_store_code(const RunTpl& tpl, std::string_view code) {
    return (!tpl.prev_cmd || tpl.prev_cmd->empty()) && is_plain_file_name(tpl.file) &&
           code.find('\0') == std::string_view::npos;
}

std::string script_after_stored_code(const RunTpl& tpl, std::string_view code) {
    const std::string_view prev_cmd = tpl.prev_cmd ? std::string_view(*tpl.prev_cmd) : "";
    // The newline after prev_cmd, the `cat` line's, the code's own, the one after the code
    // and the delimiter's.
    const auto newlines = static_cast<std::size_t>(std::count(code.begin(), code.end(), '\n')) + 4;
    std::string script;
    script.reserve(prev_cmd.size() + newlines + tpl.cmd.size());
    script.append(prev_cmd);
    script.append(newlines, '\n');
    script.append(tpl.cmd);
    return script;
}

}  // namespace zembo_compiler
