#include "api/v2_request.hpp"

#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <charconv>
#include <set>

#include "api/run_code.hpp"

namespace zembo_code::api {

namespace {

namespace json = boost::json;

// A member that is absent or null is not there.
const json::value* member(const json::object& object, std::string_view name) {
    const json::value* value = object.if_contains(name);
    return value == nullptr || value->is_null() ? nullptr : value;
}

// A string member, or the refusal that names it.
std::variant<std::optional<std::string>, V2Refusal> string_member(const json::object& object,
                                                                  std::string_view name,
                                                                  std::string_view where) {
    const json::value* value = member(object, name);
    if (value == nullptr) return std::optional<std::string>();
    if (!value->is_string()) {
        return bad_member(fmt::format("`{}{}` must be a string", where, name));
    }
    return std::optional<std::string>(std::string(value->as_string()));
}

bool plain_name(std::string_view name) {
    if (name.empty() || name.size() > kMostFileName || name == "." || name == "..") return false;
    for (const char c : name) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                             (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!allowed) return false;
    }
    return true;
}

std::string input_too_large(std::string_view where) {
    return fmt::format("`{}` is longer than {} bytes", where, kInputLimit);
}

}  // namespace

std::variant<V2Request, V2Refusal> read_v2_request(std::string_view body) {
    boost::system::error_code error;
    const json::value root = json::parse(body, error);
    if (error) return malformed_json("The body is not valid JSON: " + error.message());
    if (!root.is_object()) return bad_member("The body must be a JSON object");
    const json::object& object = root.as_object();
    V2Request request;

    for (auto [name, slot] : {std::pair{"lang", &request.lang}, std::pair{"code", &request.code},
                              std::pair{"input", &request.input}}) {
        auto read = string_member(object, name, "");
        if (auto* refusal = std::get_if<V2Refusal>(&read)) return std::move(*refusal);
        auto& text = std::get<std::optional<std::string>>(read);
        if (!text && std::string_view(name) != "input") {
            return bad_member(fmt::format("`{}` is missing", name));
        }
        if (text) *slot = std::move(*text);
    }

    std::size_t code_size = request.code.size();
    if (const json::value* files = member(object, "files")) {
        if (!files->is_array()) return bad_member("`files` must be an array");
        if (files->as_array().size() > kMostFiles) {
            return bad_member(fmt::format("`files` may hold at most {} files", kMostFiles));
        }
        std::set<std::string> names;
        for (std::size_t i = 0; i < files->as_array().size(); ++i) {
            const json::value& file = files->as_array()[i];
            const std::string where = fmt::format("files[{}].", i);
            if (!file.is_object()) return bad_member(fmt::format("`files[{}]` must be an object", i));
            auto name = string_member(file.as_object(), "name", where);
            if (auto* refusal = std::get_if<V2Refusal>(&name)) return std::move(*refusal);
            auto content = string_member(file.as_object(), "content", where);
            if (auto* refusal = std::get_if<V2Refusal>(&content)) return std::move(*refusal);
            auto& name_text = std::get<std::optional<std::string>>(name);
            auto& content_text = std::get<std::optional<std::string>>(content);
            if (!name_text) return bad_member(fmt::format("`{}name` is missing", where));
            if (!content_text) return bad_member(fmt::format("`{}content` is missing", where));
            if (!plain_name(*name_text)) {
                return bad_member(fmt::format(
                    "`{}name` must be 1 to {} of the characters A-Z a-z 0-9 . _ - and not . or ..",
                    where, kMostFileName));
            }
            if (!names.insert(*name_text).second) {
                return bad_member(fmt::format("`{}name`: two files are named {}", where, *name_text));
            }
            code_size += content_text->size();
            request.files.push_back({std::move(*name_text), std::move(*content_text)});
        }
    }

    if (const json::value* tests = member(object, "tests")) {
        if (!tests->is_array()) return bad_member("`tests` must be an array");
        if (tests->as_array().size() > kMostTests) {
            return bad_member(fmt::format("`tests` may hold at most {} tests", kMostTests));
        }
        for (std::size_t i = 0; i < tests->as_array().size(); ++i) {
            const json::value& test = tests->as_array()[i];
            const std::string where = fmt::format("tests[{}].", i);
            if (!test.is_object()) return bad_member(fmt::format("`tests[{}]` must be an object", i));
            auto input = string_member(test.as_object(), "input", where);
            if (auto* refusal = std::get_if<V2Refusal>(&input)) return std::move(*refusal);
            auto expected = string_member(test.as_object(), "expected", where);
            if (auto* refusal = std::get_if<V2Refusal>(&expected)) return std::move(*refusal);
            auto& input_text = std::get<std::optional<std::string>>(input);
            request.tests.push_back({input_text ? std::move(*input_text) : std::string(),
                                     std::move(std::get<std::optional<std::string>>(expected))});
        }
    }

    if (const json::value* timeout = member(object, "timeout")) {
        if (!timeout->is_int64() && !timeout->is_uint64()) {
            return bad_member("`timeout` must be a whole number of seconds");
        }
        // Past the signed range it is stored unsigned: far above any template's.
        if (timeout->is_uint64() || timeout->as_int64() < 1) {
            return bad_member("`timeout` must be at least 1 and at most the template's");
        }
        request.timeout = timeout->as_int64();
    }

    auto memory = string_member(object, "memory", "");
    if (auto* refusal = std::get_if<V2Refusal>(&memory)) return std::move(*refusal);
    request.memory = std::move(std::get<std::optional<std::string>>(memory));
    if (request.memory && !memory_bytes(*request.memory)) {
        return bad_member("`memory` must be a size such as \"64m\" (units b, k, m, g)");
    }

    // Sizes, once the shape is known.
    if (code_size > kCodeLimit) {
        return too_large(fmt::format("`code` and `files` together are longer than {} bytes",
                                     kCodeLimit));
    }
    if (request.input.size() > kInputLimit) return too_large(input_too_large("input"));
    for (std::size_t i = 0; i < request.tests.size(); ++i) {
        if (request.tests[i].input.size() > kInputLimit) {
            return too_large(input_too_large(fmt::format("tests[{}].input", i)));
        }
    }
    return request;
}

}  // namespace zembo_code::api
