// The run request intake: the media-type test and the reading of CodeInfo.
#include <gtest/gtest.h>

#include <regex>

#include "api/code_info.hpp"
#include "http/media_type.hpp"

namespace zembo_code {
namespace {

// Runs tables of header values through is_json_media_type and tables of request texts through
// read_code_info. The latter returns a variant: index 0 holds a CodeInfo, index 1 the description
// of the refusal. The tests assert the index before they call std::get, which throws on the
// alternative that is not held.
TEST(MediaType, JsonAndPlusJsonOnly) {
    struct Case {
        std::optional<std::string> value;
        bool ok;
    };
    // A malformed parameter spoils an otherwise good type: "; charset" has no value and is
    // refused, while the quoted "utf-8" passes. The name before +json may be empty.
    const std::vector<Case> cases = {
        {"application/json", true},
        {"Application/JSON", true},
        {"application/json; charset=utf-8", true},
        {"application/json;charset=\"utf-8\"", true},
        {"application/problem+json", true},
        {"application/PROBLEM+JSON", true},
        {" application/json ", true},
        {"text/json", false},
        {"application/jsonp", false},
        {"application/+json", true},
        {"application/json/x", false},
        {"application", false},
        {"application/", false},
        {"", false},
        {std::nullopt, false},
        {"application/json; charset", false},
        {"application/json\x01", false},
        {"application/json; a=\xc3\xa9", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<none>"));
        // Stays nullopt for an absent header, which is a different input from an empty one.
        // Otherwise it views the string inside cases, which outlives the call.
        std::optional<std::string_view> view;
        if (c.value) view = *c.value;
        EXPECT_EQ(http::is_json_media_type(view), c.ok);
    }
}

TEST(CodeInfoReading, AcceptedForms) {
    struct Case {
        std::string json;
        std::string lang, code;
        std::optional<std::string> input;
    };
    // An array is read by position as lang, code, input. In an object, names are case-sensitive
    // and unknown members are skipped whatever their type, so "Lang":1 does no harm. A null input
    // and an absent one both give nullopt.
    const std::vector<Case> cases = {
        {R"j({"lang":"python","code":"print(1)","input":"x"})j", "python", "print(1)", "x"},
        {R"({"lang":"c","code":""})", "c", "", std::nullopt},
        {R"({"lang":"c","code":"","input":null})", "c", "", std::nullopt},
        {R"({"Lang":1,"lang":"c","extra":{"deep":[1,{"x":null}]},"code":" a "} )", "c", " a ",
         std::nullopt},
        {"\n\t{ \"code\" : \"\\u00e9\\n\" , \"lang\" : \"\" }\r\n", "", "é\n", std::nullopt},
        {R"(["bash","echo","in"])", "bash", "echo", "in"},
        {R"(["bash","echo",null])", "bash", "echo", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto result = api::read_code_info(c.json);
        ASSERT_EQ(result.index(), 0u) << std::get<1>(result);
        const auto& info = std::get<api::CodeInfo>(result);
        EXPECT_EQ(info.lang, c.lang);
        EXPECT_EQ(info.code, c.code);
        EXPECT_EQ(info.input, c.input);
    }
}

TEST(CodeInfoReading, RefusalsNameTheFaultAndPosition) {
    struct Case {
        std::string json;
        std::string description;
    };
    // Columns count from 1 and point at the last character read. In the duplicate `code` case the
    // second name fills columns 24 to 29, so its closing quote gives 29; a missing field is
    // noticed at the closing bracket.
    const std::vector<Case> cases = {
        {R"({"code":"x"})", "missing field `lang` at line 1 column 12"},
        {R"({})", "missing field `lang` at line 1 column 2"},
        {R"({"lang":"x"})", "missing field `code` at line 1 column 12"},
        {R"({"lang":"x","code":"y","code":"z"})", "duplicate field `code` at line 1 column 29"},
        {R"({"lang":"x","lang":"y","code":"z"})", "duplicate field `lang` at line 1 column 18"},
        {R"({"lang":"x","code":5})", "invalid type: integer `5`, expected a string at line 1 column 20"},
        {R"({"lang":"x","code":"y","input":[]})",
         "invalid type: sequence, expected a string at line 1 column 32"},
        {R"("text")", "invalid type: string \"text\", expected struct CodeInfo at line 1 column 6"},
        {R"(["a","b"])", "invalid length 2, expected struct CodeInfo with 3 elements at line 1 column 9"},
        {"{\"lang\":\"x\",\n\"code\":true}", "invalid type: boolean `true`, expected a string at line 2 column 11"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto result = api::read_code_info(c.json);
        ASSERT_EQ(result.index(), 1u);
        EXPECT_EQ(std::get<std::string>(result), c.description);
    }
}

TEST(CodeInfoReading, SyntaxFaultsCarryAPosition) {
    // The texts are empty, unclosed, followed by a second object, invalid UTF-8, and ended by a
    // trailing comma.
    for (std::string json : {"", "{", R"({"lang":"x","code":"y"}{})", "{\"lang\":\"\xff\"}",
                             R"({"lang":"x","code":"y",})"}) {
        SCOPED_TRACE(json);
        auto result = api::read_code_info(json);
        ASSERT_EQ(result.index(), 1u);
        // Only the position at the end of the message is pinned; the wording before it may change.
        EXPECT_TRUE(std::regex_search(std::get<std::string>(result),
                                      std::regex(" at line \\d+ column \\d+$")))
            << std::get<std::string>(result);
    }
}

}  // namespace
}  // namespace zembo_code
