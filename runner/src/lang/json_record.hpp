// A strict reader of one flat JSON record: the form in which templates and run requests
// arrive. Faults are described in the usual words of strict record readers,
// each with the line and column where it was found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zembo_compiler {

enum class FieldKind {
    string,            // a JSON string
    string_or_null,    // a JSON string or null
    i32,               // a JSON integer within the signed 32-bit range
    non_negative_i32,  // the same, zero or more (a count of seconds)
};

// The deepest nesting a request body may hold, the body itself counted as one: 128 arrays and
// objects. Both APIs take it, ignored members included; a deeper body is refused as "too deep".
inline constexpr std::size_t kMostNesting = 128;

struct FieldSpec {
    std::string_view name;
    FieldKind kind;
    bool required;
};

struct FieldValue {
    bool present = false;
    bool is_null = false;
    std::string text;
    std::int32_t number = 0;
};

// Reads `json` as one record named `struct_name` with `fields`, and returns one value per
// field, in field order, or the description of the first fault.
//
// The record is an object (members not in `fields` are ignored whatever their value, a
// known member given twice is refused, a missing required member is named, the first in
// field order when several are missing) or an array of exactly fields.size() elements in
// field order. Only whitespace may follow it. Descriptions read like
// "missing field `cmd` at line 1 column 42"; syntax faults keep the JSON parser's words.
// The column is that of the last byte taken when the fault was found (line 1 column 0 for
// empty input).
std::variant<std::vector<FieldValue>, std::string> read_record(std::string_view json,
                                                               std::string_view struct_name,
                                                               std::span<const FieldSpec> fields);

}  // namespace zembo_compiler
