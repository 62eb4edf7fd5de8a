/*
 * Converts a run template between JSON text and RunTpl, and reads its optional steps separately.
 * read_run_tpl leaves syntax, types and required members to read_record, then moves the returned
 * values into the struct by position. read_run_steps looks up its two members by name, since the
 * strict reader ignores them as unknown. Both readers return either the result or a fault's
 * description, so callers must check which alternative they hold.
 */
#include "lang/run_tpl.hpp"

#include <array>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "lang/json_record.hpp"

namespace zembo_compiler {

namespace {

// The order is a contract: read_run_tpl picks values by index, and the array form of a template
// follows it too. A moved or inserted entry needs the indexes below changed with it.
constexpr std::array<FieldSpec, 7> kFields{{
    {"image", FieldKind::string, true},
    {"file", FieldKind::string, true},
    {"prev_cmd", FieldKind::string_or_null, false},
    {"cmd", FieldKind::string, true},
    {"timeout", FieldKind::non_negative_i32, true},
    {"memory", FieldKind::string, true},
    {"cpuset", FieldKind::string, true},
}};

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
    // Null and absent both leave prev_cmd unset, while an empty string stays set and is written
    // back as "".
    if (values[2].present && !values[2].is_null) {
        tpl.prev_cmd = std::move(values[2].text);
    }
    tpl.cmd = std::move(values[3].text);
    tpl.timeout = values[4].number;
    tpl.memory = std::move(values[5].text);
    tpl.cpuset = std::move(values[6].text);
    return tpl;
}

std::variant<RunSteps, std::string> read_run_steps(std::string_view json) {
    boost::system::error_code error;
    const boost::json::value value = boost::json::parse(json, error);
    // Text that does not parse gives no steps, not a fault; read_run_tpl is the one that describes
    // syntax errors.
    if (error) return RunSteps{};
    return read_run_steps(value);
}

std::variant<RunSteps, std::string> read_run_steps(const boost::json::value& value) {
    namespace js = boost::json;
    RunSteps steps;
    if (!value.is_object()) return steps;
    const js::object& object = value.as_object();
    // The first fault ends the loop, so when both members are numbers only `build` is named.
    for (auto [name, slot] : {std::pair{"build", &steps.build}, std::pair{"run", &steps.run}}) {
        const js::value* member = object.if_contains(name);
        if (member == nullptr || member->is_null()) continue;
        if (!member->is_string()) return std::string("`") + name + "` is not a string";
        *slot = std::string(member->as_string());
    }
    return steps;
}

std::string write_run_tpl(const RunTpl& tpl) {
    // Boost.JSON keeps the members in the order they are added: record order.
    namespace json = boost::json;
    json::object object;
    object.reserve(kFields.size());
    object.emplace("image", json::string_view(tpl.image));
    object.emplace("file", json::string_view(tpl.file));
    object.emplace("prev_cmd", tpl.prev_cmd ? json::value(json::string_view(*tpl.prev_cmd))
                                            : json::value(nullptr));
    object.emplace("cmd", json::string_view(tpl.cmd));
    object.emplace("timeout", tpl.timeout);
    object.emplace("memory", json::string_view(tpl.memory));
    object.emplace("cpuset", json::string_view(tpl.cpuset));
    return json::serialize(object);
}

}  // namespace zembo_compiler
