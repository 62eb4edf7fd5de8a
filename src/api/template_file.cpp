/*
 * Loads a language's JSON template from ./lang/ and takes it apart into the run record, the steps,
 * the display name and the ignore rule. find_template delivers checked text, and read_language
 * passes that text through the individual readers, stopping at the first fault. The readers of
 * optional members come in pairs: the one that takes text parses it and hands over to the one that
 * takes a JSON value, so a caller with several members to read can parse once. Nothing is cached,
 * so an edited template counts from the next call.
 */
#include "api/template_file.hpp"

#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "text/os_error.hpp"
#include "text/read_file.hpp"
#include "text/utf8.hpp"

namespace zembo_code::api {

// The path is relative to the working directory of the process: "rust" is looked up as
// ./lang/rust.json.
std::variant<TemplateText, NoTemplate, UnreadableTemplate> find_template(std::string_view lang) {
    // A "/" could leave ./lang, and no file name holds a NUL: both are languages without a
    // template, decided without a look.
    if (lang.find('/') != std::string_view::npos || lang.find('\0') != std::string_view::npos) {
        return NoTemplate{};
    }
    const std::string path = "./lang/" + std::string(lang) + ".json";
    struct stat st {};
    // This separates an unknown language from a broken template. Any stat failure counts as
    // unknown; a file that is there but can't be read, or vanishes before the read below, is
    // reported as unreadable.
    if (::stat(path.c_str(), &st) != 0) return NoTemplate{};

    auto file = text::read_file(path);
    if (auto* error = std::get_if<std::error_code>(&file)) {
        return UnreadableTemplate{"cannot read the template file: " +
                                  text::os_error_text(error->value())};
    }
    std::string tpl_text = std::move(std::get<std::string>(file));
    if (!text::is_valid_utf8(tpl_text)) {
        return UnreadableTemplate{"the template file is not valid UTF-8 text"};
    }
    return TemplateText{std::move(tpl_text)};
}

namespace {

// The template's text as a JSON value; null when it does not parse, which every reader of
// its optional members takes as "none given".
boost::json::value parse_template(std::string_view text) {
    boost::system::error_code error;
    // The overload with an error code reports bad syntax without throwing.
    boost::json::value value = boost::json::parse(text, error);
    if (error) return nullptr;
    return value;
}

}  // namespace

std::string template_name(std::string_view text, std::string_view lang) {
    return template_name(parse_template(text), lang);
}

// A missing name or one of the wrong type is no fault here: the language's own key stands in. An
// empty string is a name and is returned as it is.
std::string template_name(const boost::json::value& value, std::string_view lang) {
    if (value.is_object()) {
        if (const auto* name = value.as_object().if_contains("name"); name && name->is_string()) {
            return std::string(name->as_string());
        }
    }
    return std::string(lang);
}

std::variant<std::string, UnreadableTemplate> read_file_ignore(std::string_view text) {
    return read_file_ignore(parse_template(text));
}

// An empty result means that nothing is to be ignored, and an absent member, a null and "" all
// give it. Another type is a fault, unlike in template_name.
std::variant<std::string, UnreadableTemplate> read_file_ignore(const boost::json::value& value) {
    if (!value.is_object()) return std::string();
    const boost::json::value* member = value.as_object().if_contains("file_ignore");
    if (member == nullptr || member->is_null()) return std::string();
    if (!member->is_string()) return UnreadableTemplate{"`file_ignore` is not a string"};
    return std::string(member->as_string());
}

std::variant<Language, NoTemplate, UnreadableTemplate> read_language(std::string_view lang) {
    auto found = find_template(lang);
    if (auto* none = std::get_if<NoTemplate>(&found)) return *none;
    if (auto* unreadable = std::get_if<UnreadableTemplate>(&found)) return std::move(*unreadable);
    // A reference into `found`, which must stay unmoved while the readers below use the text.
    const std::string& text = std::get<TemplateText>(found).text;
    auto tpl = zembo_compiler::read_run_tpl(text);
    // The order of the readers decides which fault is told when a template has several: the
    // record's, then the steps', then the ignore rule's.
    if (auto* fault = std::get_if<std::string>(&tpl)) return UnreadableTemplate{std::move(*fault)};
    // The members the record reader ignores, all from one parse of the text.
    const boost::json::value value = parse_template(text);
    auto steps = zembo_compiler::read_run_steps(value);
    if (auto* fault = std::get_if<std::string>(&steps)) return UnreadableTemplate{std::move(*fault)};
    auto ignore = read_file_ignore(value);
    if (auto* fault = std::get_if<UnreadableTemplate>(&ignore)) return std::move(*fault);
    // The fault checks above have returned for the other alternatives, so these std::get calls
    // find their values, and the moved-from variants are not used again.
    return Language{std::move(std::get<zembo_compiler::RunTpl>(tpl)),
                    std::move(std::get<zembo_compiler::RunSteps>(steps)),
                    template_name(value, lang), std::move(std::get<std::string>(ignore))};
}

}  // namespace zembo_code::api
