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
#include "lang/run_tpl.hpp"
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
    for (fs::directory_iterator it("./lang", error), end; !error && it != end; it.increment(error)) {
        const fs::path& path = it->path();
        if (path.extension() != ".json") continue;
        std::string key = path.stem().string();
        if (!text::is_valid_utf8(key)) {
            LOG_WARN(kTarget, "lang/ holds a file whose name is not UTF-8 text; left out");
            continue;
        }
        keys.push_back(std::move(key));
    }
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
        auto found = find_template(key);
        if (auto* unreadable = std::get_if<UnreadableTemplate>(&found)) {
            leave_out(unreadable->description);
            continue;
        }
        if (!std::holds_alternative<TemplateText>(found)) continue;  // gone meanwhile
        const std::string& text = std::get<TemplateText>(found).text;
        auto tpl = zembo_compiler::read_run_tpl(text);
        if (auto* fault = std::get_if<std::string>(&tpl)) {
            leave_out(*fault);
            continue;
        }
        auto steps = zembo_compiler::read_run_steps(text);
        if (auto* fault = std::get_if<std::string>(&steps)) {
            leave_out(*fault);
            continue;
        }
        const auto& read = std::get<zembo_compiler::RunTpl>(tpl);
        const auto& step = std::get<zembo_compiler::RunSteps>(steps);
        json::object language;
        language["lang"] = key;
        language["name"] = template_name(text, key);
        language["timeout"] = read.timeout;
        language["memory"] = read.memory;
        language["tests"] = step.build.has_value() && step.run.has_value();
        list.push_back(std::move(language));
    }
    return json_response(json::serialize(list));
}

}  // namespace zembo_code::api
