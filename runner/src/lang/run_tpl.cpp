#include "lang/run_tpl.hpp"

#include <fmt/format.h>

#include <array>

#include "lang/json_record.hpp"

namespace zembo_compiler {

namespace {

constexpr std::array<FieldSpec, 7> kFields{{
    {"image", FieldKind::string, true},
    {"file", FieldKind::string, true},
    {"prev_cmd", FieldKind::string_or_null, false},
    {"cmd", FieldKind::string, true},
    {"timeout", FieldKind::non_negative_i32, true},
    {"memory", FieldKind::string, true},
    {"cpuset", FieldKind::string, true},
}};

void append_json_string(std::string& out, std::string_view text) {
    out.push_back('"');
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

}  // namespace

std::variant<RunTpl, std::string> read_run_tpl(std::string_view json) {
    auto result = read_record(json, "RunTpl", kFields);
    if (auto* fault = std::get_if<std::string>(&result)) {
        return std::move(*fault);
    }
    auto& values = std::get<std::vector<FieldValue>>(result);
    RunTpl tpl;
    tpl.image = std::move(values[0].text);
    tpl.file = std::move(values[1].text);
    if (values[2].present && !values[2].is_null) {
        tpl.prev_cmd = std::move(values[2].text);
    }
    tpl.cmd = std::move(values[3].text);
    tpl.timeout = values[4].number;
    tpl.memory = std::move(values[5].text);
    tpl.cpuset = std::move(values[6].text);
    return tpl;
}

std::string write_run_tpl(const RunTpl& tpl) {
    std::string out = "{\"image\":";
    append_json_string(out, tpl.image);
    out += ",\"file\":";
    append_json_string(out, tpl.file);
    out += ",\"prev_cmd\":";
    if (tpl.prev_cmd) {
        append_json_string(out, *tpl.prev_cmd);
    } else {
        out += "null";
    }
    out += ",\"cmd\":";
    append_json_string(out, tpl.cmd);
    out += fmt::format(",\"timeout\":{},\"memory\":", tpl.timeout);
    append_json_string(out, tpl.memory);
    out += ",\"cpuset\":";
    append_json_string(out, tpl.cpuset);
    out += '}';
    return out;
}

}  // namespace zembo_compiler
