// The environment-file loader. See dotenv.hpp.
//
// A line is validated as UTF-8 and decoded to code points; the parser works on
// code points and the results are encoded back to UTF-8.
//
// Design choice: the character that ends an unbraced $NAME
// keeps its usual meaning here. After the substitution is completed that
// character is read again as if no substitution were pending, so a closing
// double quote closes the quotes ("$HOME" works), a blank or tab outside quotes
// ends the value (so a comment may follow), a quote opens quotes, a backslash
// starts an escape, and a "$" starts a new substitution.
#include "dotenv/dotenv.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "text/os_error.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace dotenv {
namespace {

// ---------------------------------------------------------------------------
// Character classes

// The blank and tab that end an unquoted value.
bool is_blank(char32_t c) { return c == U' ' || c == U'\t'; }

// Both ends belong to the range, so a single character is stored with first equal to last.
struct CodeRange {
    char32_t first;
    char32_t last;
};

// The binary search below needs the ranges in ascending order and without overlap. A range out of
// order would make it miss characters the table holds.
constexpr CodeRange kAlnumRanges[] = {
#include "dotenv/alnum_table.inc"
};

// A Unicode letter or digit: property Alphabetic or general category Number.
bool is_letter_or_digit(char32_t c) {
    // ASCII is answered without the table, which keeps the common case to a few comparisons.
    if (c < 0x80) {
        return (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
    }
    const auto* end = std::end(kAlnumRanges);
    // upper_bound gives the first range that starts after `c`, so the range before it is the only
    // one that can hold `c`. If even the first range starts after `c`, there is none to step back
    // to, hence the test before the decrement.
    const auto* it = std::upper_bound(std::begin(kAlnumRanges), end, c,
                                      [](char32_t v, const CodeRange& r) { return v < r.first; });
    if (it == std::begin(kAlnumRanges)) return false;
    --it;
    return c <= it->last;
}

bool is_ascii_letter(char32_t c) { return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z'); }
bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

bool is_key_start(char32_t c) { return is_ascii_letter(c) || c == U'_'; }
// Keys are ASCII only, which parse_line relies on when it narrows each character to a char. The
// dot is allowed after the first character, so `a.b` is a key and `.a` is not.
bool is_key_char(char32_t c) {
    return is_ascii_letter(c) || is_ascii_digit(c) || c == U'_' || c == U'.';
}

// ---------------------------------------------------------------------------
// Line parser

// Gives the substitution value of a name.
using Lookup = std::function<std::string(const std::string& name)>;

struct Assignment {
    std::string key;
    std::string value;
};

struct ParseFailure {
    std::string message;
};

// Nothing (empty line or comment), one assignment, or a parse error.
using LineResult = std::variant<std::monostate, Assignment, ParseFailure>;

// `column` is a zero-based index into the line and the message counts from 1: in `A=x y` the stray
// `y` has index 4 and is reported at column 5.
ParseFailure failure_at(std::size_t column, std::string_view what) {
    return ParseFailure{"parse error at column " + std::to_string(column + 1) + ": " +
                        std::string(what)};
}

// Reads the value that starts at `begin` of `line` (the value state
// machine). Columns in errors are counted in characters of the whole line.
std::variant<std::string, ParseFailure> parse_value(std::u32string_view line, std::size_t begin,
                                                    const Lookup& lookup) {
    // `name` is the state after a `$`, with or without letters read yet; `braced` is the state
    // between `${` and `}`.
    enum class Substitution { none, name, braced };

    std::string out;
    bool in_single = false;
    bool in_double = false;
    bool escaped = false;
    bool ending = false;
    Substitution substitution = Substitution::none;
    std::u32string name;

    // The looked-up text goes straight to the output and is not scanned again, so quotes, blanks
    // or `$` in it are plain characters. The name is cleared here because the next substitution
    // appends to the same buffer. An empty name, as from a lone `$` or `${}`, adds nothing.
    auto complete_substitution = [&] {
        const std::string key = text::encode_all(name);
        name.clear();
        substitution = Substitution::none;
        if (!key.empty()) out += lookup(key);
    };

    for (std::size_t i = begin; i < line.size(); ++i) {
        const char32_t c = line[i];
        // One unquoted blank ends the value for good: `A=x  # note` gives `x`, while `A=x y` is an
        // error. A `#` with no blank before it is ordinary text, so `A=x#y` gives `x#y`.
        if (ending) {
            if (is_blank(c)) continue;
            if (c == U'#') break;
            return failure_at(i, "only a comment may follow a blank that ends the value");
        }
        // This test comes before the quote tests so that an escaped quote is taken as text and
        // does not close or open anything.
        if (escaped) {
            escaped = false;
            switch (c) {
                case U'\\':
                case U'\'':
                case U'"':
                case U'$':
                case U' ':
                    text::encode(out, c);
                    continue;
                case U'n':
                    out.push_back('\n');
                    continue;
                default:
                    return failure_at(i, "unknown escape");
            }
        }
        // Inside single quotes nothing but the closing quote is special. Handling this state
        // before `$` and the backslash is what keeps both literal there.
        if (in_single) {
            if (c == U'\'') {
                in_single = false;
            } else {
                text::encode(out, c);
            }
            continue;
        }
        // Every character up to the `}` belongs to the name, quotes and blanks included, so this
        // must be tested before the double-quote state.
        if (substitution == Substitution::braced) {
            if (c == U'}') {
                complete_substitution();
            } else {
                name.push_back(c);
            }
            continue;
        }
        // An unbraced name takes letters and digits only. An underscore or dot ends it: `$DB_HOST`
        // looks up `DB` and then appends `_HOST`, whereas `${DB_HOST}` looks up the whole name. A
        // brace counts as an opening one only directly after the `$`.
        if (substitution == Substitution::name) {
            if (is_letter_or_digit(c)) {
                name.push_back(c);
                continue;
            }
            if (c == U'{' && name.empty()) {
                substitution = Substitution::braced;
                continue;
            }
            complete_substitution();
            // `c` keeps its usual meaning: fall through.
        }
        // Reached both inside double quotes and outside quotes, so substitution works in either
        // place.
        if (c == U'$') {
            substitution = Substitution::name;
            continue;
        }
        if (in_double) {
            if (c == U'"') {
                in_double = false;
            } else if (c == U'\\') {
                escaped = true;
            } else {
                text::encode(out, c);
            }
            continue;
        }
        // Quotes only switch state and add nothing themselves, so adjoining pieces make one value:
        // `a"b c"d` gives `ab cd`.
        if (c == U'\'') {
            in_single = true;
        } else if (c == U'"') {
            in_double = true;
        } else if (c == U'\\') {
            escaped = true;
        } else if (is_blank(c)) {
            ending = true;
        } else {
            text::encode(out, c);
        }
    }

    // Input that ends too early is reported at the line's last character. An unbraced name may end
    // with the line, so it is completed and not treated as an error.
    const std::size_t last = line.empty() ? 0 : line.size() - 1;
    if (in_single) return failure_at(last, "unterminated single quote");
    if (in_double) return failure_at(last, "unterminated double quote");
    if (substitution == Substitution::braced) return failure_at(last, "unterminated \"${\"");
    if (substitution == Substitution::name) complete_substitution();
    // A backslash at the very end of the line escapes nothing and is dropped.
    return out;
}

// Parses one decoded line (without its line end).
LineResult parse_line(std::u32string_view line, const Lookup& lookup) {
    std::size_t end = line.size();
    while (end > 0 && text::is_white_space(line[end - 1])) --end;
    line = line.substr(0, end);

    std::size_t pos = 0;
    auto skip_white_space = [&] {
        while (pos < line.size() && text::is_white_space(line[pos])) ++pos;
    };
    // Leaves `key` untouched when no key starts at `pos`; otherwise replaces it and moves `pos`
    // just past the key.
    auto read_key = [&](std::string& key) -> bool {
        if (pos >= line.size() || !is_key_start(line[pos])) return false;
        key.clear();
        while (pos < line.size() && is_key_char(line[pos])) {
            key.push_back(static_cast<char>(line[pos]));
            ++pos;
        }
        return true;
    };

    skip_white_space();
    if (pos >= line.size() || line[pos] == U'#') return std::monostate{};

    std::string key;
    if (!read_key(key)) return failure_at(pos, "expected a key");
    skip_white_space();
    // `export` is a prefix only when no `=` follows it: `export A=1` assigns `A`, while `export=1`
    // assigns a variable named `export`.
    if (key == "export" && (pos >= line.size() || line[pos] != U'=')) {
        if (!read_key(key)) return failure_at(pos, "expected a key after export");
        skip_white_space();
    }
    if (pos >= line.size() || line[pos] != U'=') return failure_at(pos, "expected \"=\"");
    ++pos;
    skip_white_space();

    // A `#` right at the start of the value opens a comment, even without a blank before it, so
    // `A=#x` assigns the empty string.
    if (pos >= line.size() || line[pos] == U'#') return Assignment{std::move(key), std::string()};
    auto value = parse_value(line, pos, lookup);
    if (auto* failure = std::get_if<ParseFailure>(&value)) return std::move(*failure);
    return Assignment{std::move(key), std::move(std::get<std::string>(value))};
}

}  // namespace

// ---------------------------------------------------------------------------

std::string Error::text() const {
    if (line == 0) return message;
    return "line " + std::to_string(line) + ": " + message;
}

Environment process_environment() {
    Environment env;
    env.get = [](const std::string& name) -> std::optional<std::string> {
        // Braced names may contain any character, so a lookup can ask for names no variable can
        // have. A NUL would also cut the name short in c_str() and read a different variable.
        if (name.empty() || name.find('=') != std::string::npos ||
            name.find('\0') != std::string::npos) {
            return std::nullopt;
        }
        const char* value = std::getenv(name.c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
    env.set = [](const std::string& name, const std::string& value) {
        if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
            throw std::system_error(errno, std::generic_category(), "setenv " + name);
        }
    };
    return env;
}

std::optional<Error> apply(std::istream& in, const Environment& env) {
    // Values that earlier lines of the file gave, for substitution.
    std::unordered_map<std::string, std::string> file_values;
    auto environment_value = [&](const std::string& name) -> std::optional<std::string> {
        auto value = env.get(name);
        if (value && text::is_valid_utf8(*value)) return value;
        return std::nullopt;
    };
    // The environment wins over the file. With `A=1` in the file and `A=2` already set, a later
    // `$A` gives 2. Unknown names become empty text, not an error.
    const Lookup lookup = [&](const std::string& name) -> std::string {
        if (name.empty()) return std::string();
        if (auto value = environment_value(name)) return std::move(*value);
        auto it = file_values.find(name);
        return it == file_values.end() ? std::string() : it->second;
    };

    std::size_t line_number = 0;
    try {
        std::string raw;
        while (std::getline(in, raw)) {
            ++line_number;
            if (!raw.empty() && raw.back() == '\r') raw.pop_back();
            const auto decoded = text::decode_all(raw);
            if (!decoded) return Error{line_number, "not valid UTF-8"};

            LineResult result = parse_line(*decoded, lookup);
            if (auto* failure = std::get_if<ParseFailure>(&result)) {
                return Error{line_number, std::move(failure->message)};
            }
            auto* assignment = std::get_if<Assignment>(&result);
            if (assignment == nullptr) continue;
            // setenv takes a C string and would silently cut the value at the NUL.
            if (assignment->value.find('\0') != std::string::npos) {
                return Error{line_number, "value contains a NUL character"};
            }
            // The file's own value is remembered even when the environment keeps its value. If a
            // key is repeated, the later line replaces the remembered value, but the variable set
            // by the first line stays.
            file_values[assignment->key] = assignment->value;
            if (!environment_value(assignment->key)) env.set(assignment->key, assignment->value);
        }
        // The loop also ends at the normal end of the file; bad() singles out a real read failure,
        // which belongs to the line after the last one read.
        if (in.bad()) return Error{line_number + 1, "read error"};
    } catch (const std::exception& e) {
        // Covers a throwing env.set too, which is then reported with the line whose assignment
        // failed.
        return Error{line_number, e.what()};
    }
    return std::nullopt;
}

std::optional<Error> apply_text(std::string_view text, const Environment& env) {
    std::istringstream in{std::string(text)};
    return dotenv::apply(in, env);
}

// The climb uses the path's text alone, so a relative `start` is searched only through its own
// components and then the working directory.
std::variant<std::filesystem::path, std::string> find(const std::filesystem::path& start) {
    std::filesystem::path dir = start;
    // "/a/b/" names the same directory as "/a/b".
    if (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();
    for (;;) {
        std::filesystem::path candidate = dir / ".env";
        struct stat st {};
        // stat follows symbolic links, so a dangling one gives ENOENT and counts as missing. A
        // directory named `.env` is passed over and the search goes on upwards.
        if (::stat(candidate.c_str(), &st) == 0) {
            if (S_ISREG(st.st_mode)) return candidate;
        } else if (errno != ENOENT) {
            return candidate.string() + ": " + text::os_error_message(errno);
        }
        std::filesystem::path parent = dir.parent_path();
        // The root is its own parent, so the loop stops only after the root itself has been
        // searched.
        if (parent == dir) break;
        dir = std::move(parent);
    }
    // The explicit std::string picks the error alternative; a bare literal would convert to a path
    // just as well and be ambiguous.
    return std::string("path not found");
}

std::variant<std::filesystem::path, std::string> load() {
    try {
        std::error_code ec;
        const std::filesystem::path cwd = std::filesystem::current_path(ec);
        if (ec) return "current directory: " + ec.message();

        auto found = find(cwd);
        if (auto* error = std::get_if<std::string>(&found)) return std::move(*error);
        const auto& path = std::get<std::filesystem::path>(found);

        // Opening a stream is not bound to set errno, so a value left from an earlier call could
        // otherwise be reported as the cause.
        errno = 0;
        std::ifstream in(path, std::ios::binary);
        if (!in) return path.string() + ": " + (errno ? text::os_error_message(errno) : "cannot open");

        if (auto error = dotenv::apply(in, process_environment())) {
            return path.string() + ": " + error->text();
        }
        return path;
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

}  // namespace dotenv
