// Finding and reading a language's template file, ./lang/<lang>.json, anew for every
// request.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include <boost/json/fwd.hpp>

#include "lang/run_tpl.hpp"

namespace zembo_code::api {

// No template for the language: its name could leave ./lang ('/') or hold a NUL, or there
// is no such file.
struct NoTemplate {};

// The file is there but cannot be used: the description says why ("cannot read the template
// file: ...", "the template file is not valid UTF-8 text").
struct UnreadableTemplate {
    std::string description;
};

// The template's text, valid UTF-8 (not yet read as a template).
struct TemplateText {
    std::string text;
};

std::variant<TemplateText, NoTemplate, UnreadableTemplate> find_template(std::string_view lang);

// The template's display name: its `name` member when that is a string, else `lang`.
std::string template_name(std::string_view text, std::string_view lang);
std::string template_name(const boost::json::value& value, std::string_view lang);

// The template's `file_ignore` (what the regex form of `file` must not see, see
// rewrite_regex_file): empty when absent or null, a fault when it is not a string.
std::variant<std::string, UnreadableTemplate> read_file_ignore(std::string_view text);
std::variant<std::string, UnreadableTemplate> read_file_ignore(const boost::json::value& value);

// A language as the second API sees it: the template read whole, with its steps, its
// display name and its `file_ignore`.
struct Language {
    zembo_compiler::RunTpl tpl;
    zembo_compiler::RunSteps steps;
    std::string name;
    std::string file_ignore;
};

// find_template, then the template and its steps read; a template that does not read is
// unreadable, with the reader's description. The text is read twice: by the strict record
// reader (whose descriptions name the line and column) and parsed once for the members it
// ignores (steps, name, `file_ignore`).
std::variant<Language, NoTemplate, UnreadableTemplate> read_language(std::string_view lang);

}  // namespace zembo_code::api
