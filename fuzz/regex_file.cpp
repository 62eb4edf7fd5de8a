// Fuzz target: the regex form of a template's `file` (rewrite_regex_file) and
// the rewriting of rules into RE2's syntax (re2_syntax).
//
// Input: the text after "regex::" (rule "::" extension ...), a NUL byte, then
// the code that the rule is searched in. Besides memory and UB faults it
// checks that
// - a rewritten template stores the code as "$cap1.$ext" with the extension
//   line last, and a refusal says why the template is unusable or names the rule
//   that found nothing;
// - on ASCII text the widened rule finds exactly what the rule finds: on ASCII
//   the Unicode classes are the ASCII ones, except that White_Space has the
//   vertical tab, so texts holding one are left out, and so are rules with
//   flags.
#include <re2/re2.h>

#include <string>
#include <vector>

#include "api/regex_file.hpp"
#include "fuzz_check.hpp"

namespace {

bool ascii_without_vertical_tab(std::string_view s) {
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80 || c == '\v') return false;
    }
    return true;
}

RE2::Options options() {
    RE2::Options o;
    o.set_log_errors(false);
    o.set_encoding(RE2::Options::EncodingUTF8);
    return o;
}

// The groups of the leftmost match, or nothing when there is none.
std::optional<std::vector<std::optional<std::string_view>>> search(const RE2& re,
                                                                   std::string_view text) {
    std::size_t count = static_cast<std::size_t>(re.NumberOfCapturingGroups()) + 1;
    std::vector<re2::StringPiece> groups(count);
    if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED,
                  groups.data(), static_cast<int>(groups.size()))) {
        return std::nullopt;
    }
    std::vector<std::optional<std::string_view>> found;
    for (const auto& g : groups) {
        // Spans, not texts: the same text at another place is another match.
        if (g.data() == nullptr) {
            found.emplace_back();
        } else {
            found.emplace_back(std::string_view(g.data(), g.size()));
        }
    }
    return found;
}

void check_widening(std::string_view rule, std::string_view code) {
    RE2 plain(rule, options());
    if (!plain.ok()) return;
    RE2 wide(zembo_code::api::re2_syntax(rule), options());
    // The wider classes make a bigger program: only the size limit may refuse it.
    if (wide.error_code() == RE2::ErrorPatternTooLarge) return;
    FUZZ_CHECK(wide.ok());
    FUZZ_CHECK(wide.NumberOfCapturingGroups() == plain.NumberOfCapturingGroups());
    // Case folding reaches past ASCII (the Kelvin sign folds to k), so the two
    // only agree without flags.
    if (!ascii_without_vertical_tab(code) || rule.find("(?") != std::string_view::npos) return;
    auto a = search(plain, code);
    auto b = search(wide, code);
    FUZZ_CHECK(a.has_value() == b.has_value());
    if (!a) return;
    for (std::size_t i = 0; i < a->size(); ++i) {
        const auto& x = (*a)[i];
        const auto& y = (*b)[i];
        FUZZ_CHECK(x.has_value() == y.has_value());
        FUZZ_CHECK(!x || (x->data() == y->data() && x->size() == y->size()));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = zembo_fuzz::as_text(data, size);
    std::size_t nul = input.find('\0');
    std::string_view spec = input.substr(0, nul);
    std::string_view code =
        nul == std::string_view::npos ? std::string_view{} : input.substr(nul + 1);
    // Rules come from operators' templates: long ones only slow the search down.
    if (spec.size() > 256) return 0;

    zembo_compiler::RunTpl tpl;
    tpl.file = std::string(zembo_code::api::kRegexPrefix) + std::string(spec);
    tpl.prev_cmd = "kept only when the rewriting fails";
    auto result = zembo_code::api::rewrite_regex_file(tpl, code);
    std::string_view rule = spec.substr(0, spec.find("::"));
    if (const auto* error = std::get_if<zembo_code::api::RewriteError>(&result)) {
        FUZZ_CHECK(error->bad_template ? !error->detail.empty() : error->detail == rule);
    } else {
        FUZZ_CHECK(tpl.file == "$cap1.$ext");
        FUZZ_CHECK(tpl.prev_cmd.has_value());
        std::size_t sep = spec.find("::");
        std::string_view ext = spec.substr(sep + 2);
        ext = ext.substr(0, ext.find("::"));
        std::string last = "ext=" + std::string(ext) + "\n";
        const std::string& lines = *tpl.prev_cmd;
        FUZZ_CHECK(lines.size() >= last.size() &&
                   lines.compare(lines.size() - last.size(), last.size(), last) == 0);
    }

    check_widening(rule, code);
    return 0;
}
