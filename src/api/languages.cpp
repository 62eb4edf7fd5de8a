/*
 * Lists the language templates as JSON, rebuilt from the directory at each call. template_keys
 * collects the sorted file stems, then languages_response reads each template by its key and turns
 * the valid ones into objects. A template that can't be read costs its own entry and a warning,
 * not the whole reply.
 */
#include "api/languages.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "api/template_file.hpp"
#include "api/v2_error.hpp"
#include "log/log.hpp"
#include "text/utf8.hpp"

namespace zembo_code::api {

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr std::string_view kTarget = "zembo_code::api";

std::vector<std::string> template_keys() {
    std::vector<std::string> keys;
    std::error_code error;
    // With the error_code overloads a missing or unreadable ./lang doesn't throw: the loop ends
    // and the keys found so far are returned, perhaps none.
    for (fs::directory_iterator it("./lang", error), end; !error && it != end; it.increment(error)) {
        const fs::path& path = it->path();
        if (path.extension() != ".json") continue;
        std::string key = path.stem().string();
        // JSON text has to be UTF-8, and the key becomes part of it.
        if (!text::is_valid_utf8(key)) {
            LOG_WARN(kTarget, "lang/ holds a file whose name is not UTF-8 text; left out");
            continue;
        }
        keys.push_back(std::move(key));
    }
    // Directory order is unspecified; sorting keeps the list stable between calls.
    std::sort(keys.begin(), keys.end());
    return keys;
}

}  // namespace

http::Response languages_response() {
    json::array list;
    for (const std::string& key : template_keys()) {
        const auto leave_out = [&key](std::string_view why) {
            LOG_WARN(kTarget, "lang/{}.json is not a valid template, left out of the list: {}", key,
                     why);
        };
        auto read = read_language(key);
        if (auto* unreadable = std::get_if<UnreadableTemplate>(&read)) {
            leave_out(unreadable->description);
            continue;
        }
        if (!std::holds_alternative<Language>(read)) continue;  // gone meanwhile
        const Language& found = std::get<Language>(read);
        json::object language;
        language["lang"] = key;
        language["name"] = found.name;
        language["timeout"] = found.tpl.timeout;
        language["memory"] = found.tpl.memory;
        // Both steps are needed: a template with only `run` gives false.
        language["tests"] = found.steps.build.has_value() && found.steps.run.has_value();
        list.push_back(std::move(language));
    }
    return json_response(json::serialize(list));
}

}  // namespace zembo_code::api
