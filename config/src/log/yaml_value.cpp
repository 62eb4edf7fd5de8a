/*
 * Loads one YAML document through yaml-cpp and turns it into a tree of typed values, then offers
 * readers that take those values out or throw an Error with path and position. parse() first
 * counts the documents, then loads the text and hands the root to convert(), which resolves plain
 * scalars and expands aliases into copies. Callers check a mapping's keys with Fields and pass
 * single values to the typed readers. Failures found in a value go through fail(), which adds the
 * path and mark that convert() stored in it.
 */
#include "log/yaml_value.hpp"

#include <sstream>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <fmt/format.h>

#include "text/ascii.hpp"
#include "text/debug_quote.hpp"

namespace zlog::yaml {

// The base class is initialized before the members, so the lambda reads `message` before it is
// moved into message_. An empty path and a line of 0 are left out of the text.
Error::Error(std::string message, const std::string& path, Mark mark)
    : std::runtime_error([&] {
          std::string s = path.empty() ? message : path + ": " + message;
          if (mark.line > 0) s += fmt::format(" at line {} column {}", mark.line, mark.column);
          return s;
      }()),
      message_(std::move(message)) {}

namespace {

// An empty range does not match, which keeps "", "-" and "+" from being read as integers.
bool all_of(std::string_view s, std::size_t from, bool (*pred)(char)) {
    if (from >= s.size()) return false;
    for (std::size_t i = from; i < s.size(); ++i) {
        if (!pred(s[i])) return false;
    }
    return true;
}
bool dec(char c) { return c >= '0' && c <= '9'; }
bool oct(char c) { return c >= '0' && c <= '7'; }
bool hex(char c) { return dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Core schema int: [-+]?[0-9]+ | 0o[0-7]+ | 0x[0-9a-fA-F]+
bool resolve_int(std::string_view s, Value& v) {
    unsigned base = 10;
    std::size_t digits = 0;
    bool negative = false;
    if (s.size() > 2 && s[0] == '0' && s[1] == 'o') {
        if (!all_of(s, 2, oct)) return false;
        base = 8;
        digits = 2;
    } else if (s.size() > 2 && s[0] == '0' && s[1] == 'x') {
        if (!all_of(s, 2, hex)) return false;
        base = 16;
        digits = 2;
    } else {
        if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
            negative = s[0] == '-';
            digits = 1;
        }
        if (!all_of(s, digits, dec)) return false;
    }
    v.type = Value::Type::integer;
    v.negative = negative;
    std::uint64_t n = 0;
    for (std::size_t i = digits; i < s.size(); ++i) {
        // Setting bit 0x20 turns an upper-case letter into lower case, so 'F' and 'f' both give
        // 15; 0x1F is 1 * 16 + 15 = 31.
        unsigned d = dec(s[i]) ? s[i] - '0' : (s[i] | 0x20) - 'a' + 10;
        // On overflow the number is still an integer by type, but `magnitude` holds a meaningless
        // remainder. Code that reads it has to look at `overflow` first.
        if (__builtin_mul_overflow(n, base, &n) || __builtin_add_overflow(n, d, &n)) {
            v.overflow = true;
            break;
        }
    }
    v.magnitude = n;
    // -0 counts as plain zero, so readers that refuse negative numbers accept it.
    if (n == 0) v.negative = false;
    return true;
}

// Core schema float: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)? and .inf/.nan.
bool is_float(std::string_view s) {
    static constexpr std::string_view specials[] = {
        ".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF",
        ".nan", ".NaN", ".NAN"};
    for (std::string_view sp : specials) {
        if (s == sp) return true;
    }
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t int_digits = 0;
    while (i < s.size() && dec(s[i])) ++i, ++int_digits;
    std::size_t frac_digits = 0;
    bool dot = false;
    if (i < s.size() && s[i] == '.') {
        dot = true;
        ++i;
        while (i < s.size() && dec(s[i])) ++i, ++frac_digits;
    }
    // At least one digit is needed on either side of the dot: "1." and ".5" pass, "." does not.
    if (int_digits == 0 && frac_digits == 0) return false;
    if (int_digits == 0 && !dot) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
        std::size_t exp_digits = 0;
        while (i < s.size() && dec(s[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    // Anything left over, as in "1.5s", makes the text a string.
    return i == s.size();
}

// The reader shares the node that an alias names; converting copies it. An
// alias inside the node that it names makes a cycle, and aliases of aliases
// multiply the copies (a few hundred bytes can stand for billions of nodes):
// both are refused, the second beyond a number of nodes that no configuration
// comes near.
constexpr std::size_t kMaxNodes = 100000;

// State shared by all the recursive convert() calls of one document. `open` finds cycles and
// `nodes` limits the total number of copies, so both have to be passed on by reference.
struct Budget {
    std::vector<YAML::Node> open;  // the nodes being converted, outermost first
    std::size_t nodes = 0;
};

Value convert(const YAML::Node& node, const std::string& path, Budget& budget) {
    Value v;
    v.path = path;
    // yaml-cpp counts lines and columns from 0, and its null mark holds -1, so adding one gives
    // either a 1-based position or 0 for unknown.
    v.mark = Mark{node.Mark().line + 1, node.Mark().column + 1};
    for (const YAML::Node& outer : budget.open) {
        // is() compares identity, not content. Only the chain of enclosing nodes is checked, so
        // two siblings may be aliases of the same anchor.
        if (outer.is(node)) throw Error("alias to a node that contains it", path, v.mark);
    }
    if (++budget.nodes > kMaxNodes) {
        throw Error(fmt::format("more than {} nodes once aliases are expanded", kMaxNodes), path,
                    v.mark);
    }
    budget.open.push_back(node);
    switch (node.Type()) {
        case YAML::NodeType::Undefined:
        case YAML::NodeType::Null:
            v.type = Value::Type::null;
            break;
        case YAML::NodeType::Scalar: {
            v.scalar = node.Scalar();
            v.type = Value::Type::string;
            // yaml-cpp gives plain scalars the tag "?" and quoted ones "!", so "30" in quotes
            // stays a string. An explicit tag also leaves the scalar a string.
            if (node.Tag() == "?") {  // plain: resolve by the core schema
                const std::string& s = v.scalar;
                if (s == "true" || s == "false") {
                    v.type = Value::Type::boolean;
                    v.boolean = s == "true";
                } else if (resolve_int(s, v)) {
                } else if (is_float(s)) {
                    v.type = Value::Type::floating;
                }
            }
            break;
        }
        case YAML::NodeType::Sequence: {
            v.type = Value::Type::sequence;
            std::size_t i = 0;
            for (const YAML::Node& item : node) {
                v.items.push_back(convert(item, fmt::format("{}[{}]", path, i++), budget));
            }
            break;
        }
        case YAML::NodeType::Map: {
            v.type = Value::Type::mapping;
            for (const auto& kv : node) {
                // The key comes first, as its text forms the path of the value. It carries the
                // path of the mapping itself and counts towards the node limit as well.
                Value key = convert(kv.first, path, budget);
                // A null, sequence or mapping used as a key has no text and shows as "?" in the
                // path.
                std::string child = key.is_scalar() ? key.scalar : std::string("?");
                if (!path.empty()) child = path + "." + child;
                Value value = convert(kv.second, child, budget);
                v.entries.emplace_back(std::move(key), std::move(value));
            }
            break;
        }
    }
    // Leaves the chain of open nodes again; without this, a later alias to a finished sibling
    // would be taken for a cycle. After an exception it does not matter, as the whole conversion
    // is given up.
    budget.open.pop_back();
    return v;
}

// Gives "`a`", "`a` or `b`" or "one of `a`, `b`, `c`". The list must not be empty; Fields handles
// that case before it calls this.
std::string one_of(std::initializer_list<std::string_view> names) {
    std::vector<std::string> quoted;
    for (std::string_view n : names) quoted.push_back(fmt::format("`{}`", n));
    if (quoted.size() == 1) return quoted[0];
    if (quoted.size() == 2) return quoted[0] + " or " + quoted[1];
    return "one of " + fmt::format("{}", fmt::join(quoted, ", "));
}

std::string key_text(const Value& key) {
    if (key.is_scalar()) return key.scalar;
    if (key.is_null()) return "~";
    return describe(key);
}

// Notes where each document starts and ignores the rest.
class DocumentStarts final : public YAML::EventHandler {
public:
    void OnDocumentStart(const YAML::Mark& mark) override { starts.push_back(mark); }
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  const std::string&) override {}
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                         YAML::EmitterStyle::value) override {}
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                    YAML::EmitterStyle::value) override {}
    void OnMapEnd() override {}

    std::vector<YAML::Mark> starts;
};

}  // namespace

Value parse(const std::string& text) {
    // The documents are counted up to the second, not loaded with LoadAll: on a
    // stream such as "," yaml-cpp 0.7 reports an empty document without taking
    // the character, again and again, and LoadAll collects them for ever.
    YAML::Node doc;
    try {
        std::istringstream in(text);
        YAML::Parser parser(in);
        DocumentStarts seen;
        // HandleNextDocument returns false at the end of the stream. Two starts are enough to
        // refuse the text, so the loop stops there.
        while (seen.starts.size() < 2 && parser.HandleNextDocument(seen)) {
        }
        if (seen.starts.empty()) throw Error("EOF while parsing a value", "", Mark{});
        if (seen.starts.size() > 1) {
            const YAML::Mark& at = seen.starts[1];
            // A second document at the position of the first means that the parser took no
            // character in between, so the character there is reported, not a second document.
            if (at.pos == seen.starts[0].pos) {
                throw Error("unexpected character", "", Mark{at.line + 1, at.column + 1});
            }
            throw Error(
                "deserializing from YAML containing more than one document is not supported", "",
                Mark{});
        }
        doc = YAML::Load(text);
    } catch (const YAML::Exception& e) {
        // Uses `msg`, as what() of a yaml-cpp exception already contains the position, which Error
        // appends itself. The Errors thrown above do not derive from YAML::Exception and pass
        // through this handler unchanged.
        throw Error(e.msg, "", Mark{e.mark.line + 1, e.mark.column + 1});
    }
    Budget budget;
    return convert(doc, "", budget);
}

void fail(const Value& at, std::string message) { throw Error(std::move(message), at.path, at.mark); }

std::string describe(const Value& v) {
    switch (v.type) {
        case Value::Type::null: return "null";
        case Value::Type::boolean: return fmt::format("boolean `{}`", v.boolean);
        case Value::Type::integer:
            // The magnitude is lost on overflow, so the source text is shown. Other integers are
            // shown in decimal: 0x1F reads as integer `31`.
            if (v.overflow) return fmt::format("integer `{}`", v.scalar);
            return fmt::format("integer `{}{}`", v.negative ? "-" : "", v.magnitude);
        case Value::Type::floating: return fmt::format("floating point `{}`", v.scalar);
        case Value::Type::string: return "string " + text::debug_quote(v.scalar);
        case Value::Type::sequence: return "sequence";
        case Value::Type::mapping: return "map";
    }
    return "value";
}

void invalid_type(const Value& v, std::string_view expected) {
    fail(v, fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

// Checks all keys up front, so an unknown key fails even if nobody asks for it. Keeps a reference
// to `v`, which therefore has to outlive this object.
Fields::Fields(const Value& v, std::initializer_list<std::string_view> allowed, bool null_ok)
    : v_(v) {
    // A section that is present but empty reads as null. It has no entries, so get() finds nothing
    // and require() reports the field as missing.
    if (v.is_null() && null_ok) return;
    if (v.type != Value::Type::mapping) invalid_type(v, "a map");
    for (std::size_t i = 0; i < v.entries.size(); ++i) {
        const Value& key = v.entries[i].first;
        std::string name = key_text(key);
        bool known = false;
        for (std::string_view a : allowed) known = known || a == name;
        if (!known) {
            if (allowed.size() == 0) fail(key, fmt::format("unknown field `{}`, there are no fields", name));
            fail(key, fmt::format("unknown field `{}`, expected {}", name, one_of(allowed)));
        }
        // Keys are compared by their text, so 1 and "1" are the same field. The error points to
        // the later one.
        for (std::size_t j = 0; j < i; ++j) {
            if (key_text(v.entries[j].first) == name) fail(key, fmt::format("duplicate field `{}`", name));
        }
    }
}

const Value* Fields::get(std::string_view key) const {
    for (const auto& [k, value] : v_.entries) {
        if (k.is_scalar() && k.scalar == key) return value.is_null() ? nullptr : &value;
    }
    return nullptr;
}

// Unlike get(), returns a null value as it is, so that the reader called next reports the wrong
// type instead of a missing field. The error for an absent key points to the mapping, as there is
// no value to point to.
const Value& Fields::require(std::string_view key) const {
    for (const auto& [k, value] : v_.entries) {
        if (k.is_scalar() && k.scalar == key) return value;
    }
    fail(v_, fmt::format("missing field `{}`", key));
}

// Works on a deep copy that keeps paths and marks, so errors found in the rest still name the
// place in the document. A value that is not a mapping comes back unchanged, for the next reader
// to judge.
Value without(const Value& v, std::initializer_list<std::string_view> keys) {
    Value out = v;
    if (out.type != Value::Type::mapping) return out;
    std::erase_if(out.entries, [&](const std::pair<Value, Value>& e) {
        for (std::string_view k : keys) {
            if (e.first.is_scalar() && e.first.scalar == k) return true;
        }
        return false;
    });
    return out;
}

std::string text(const Value& v) {
    if (!v.is_scalar()) invalid_type(v, "a string");
    // The text is as written in the document: 0x1F gives "0x1F", not 31.
    return v.scalar;
}

bool boolean(const Value& v) {
    if (v.type != Value::Type::boolean) invalid_type(v, "a boolean");
    return v.boolean;
}

std::uint32_t u32(const Value& v) {
    if (v.type != Value::Type::integer) invalid_type(v, "u32");
    // The type was right, so this reports an invalid value: 4294967295 passes, 4294967296 and -1
    // do not.
    if (v.negative || v.overflow || v.magnitude > UINT32_MAX) {
        fail(v, fmt::format("invalid value: {}, expected u32", describe(v)));
    }
    return static_cast<std::uint32_t>(v.magnitude);
}

Level level(const Value& v) {
    if (!v.is_scalar()) invalid_type(v, "a level name");
    // The lower-case copy is for the lookup; the error message below quotes the spelling in the
    // document.
    std::string name = text::ascii_lower(v.scalar);
    static constexpr std::pair<std::string_view, Level> levels[] = {
        {"off", Level::off},   {"error", Level::error}, {"warn", Level::warn},
        {"info", Level::info}, {"debug", Level::debug}, {"trace", Level::trace}};
    for (const auto& [n, l] : levels) {
        if (n == name) return l;
    }
    fail(v, fmt::format("unknown variant `{}`, expected one of `OFF`, `ERROR`, `WARN`, `INFO`, "
                        "`DEBUG`, `TRACE`",
                        v.scalar));
}

std::vector<std::string> text_list(const Value& v) {
    if (v.type != Value::Type::sequence) invalid_type(v, "a sequence");
    std::vector<std::string> out;
    // An item that is not a scalar fails with its own path, such as "list[1]".
    for (const Value& item : v.items) out.push_back(text(item));
    return out;
}

Duration duration(const Value& v) {
    // A bare number such as 30 is an integer by now and is refused here, before the duration
    // grammar sees it.
    if (v.type != Value::Type::string) invalid_type(v, "a duration");
    try {
        return parse_duration(v.scalar);
    } catch (const GrammarError& e) {
        // Throws the grammar's message again as an Error, which adds the path and position that
        // the grammar does not have.
        fail(v, e.what());
    }
}

// An integer is taken as the size itself, 0 included; a string goes through the size grammar.
// Floats, booleans and null are refused. The cases need no break, as each path returns or ends in
// a function that does not return.
std::uint64_t byte_size(const Value& v) {
    switch (v.type) {
        case Value::Type::integer:
            if (v.negative) fail(v, fmt::format("invalid value: {}, expected a non-negative number", describe(v)));
            if (v.overflow) fail(v, fmt::format("invalid value: {}, expected a byte size", describe(v)));
            return v.magnitude;
        case Value::Type::string:
            try {
                return parse_byte_size(v.scalar);
            } catch (const ByteSizeError& e) {
                fail(v, e.what());
            }
        default:
            invalid_type(v, "a size");
    }
}

}  // namespace zlog::yaml
