/*
 * Resolves the regex form of a template's `file` against submitted code, using RE2.
 * rewrite_regex_file splits the form into rule and extension, passes the rule through re2_syntax,
 * compiles it and takes the leftmost match. A non-empty ignore rule takes the same path through
 * re2_syntax first, and blank_matches then gives the copy of the code that is searched instead.
 * The captured groups end up in the template as shell assignments, next to a fixed file name that
 * refers to them. Nothing is kept between calls, and a rule RE2 refuses comes back as a returned
 * error.
 */
#include "api/regex_file.hpp"

#include <vector>

#include <re2/re2.h>

#include "exec/output.hpp"
#include "log/log.hpp"
#include "text/ascii.hpp"
#include "text/debug_quote.hpp"

namespace zembo_code::api {
namespace {

constexpr std::string_view kTarget = "zembo_code::api";
// The sets have no brackets of their own: re2_syntax wraps them in [...] or [^...] outside a class
// and splices them bare into a class that is already open. A new member must be valid in both
// places.
constexpr std::string_view kWordSet = "\\p{L}\\p{M}\\p{Nd}\\p{Nl}\\p{Pc}";
constexpr std::string_view kDigitSet = "\\p{Nd}";
constexpr std::string_view kSpaceSet =
    "\\t\\n\\x0B\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}"
    "\\x{205F}\\x{3000}";

// Unicode's long names of the general categories, in loose form (lower case,
// without blanks, "_" and "-"), and the short names that RE2 knows.
constexpr std::pair<std::string_view, std::string_view> kCategories[] = {
    {"letter", "L"},           {"uppercaseletter", "Lu"},     {"lowercaseletter", "Ll"},
    {"titlecaseletter", "Lt"}, {"modifierletter", "Lm"},      {"otherletter", "Lo"},
    {"mark", "M"},             {"nonspacingmark", "Mn"},      {"spacingmark", "Mc"},
    {"enclosingmark", "Me"},   {"number", "N"},               {"decimalnumber", "Nd"},
    {"letternumber", "Nl"},    {"othernumber", "No"},         {"punctuation", "P"},
    {"connectorpunctuation", "Pc"}, {"dashpunctuation", "Pd"}, {"openpunctuation", "Ps"},
    {"closepunctuation", "Pe"}, {"initialpunctuation", "Pi"}, {"finalpunctuation", "Pf"},
    {"otherpunctuation", "Po"}, {"symbol", "S"},              {"mathsymbol", "Sm"},
    {"currencysymbol", "Sc"},  {"modifiersymbol", "Sk"},      {"othersymbol", "So"},
    {"separator", "Z"},        {"spaceseparator", "Zs"},      {"lineseparator", "Zl"},
    {"paragraphseparator", "Zp"}, {"other", "C"},             {"control", "Cc"},
    {"format", "Cf"},          {"surrogate", "Cs"},           {"privateuse", "Co"},
};

// Brings a name to the form of the kCategories keys: "Uppercase_Letter" becomes "uppercaseletter".
std::string loose(std::string_view name) {
    std::string kept;
    for (char c : name) {
        if (c != ' ' && c != '_' && c != '-') kept += c;
    }
    return text::ascii_lower(kept);
}

// The name inside \p{...} as RE2 spells it: "Letter" and "General_Category=Letter"
// become "L", "Script=Greek" becomes "Greek"; anything else is left for RE2 to judge.
std::string property_name(std::string_view name) {
    // The "^" of \p{^Letter} is set aside so that the lookup sees the bare name, and each return
    // puts it back: "^Letter" gives "^L".
    std::string negation;
    if (name.starts_with('^')) {
        negation = "^";
        name.remove_prefix(1);
    }
    if (auto eq = name.find('='); eq != std::string_view::npos) {
        std::string key = loose(name.substr(0, eq));
        std::string_view value = name.substr(eq + 1);
        // A script name keeps its spelling, because RE2's own names are case-sensitive and there
        // is no table of scripts here.
        if (key == "script" || key == "sc") return negation + std::string(value);
        if (key != "generalcategory" && key != "gc") return negation + std::string(name);
        // From here "gc=Lu" and plain "Lu" are treated alike.
        name = value;
    }
    std::string wanted = loose(name);
    for (const auto& [long_name, short_name] : kCategories) {
        if (wanted == long_name) return negation + std::string(short_name);
    }
    // Short names land here too: "Lu" is loosened to "lu", which is no long name, so the original
    // with its capitals is returned.
    return negation + std::string(name);
}

// Both cases of a letter give the same set, and the caller adds the negation. An empty view means
// the escape is not one to widen.
std::string_view unicode_set(char letter) {
    switch (letter) {
        case 'w': case 'W': return kWordSet;
        case 'd': case 'D': return kDigitSet;
        case 's': case 'S': return kSpaceSet;
        default: return {};
    }
}

}  // namespace

// One pass from left to right, with in_class as the only state besides the position. A branch that
// recognises a construct copies or replaces it whole and continues behind it, so its inner
// characters are not read as syntax. For example, (?<n>\d+) becomes (?P<n>[\p{Nd}]+).
std::string re2_syntax(std::string_view rule) {
    std::string out;
    out.reserve(rule.size() * 2);
    bool in_class = false;
    std::size_t i = 0;
    while (i < rule.size()) {
        char c = rule[i];
        // A lone backslash at the very end fails this test and is copied at the bottom of the
        // loop, for RE2 to refuse.
        if (c == '\\' && i + 1 < rule.size()) {
            char next = rule[i + 1];
            if (next == 'Q') {  // \Q...\E is literal text: copy it untouched
                std::size_t end = rule.find("\\E", i + 2);
                std::size_t stop = end == std::string_view::npos ? rule.size() : end + 2;
                out.append(rule.substr(i, stop - i));
                i = stop;
                continue;
            }
            // Only the braced form is translated. \pL goes to the general copy below, which takes
            // "\p" and leaves the "L" to the next round.
            if ((next == 'p' || next == 'P') && i + 2 < rule.size() && rule[i + 2] == '{') {
                std::size_t close = rule.find('}', i + 3);
                if (close != std::string_view::npos) {
                    out += '\\';
                    out += next;
                    out += '{';
                    out += property_name(rule.substr(i + 3, close - i - 3));
                    out += '}';
                    i = close + 1;
                    continue;
                }
            }
            std::string_view set = unicode_set(next);
            bool negated = next == 'W' || next == 'D' || next == 'S';
            if (!set.empty() && !in_class) {
                out += negated ? "[^" : "[";
                out += set;
                out += ']';
            } else if (!set.empty() && !negated) {
                // Brackets can't nest here: [\d.] has to become [\p{Nd}.].
                out += set;  // inside a class the members are simply added
                // After \s a "-" is a member, but after the set's last member
                // (a single character) it would start a range.
                if (i + 2 < rule.size() && rule[i + 2] == '-') {
                    out += "\\-";
                    // Three bytes are used up, the escape and the "-": [\d-x] becomes [\p{Nd}\-x].
                    i += 3;
                    continue;
                }
            } else {
                // Taking the backslash together with its character keeps \[ and \] away from the
                // tests below, where they would open or close a class.
                out.append(rule.substr(i, 2));  // other escapes, and \W \D \S inside a class
            }
            i += 2;
            continue;
        }
        // A named group in the form RE2 doesn't know; (?<= and (?<! stay look-behinds,
        // which RE2 refuses.
        if (!in_class && rule.substr(i, 3) == "(?<" && i + 3 < rule.size() && rule[i + 3] != '=' &&
            rule[i + 3] != '!') {
            out += "(?P<";
            i += 3;
            continue;
        }
        if (!in_class && c == '[') {
            in_class = true;
            out += c;
            ++i;
            // A "]" right after "[" or "[^" is a member, not the end.
            if (i < rule.size() && rule[i] == '^') out += rule[i++];
            if (i < rule.size() && rule[i] == ']') out += rule[i++];
            continue;
        }
        // A class such as [[:alpha:]] is copied up to and including ":]", since its inner "]"
        // would otherwise end in_class too early. Without a ":]" just the "[" is copied, as a
        // plain member.
        if (in_class && c == '[' && i + 1 < rule.size() && rule[i + 1] == ':') {
            std::size_t end = rule.find(":]", i + 2);
            std::size_t stop = end == std::string_view::npos ? i + 1 : end + 2;
            out.append(rule.substr(i, stop - i));
            i = stop;
            continue;
        }
        if (in_class && c == ']') in_class = false;
        out += c;
        ++i;
    }
    return out;
}

// Matches are searched in the untouched `code` while the spaces go into the copy, so blanking one
// match can't change what the next one sees.
std::string blank_matches(const RE2& ignore, std::string_view code) {
    std::string blanked(code);
    const re2::StringPiece text(code.data(), code.size());
    re2::StringPiece found;
    std::size_t pos = 0;
    // RE2 gets the whole text and a start offset, not a shortened text, so ^ and \b still see what
    // stands before pos. The "<=" allows an empty match at the very end; pos then becomes size + 1
    // and the loop stops.
    while (pos <= code.size() && ignore.Match(text, pos, text.size(), RE2::UNANCHORED, &found, 1)) {
        const auto start = static_cast<std::size_t>(found.data() - code.data());
        const std::size_t end = start + found.size();
        for (std::size_t i = start; i < end; ++i) {
            if (blanked[i] != '\n') blanked[i] = ' ';
        }
        if (end > start) {
            pos = end;
            continue;
        }
        // An empty match: go on from the next character, never from inside one.
        pos = start + 1;
        while (pos < code.size() && (static_cast<unsigned char>(code[pos]) & 0xC0) == 0x80) ++pos;
    }
    return blanked;
}

// For "regex::class (\w+)::java" and the code "class Foo {}", prev_cmd becomes the lines
// "cap1=Foo" and "ext=java", and main_file gets "Foo.java". `tpl` is written after the last error
// return, so a failed call leaves it as it was.
std::variant<std::monostate, RewriteError> rewrite_regex_file(zembo_compiler::RunTpl& tpl,
                                                              std::string_view code,
                                                              std::string_view ignore,
                                                              std::string* main_file) {
    // 1. regex :: rule :: extension; further pieces are ignored.
    std::vector<std::string_view> pieces;
    // The pieces are views into tpl.file and dangle once it is assigned at the end. As the text is
    // cut at each "::", a rule can't contain one itself.
    std::string_view rest = tpl.file;
    while (true) {
        auto sep = rest.find("::");
        pieces.push_back(rest.substr(0, sep));
        if (sep == std::string_view::npos) break;
        rest.remove_prefix(sep + 2);
    }
    // "regex::x" has two pieces and is refused; "regex::x::" has three and passes with an empty
    // extension.
    if (pieces.size() < 3) {
        return RewriteError{true,
                            "the regex form of `file` has no extension, expected "
                            "regex::RULE::EXTENSION"};
    }
    std::string rule(pieces[1]);
    std::string ext(pieces[2]);
    LOG_DEBUG(kTarget, "rule:{}, ext:{}, code:\n{}\n", rule, ext, code);

    // 2. Compile, Perl-style and Unicode-aware, and find the leftmost match.
    RE2::Options options;
    // The error goes back to the caller, so RE2 need not log it as well.
    options.set_log_errors(false);
    options.set_encoding(RE2::Options::EncodingUTF8);
    RE2 re(re2_syntax(rule), options);
    if (!re.ok()) {
        return RewriteError{true, "invalid rule `" + rule + "`: " + re.error()};
    }
    // 3. Comments and literals, as the template's `file_ignore` finds them, are blanked:
    // the rule sees the code with spaces in their place, at the same offsets.
    std::string blanked;
    if (!ignore.empty()) {
        RE2 ignored(re2_syntax(ignore), options);
        if (!ignored.ok()) {
            return RewriteError{true, "invalid rule `" + std::string(ignore) +
                                          "` in `file_ignore`: " + ignored.error()};
        }
        blanked = blank_matches(ignored, code);
        // `code` now points into `blanked`, which is declared outside this block because the
        // groups below point into it too. A group that spans a blanked comment therefore holds
        // spaces there.
        code = blanked;
    }

    // Slot 0 is the whole match. RE2 counts -1 groups for a rule that failed to compile, so the
    // ok() test has to come first.
    std::vector<re2::StringPiece> groups(static_cast<std::size_t>(re.NumberOfCapturingGroups()) + 1);
    re2::StringPiece text(code.data(), code.size());
    if (!re.Match(text, 0, text.size(), RE2::UNANCHORED, groups.data(),
                  static_cast<int>(groups.size()))) {
        return RewriteError{false, rule};
    }

    // 4. One line per participating group, then the extension.
    std::string lines;
    // Numbers follow the rule, not the match: (a)|(b) on "b" gives cap2 and no cap1. A group that
    // matched empty text has a non-null pointer and still gets its line, "cap1=".
    for (std::size_t i = 1; i < groups.size(); ++i) {
        if (groups[i].data() == nullptr) continue;  // the group took no part
        std::string_view group(groups[i].data(), groups[i].size());
        LOG_DEBUG(kTarget, "Match {{ text: {}, start: {}, end: {} }}",
                  text::debug_quote(code), group.data() - code.data(),
                  group.data() - code.data() + static_cast<std::ptrdiff_t>(group.size()));
        lines += "cap" + std::to_string(i) + "=";
        lines += group;
        lines += '\n';
    }
    lines += "ext=" + ext + "\n";
    LOG_DEBUG(kTarget, "pre_cmd:{}", lines);

    // Follows what the shell makes of "$cap1.$ext": without a first group, cap1 is unset and the
    // name is "." and the extension.
    if (main_file != nullptr) {
        *main_file = groups.size() > 1 && groups[1].data() != nullptr
                         ? std::string(groups[1].data(), groups[1].size()) + "." + ext
                         : "." + ext;
    }
    tpl.prev_cmd = std::move(lines);
    tpl.file = "$cap1.$ext";
    return std::monostate{};
}

}  // namespace zembo_code::api
