#include "lang/json_record.hpp"

#include <fmt/format.h>

#include <boost/json/basic_parser_impl.hpp>
#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <system_error>

#include "text/debug_quote.hpp"

namespace zembo_compiler {

namespace {

namespace json = boost::json;

constexpr std::size_t kNoField = std::numeric_limits<std::size_t>::max();

// A float as clients expect to see it: shortest round-trip digits, ".0" on whole values.
std::string float_text(double value) {
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, ec == std::errc() ? end : buffer);
    if (text.find_first_of(".eni") == std::string::npos) {
        text += ".0";
    }
    if (const auto plus = text.find("e+"); plus != std::string::npos) {
        text.erase(plus + 1, 1);
    }
    return text;
}

std::string_view expected_text(FieldKind kind) {
    return kind == FieldKind::string || kind == FieldKind::string_or_null ? "a string" : "i32";
}

bool is_number_byte(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// SAX handler that fills the record's fields and stops at the first fault of the record's
// shape. The parser cannot tell the handler where it is, so the driver below tells it how
// many bytes it has fed (`consumed_`) when it needs a fault's position.
class RecordHandler {
public:
    static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();

    RecordHandler(std::string_view input, std::string_view struct_name,
                  std::span<const FieldSpec> fields)
        : input_(input), struct_name_(struct_name), fields_(fields), values_(fields.size()) {}

    void set_consumed(std::size_t consumed) { consumed_ = consumed; }
    const std::optional<std::string>& fault() const { return fault_; }
    std::size_t fault_offset() const { return fault_offset_; }
    // True when the fault is the record's own closing bracket's: a required
    // field missing, or an array of the wrong length.
    bool fault_at_close() const { return fault_at_close_; }
    std::vector<FieldValue> take_values() { return std::move(values_); }

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }

    bool on_object_begin(json::error_code& ec) { return on_container_begin(Mode::object, ec); }
    bool on_array_begin(json::error_code& ec) { return on_container_begin(Mode::array, ec); }

    bool on_object_end(std::size_t, json::error_code& ec) {
        if (--depth_ == 0) {
            for (std::size_t i = 0; i < fields_.size(); ++i) {
                if (fields_[i].required && !values_[i].present) {
                    fault_at_close_ = true;
                    return fail(fmt::format("missing field `{}`", fields_[i].name), consumed_, ec);
                }
            }
            return true;
        }
        return on_container_end();
    }

    bool on_array_end(std::size_t count, json::error_code& ec) {
        if (--depth_ == 0) {
            if (count != fields_.size()) {
                fault_at_close_ = true;
                return fail(fmt::format("invalid length {}, expected struct {} with {} elements",
                                        count, struct_name_, fields_.size()),
                            consumed_, ec);
            }
            return true;
        }
        return on_container_end();
    }

    bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
        if (depth_ == 1) key_.append(part.data(), part.size());
        return true;
    }

    bool on_key(json::string_view part, std::size_t, json::error_code& ec) {
        if (depth_ != 1) return true;
        key_.append(part.data(), part.size());
        field_ = kNoField;
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (fields_[i].name == key_) {
                if (values_[i].present) {
                    return fail(fmt::format("duplicate field `{}`", key_), consumed_, ec);
                }
                field_ = i;
                break;
            }
        }
        key_.clear();
        return true;
    }

    bool on_string_part(json::string_view part, std::size_t, json::error_code&) {
        if (wants_scalar()) text_.append(part.data(), part.size());
        return true;
    }

    bool on_string(json::string_view part, std::size_t, json::error_code& ec) {
        if (!wants_scalar()) return true;
        text_.append(part.data(), part.size());
        std::string text = std::move(text_);
        text_.clear();
        const std::size_t field = target();
        if (field == kNoField || !is_string_kind(fields_[field].kind)) {
            return mismatch(fmt::format("string {}", text::debug_quote(text)), consumed_, ec);
        }
        values_[field].text = std::move(text);
        return store(field);
    }

    bool on_number_part(json::string_view, json::error_code&) { return true; }

    bool on_int64(std::int64_t value, json::string_view, json::error_code& ec) {
        return on_integer(value, fmt::format("{}", value), ec);
    }

    bool on_uint64(std::uint64_t value, json::string_view, json::error_code& ec) {
        // Only values past the signed 64-bit range arrive here.
        return on_integer(std::nullopt, fmt::format("{}", value), ec);
    }

    bool on_double(double value, json::string_view, json::error_code& ec) {
        if (!wants_scalar()) return true;
        return mismatch(fmt::format("floating point `{}`", float_text(value)), number_end(), ec);
    }

    bool on_bool(bool value, json::error_code& ec) {
        if (!wants_scalar()) return true;
        return mismatch(fmt::format("boolean `{}`", value), consumed_, ec);
    }

    bool on_null(json::error_code& ec) {
        if (!wants_scalar()) return true;
        const std::size_t field = target();
        if (field != kNoField && fields_[field].kind == FieldKind::string_or_null) {
            values_[field].is_null = true;
            return store(field);
        }
        return mismatch("null", consumed_, ec);
    }

    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

private:
    enum class Mode { object, array };

    static bool is_string_kind(FieldKind kind) {
        return kind == FieldKind::string || kind == FieldKind::string_or_null;
    }

    // The field that the value being read belongs to; kNoField for a member that is
    // skipped and for the top-level value itself.
    std::size_t target() const {
        if (depth_ != 1) return kNoField;
        if (mode_ == Mode::object) return field_;
        return element_ < fields_.size() ? element_ : kNoField;
    }

    // True when a scalar at this point must be looked at: the top-level value, or a value
    // of a known field.
    bool wants_scalar() const { return depth_ == 0 || target() != kNoField; }

    // Marks the end of one value at the record's level.
    void value_done() {
        if (depth_ != 1) return;
        if (mode_ == Mode::object) {
            field_ = kNoField;
        } else {
            ++element_;
        }
    }

    bool store(std::size_t field) {
        values_[field].present = true;
        value_done();
        return true;
    }

    bool on_container_begin(Mode mode, json::error_code& ec) {
        if (depth_ == 0) {
            mode_ = mode;
            ++depth_;
            return true;
        }
        if (target() != kNoField) {
            return mismatch(mode == Mode::object ? "map" : "sequence", consumed_, ec);
        }
        ++depth_;
        return true;
    }

    bool on_container_end() {
        if (depth_ == 1) value_done();
        return true;
    }

    bool on_integer(std::optional<std::int64_t> value, const std::string& digits,
                    json::error_code& ec) {
        if (!wants_scalar()) return true;
        const std::size_t field = target();
        const std::string found = fmt::format("integer `{}`", digits);
        if (field == kNoField || is_string_kind(fields_[field].kind)) {
            return mismatch(found, number_end(), ec);
        }
        if (!value || *value < std::numeric_limits<std::int32_t>::min() ||
            *value > std::numeric_limits<std::int32_t>::max()) {
            return fail(fmt::format("invalid value: {}, expected i32", found), number_end(), ec);
        }
        if (fields_[field].kind == FieldKind::non_negative_i32 && *value < 0) {
            return fail(
                fmt::format("invalid value: {}, expected a non-negative number of seconds", found),
                number_end(), ec);
        }
        values_[field].number = static_cast<std::int32_t>(*value);
        return store(field);
    }

    // A value of the wrong type for the field, or a top-level value that is no record.
    bool mismatch(std::string_view found, std::size_t offset, json::error_code& ec) {
        const std::size_t field = target();
        const std::string expected = field == kNoField
                                         ? fmt::format("struct {}", struct_name_)
                                         : std::string(expected_text(fields_[field].kind));
        return fail(fmt::format("invalid type: {}, expected {}", found, expected), offset, ec);
    }

    bool fail(std::string description, std::size_t offset, json::error_code& ec) {
        fault_ = std::move(description);
        fault_offset_ = offset;
        ec = std::make_error_code(std::errc::invalid_argument);
        return false;
    }

    // A number is only known to have ended when the byte after it arrives; the fault
    // points at the number's last byte, not at that one.
    std::size_t number_end() const {
        if (consumed_ > 0 && consumed_ <= input_.size() && !is_number_byte(input_[consumed_ - 1])) {
            return consumed_ - 1;
        }
        return consumed_;
    }

    std::string_view input_;
    std::string_view struct_name_;
    std::span<const FieldSpec> fields_;
    std::vector<FieldValue> values_;
    std::size_t consumed_ = 0;
    std::size_t depth_ = 0;
    Mode mode_ = Mode::object;
    std::size_t field_ = kNoField;
    std::size_t element_ = 0;
    std::string key_;
    std::string text_;
    std::optional<std::string> fault_;
    std::size_t fault_offset_ = 0;
    bool fault_at_close_ = false;
};

using RecordParser = json::basic_parser<RecordHandler>;

json::parse_options parse_options() {
    json::parse_options options;
    options.max_depth = kMostNesting;
    return options;
}

// "<description> at line L column C" for the fault found after `offset` bytes: the line
// and column of the last byte taken.
std::string positioned(std::string_view description, std::string_view input, std::size_t offset) {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset && i < input.size(); ++i) {
        if (input[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    std::string text(description);
    text += " at line ";
    text += std::to_string(line);
    text += " column ";
    text += std::to_string(offset - line_start);
    return text;
}

// Parses the input again, one byte at a time from `start` on, so that the
// fault's position is known; the bytes before `start` go in one piece.
// Nothing when the fault lies among those.
std::optional<std::string> locate_fault_from(std::string_view input, std::string_view struct_name,
                                             std::span<const FieldSpec> fields,
                                             const std::string& fallback, std::size_t start) {
    static constexpr char kNothing = 0;
    RecordParser parser(parse_options(), input, struct_name, fields);
    json::error_code ec;
    const auto describe = [&](std::size_t offset) {
        const auto& fault = parser.handler().fault();
        if (fault) return positioned(*fault, input, parser.handler().fault_offset());
        return positioned(ec.message(), input, offset);
    };
    if (start > 0) {
        parser.handler().set_consumed(start);
        parser.write_some(true, input.data(), start, ec);
        if (ec) return std::nullopt;
    }
    for (std::size_t i = start; i < input.size(); ++i) {
        parser.handler().set_consumed(i + 1);
        parser.write_some(true, input.data() + i, 1, ec);
        if (ec) return describe(i + 1);
    }
    parser.handler().set_consumed(input.size());
    parser.write_some(false, input.empty() ? &kNothing : input.data() + input.size(), 0, ec);
    if (ec) return describe(input.size());
    return positioned(fallback, input, input.size());
}

// The first parse runs at full speed and only a faulty input pays for this
// one. That parse stopped at `stopped`, which is where the byte-wise one
// mostly finds the fault too; when it turns up earlier, that one starts over
// from the beginning.
std::string locate_fault(std::string_view input, std::string_view struct_name,
                         std::span<const FieldSpec> fields, const std::string& fallback,
                         std::size_t stopped) {
    std::size_t start = std::min(stopped, input.size());
    if (start > 0) {
        if (auto found = locate_fault_from(input, struct_name, fields, fallback, start)) {
            return *found;
        }
    }
    return *locate_fault_from(input, struct_name, fields, fallback, 0);
}

}  // namespace

std::variant<std::vector<FieldValue>, std::string> read_record(std::string_view json,
                                                               std::string_view struct_name,
                                                               std::span<const FieldSpec> fields) {
    static constexpr char kNothing = 0;
    RecordParser parser(parse_options(), json, struct_name, fields);
    parser.handler().set_consumed(json.size());
    json::error_code ec;
    const std::size_t taken =
        parser.write_some(false, json.empty() ? &kNothing : json.data(), json.size(), ec);
    if (ec) {
        // The parse stopped on that bracket, which a byte-wise parse takes last too.
        if (parser.handler().fault_at_close()) {
            return positioned(*parser.handler().fault(), json, taken + 1);
        }
        std::string fallback = parser.handler().fault().value_or(ec.message());
        return locate_fault(json, struct_name, fields, fallback, taken);
    }
    if (taken < json.size()) {
        // The parser stops at the first byte after the value and its trailing whitespace.
        return positioned("trailing characters", json, taken + 1);
    }
    return parser.handler().take_values();
}

}  // namespace zembo_compiler
