// The YAML document of the logging configuration file as a tree of values typed by
// the YAML 1.2 core schema (yaml-cpp reads it; this file decides the types), and the
// helpers that read records out of it with messages.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/grammar.hpp"
#include "log/log.hpp"

namespace zlog::yaml {

struct Mark {
    int line = 0;    // 1-based; 0 unknown
    int column = 0;  // 1-based
};

struct Value {
    enum class Type { null, boolean, integer, floating, string, sequence, mapping };

    // Declared, so that clang does not work out the implicit constructor while
    // Value, and so std::pair<Value, Value> in `entries`, is still incomplete.
    Value() = default;

    Type type = Type::null;
    std::string scalar;  // the scalar's text (all scalar types)
    bool boolean = false;
    bool negative = false;        // integer: sign
    std::uint64_t magnitude = 0;  // integer: absolute value
    bool overflow = false;        // integer: does not fit 64 bits
    std::vector<Value> items;                     // sequence
    std::vector<std::pair<Value, Value>> entries;  // mapping, in document order
    Mark mark;
    std::string path;  // "appenders.file.encoder", "" for the document

    bool is_null() const { return type == Type::null; }
    bool is_scalar() const {
        return type != Type::null && type != Type::sequence && type != Type::mapping;
    }
};

// A fault found while reading the document. what() is the full text:
// "<path>: <message> at line L column C" (path and position when known).
class Error : public std::runtime_error {
public:
    Error(std::string message, const std::string& path, Mark mark);
    // The bare message without path and position ("missing field `path`").
    const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

// Parses one YAML document; throws Error for syntax errors, an empty stream and
// more than one document.
Value parse(const std::string& text);

[[noreturn]] void fail(const Value& at, std::string message);
// "integer `30`", "string \"x\"", "null", "boolean `true`", "floating point `1.5`",
// "sequence", "map".
std::string describe(const Value& v);
[[noreturn]] void invalid_type(const Value& v, std::string_view expected);

// A mapping with a fixed list of keys: rejects unknown and duplicate keys.
class Fields {
public:
    // `v` must be a mapping (null reads as an empty mapping when `null_ok`).
    Fields(const Value& v, std::initializer_list<std::string_view> allowed, bool null_ok = true);
    // The value of `key`; nullptr when absent or null.
    const Value* get(std::string_view key) const;
    // The value of `key`; throws "missing field `key`" when absent.
    const Value& require(std::string_view key) const;
    const Value& self() const { return v_; }

private:
    const Value& v_;
};

// The mapping `v` without the listed keys (for component mappings whose `kind`
// and `filters` are read by the caller).
Value without(const Value& v, std::initializer_list<std::string_view> keys);

// Scalars of any type give their text; otherwise "invalid type: ..., expected a string".
std::string text(const Value& v);
bool boolean(const Value& v);
std::uint32_t u32(const Value& v);
// Level names, case-insensitive.
Level level(const Value& v);
std::vector<std::string> text_list(const Value& v);
// The `refresh_rate` value.
Duration duration(const Value& v);
// The `limit` of a size trigger.
std::uint64_t byte_size(const Value& v);

}  // namespace zlog::yaml
