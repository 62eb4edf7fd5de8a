// The regex form of a template's `file`: "regex::" + rule + "::" + extension.
// The rule is searched in the code; its groups become shell variables cap1,
// cap2, ... and the extension `ext`, and the file is stored as "$cap1.$ext".
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "lang/run_tpl.hpp"

namespace zembo_code::api {

inline constexpr std::string_view kRegexPrefix = "regex::";

// What went wrong, as the message for the client.
struct RewriteError {
    std::string msg;
};

// Rewrites `tpl` in place (prev_cmd replaced by the capture lines, file set to
// "$cap1.$ext"); `tpl.file` must start with kRegexPrefix.
std::variant<std::monostate, RewriteError> rewrite_regex_file(zembo_compiler::RunTpl& tpl,
                                                              std::string_view code);

// RE2's \w, \d and \s match ASCII only; this widens them to Unicode letters,
// digits and white space, inside and outside character classes.
std::string unicode_classes(std::string_view rule);

}  // namespace zembo_code::api
