/*
 * Turns a JSON body into a CodeInfo by handing a field table to the shared record reader and
 * moving the texts out by position.
 */
#include "api/code_info.hpp"

#include <array>

#include "lang/json_record.hpp"

namespace zembo_code::api {
namespace {

using zembo_compiler::FieldKind;
using zembo_compiler::FieldSpec;

// The order matters: read_code_info takes values[0], [1] and [2] as lang, code and input.
constexpr std::array<FieldSpec, 3> kFields{{
    {"lang", FieldKind::string, true},
    {"code", FieldKind::string, true},
    {"input", FieldKind::string_or_null, false},
}};

}  // namespace

std::variant<CodeInfo, std::string> read_code_info(std::string_view json) {
    auto result = zembo_compiler::read_record(json, "CodeInfo", kFields);
    if (auto* error = std::get_if<std::string>(&result)) return std::move(*error);
    auto& values = std::get<0>(result);
    CodeInfo info;
    info.lang = std::move(values[0].text);
    info.code = std::move(values[1].text);
    if (values[2].present && !values[2].is_null) info.input = std::move(values[2].text);
    return info;
}

}  // namespace zembo_code::api
