// The regex form of a template's `file`: "regex::" + rule + "::" + extension.
// The rule is searched in the code; its groups become shell variables cap1,
// cap2, ... and the extension `ext`, and the file is stored as "$cap1.$ext".
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "lang/run_tpl.hpp"

namespace re2 {
class RE2;
}

namespace zembo_code::api {

inline constexpr std::string_view kRegexPrefix = "regex::";

// What went wrong: the template's rule is unusable, or the code has no match for it.
struct RewriteError {
    bool bad_template;
    // Why the template is unusable ("invalid rule `(`: ..."), or the rule that found nothing.
    std::string detail;
};

// Rewrites `tpl` in place (prev_cmd replaced by the capture lines, file set to
// "$cap1.$ext"); `tpl.file` must start with kRegexPrefix. With a non-empty `ignore` (the
// template's `file_ignore`, a rule in the same spelling) the rule is searched in the code
// with every match of `ignore` blanked (see blank_matches), so that comments and literals
// name no file.
// `main_file`, when given, gets the main file's name as the box will store it ($cap1.$ext).
std::variant<std::monostate, RewriteError> rewrite_regex_file(zembo_compiler::RunTpl& tpl,
                                                              std::string_view code,
                                                              std::string_view ignore = {},
                                                              std::string* main_file = nullptr);

// `code` with the leftmost non-overlapping matches of `ignore`, searched from the start,
// turned into spaces byte for byte (line feeds kept): same length, so every offset still
// points at the same place. Empty matches blank nothing.
std::string blank_matches(const re2::RE2& ignore, std::string_view code);

// A rule in the Perl style that users write, in RE2's spelling. RE2's \w, \d
// and \s match ASCII only: they are widened to Unicode letters, digits and
// white space, inside and outside character classes. Named groups (?<name>...)
// become (?P<name>...), and Unicode properties by long name (\p{Letter},
// \p{General_Category=Uppercase_Letter}, \p{Script=Greek}) the short names RE2
// knows (\p{L}, \p{Lu}, \p{Greek}). Whatever else RE2 refuses stays as it is.
std::string re2_syntax(std::string_view rule);

}  // namespace zembo_code::api
