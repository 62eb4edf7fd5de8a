// Fuzz target: the reader of run requests (read_code_info), fed raw bodies.
// Besides memory and UB faults it checks that a refusal names its position and
// that an accepted body is JSON whose members hold exactly the texts read.
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "api/code_info.hpp"
#include "fuzz_check.hpp"
#include "position.hpp"

namespace json = boost::json;
using zembo_code::api::CodeInfo;

namespace {

// The member as JSON has it: absent, null, or a string.
std::optional<std::string> text_or_null(const json::value* v) {
    if (v == nullptr || v->is_null()) return std::nullopt;
    FUZZ_CHECK(v->is_string());
    return std::string(v->get_string());
}

// The same body read by a general JSON parser gives the same record.
void check_against_json(std::string_view body, const CodeInfo& info) {
    json::parse_options options;
    options.max_depth = 10000;
    json::error_code ec;
    json::value doc = json::parse(body, ec, {}, options);
    FUZZ_CHECK(!ec);
    const json::value *lang = nullptr, *code = nullptr, *input = nullptr;
    if (const json::object* object = doc.if_object()) {
        lang = object->if_contains("lang");
        code = object->if_contains("code");
        input = object->if_contains("input");
    } else {
        const json::array* array = doc.if_array();
        FUZZ_CHECK(array != nullptr && array->size() == 3);
        lang = &(*array)[0];
        code = &(*array)[1];
        input = &(*array)[2];
    }
    FUZZ_CHECK(lang != nullptr && lang->is_string() && lang->get_string() == info.lang);
    FUZZ_CHECK(code != nullptr && code->is_string() && code->get_string() == info.code);
    FUZZ_CHECK(text_or_null(input) == info.input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body = zembo_fuzz::as_text(data, size);
    auto result = zembo_code::api::read_code_info(body);
    if (const auto* fault = std::get_if<std::string>(&result)) {
        FUZZ_CHECK(zembo_fuzz::ends_with_position(*fault));
        return 0;
    }
    check_against_json(body, std::get<CodeInfo>(result));
    return 0;
}
