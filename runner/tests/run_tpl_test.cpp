// Reading and writing templates, and the record reader under them.
#include "lang/run_tpl.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "lang/json_record.hpp"

namespace zembo_compiler {
namespace {

// Feeds JSON text to read_run_tpl, read_run_steps and the read_record beneath them, and compares
// either the parsed values or the exact fault wording, position included. Each reader returns a
// variant, so a test first settles which alternative it holds and then takes it out with std::get.
// Accepted templates are mostly judged by passing them through write_run_tpl, whose compact output
// shows all seven fields in one comparison. Most tests are tables of cases run in a loop, where
// SCOPED_TRACE names the case that failed. The tests share no mutable state and can run in any
// order.
constexpr std::string_view kGood =
    R"({"image":"i","file":"f","cmd":"c","timeout":5,"memory":"m","cpuset":"0"})";

// Reduces a read to one comparable string. A template that was wrongly accepted comes back as the
// marker "<accepted>", so it fails as an ordinary text mismatch that also shows the expected
// fault.
std::string fault_of(std::string_view json) {
    auto result = read_run_tpl(json);
    if (auto* fault = std::get_if<std::string>(&result)) return *fault;
    return "<accepted>";
}

// Pins the order of checks as well as the wording. Type, value and duplicate faults are raised
// while members are being read, but a missing field can be known only at the closing brace, so
// {"image":5} reports the integer although other fields are absent too.
TEST(ReadRunTpl, DescribesEveryFaultWithItsPosition) {
    struct Case {
        std::string_view json;
        std::string_view fault;
    };
    // Columns count bytes from 1 on the current line. A scalar of the wrong type is placed at its
    // last byte: the value 10.5 fills columns 45 to 48, so 48 is reported. A map or sequence is
    // placed at its opening bracket, a duplicate at the closing quote of the second key, and a
    // missing field or wrong array length at the closing bracket. Input that ends early gives the
    // bytes seen on the last line, hence column 0 for empty text.
    const Case cases[] = {
        {"", "incomplete JSON at line 1 column 0"},
        {"  \n ", "incomplete JSON at line 2 column 1"},
        {"{", "incomplete JSON at line 1 column 1"},
        {"{\"image\" \"x\"}", "syntax error at line 1 column 10"},
        {"{\"image\":\"x\",}", "syntax error at line 1 column 14"},
        {"{\"image\":\"\xff\"}", "syntax error at line 1 column 11"},
        {"5", "invalid type: integer `5`, expected struct RunTpl at line 1 column 1"},
        {"\"x\"", "invalid type: string \"x\", expected struct RunTpl at line 1 column 3"},
        {"null", "invalid type: null, expected struct RunTpl at line 1 column 4"},
        {"true", "invalid type: boolean `true`, expected struct RunTpl at line 1 column 4"},
        {R"({"image":"i","file":"f","cmd":"c","timeout":5,"memory":"m","cpuset":"0"} x)",
         "trailing characters at line 1 column 74"},
        {"{\"image\":\"i\",\"file\":\"f\",\"cmd\":\"c\",\"timeout\":5,\"memory\":\"m\",\"cpuset\":"
         "\"0\"}"
         "\n {}",
         "trailing characters at line 2 column 2"},
        {R"({"image":"i","file":"f","cmd":"c","timeout":5,"memory":"m"})",
         "missing field `cpuset` at line 1 column 59"},
        // Several missing: the first in field order is named.
        {"{}", "missing field `image` at line 1 column 2"},
        {"{\n  \"image\": \"i\"\n}", "missing field `file` at line 3 column 1"},
        {R"({"image":"i","image":"j"})", "duplicate field `image` at line 1 column 20"},
        {R"({"image":5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
        {R"({"image":{},"file":"f"})", "invalid type: map, expected a string at line 1 column 10"},
        {R"({"image":[1]})", "invalid type: sequence, expected a string at line 1 column 10"},
        {R"({"image":true})",
         "invalid type: boolean `true`, expected a string at line 1 column 13"},
        {R"({"image":null})", "invalid type: null, expected a string at line 1 column 13"},
        {R"({"prev_cmd":5})", "invalid type: integer `5`, expected a string at line 1 column 13"},
        {R"({"image":"a\"b\nc\u0001"})", "missing field `file` at line 1 column 25"},
        {R"({"image":"i","file":"f","cmd":"c","timeout":10.5,"memory":"m","cpuset":"0"})",
         "invalid type: floating point `10.5`, expected i32 at line 1 column 48"},
        {R"({"image":"i","file":"f","cmd":"c","timeout":1e3,"memory":"m","cpuset":"0"})",
         "invalid type: floating point `1000.0`, expected i32 at line 1 column 47"},
        {R"({"image":"i","file":"f","cmd":"c","timeout":"10","memory":"m","cpuset":"0"})",
         "invalid type: string \"10\", expected i32 at line 1 column 48"},
        {R"({"image":"i","file":"f","cmd":"c","timeout":2147483648,"memory":"m","cpuset":"0"})",
         "invalid value: integer `2147483648`, expected i32 at line 1 column 54"},
        {R"({"image":"i","file":"f","cmd":"c","timeout":-2147483649,"memory":"m","cpuset":"0"})",
         "invalid value: integer `-2147483649`, expected i32 at line 1 column 55"},
        {R"({"image":"i","file":"f","cmd":"c","timeout":-1,"memory":"m","cpuset":"0"})",
         "invalid value: integer `-1`, expected a non-negative number of seconds at line 1 "
         "column 46"},
        {"{\n  \"image\": \"i\",\n  \"timeout\": 1.25\n}",
         "invalid type: floating point `1.25`, expected i32 at line 3 column 17"},
        {R"(["i","f",null,"c",1,"m"])",
         "invalid length 6, expected struct RunTpl with 7 elements at line 1 column 24"},
        {R"(["i","f",null,"c",1,"m","0",8])",
         "invalid length 8, expected struct RunTpl with 7 elements at line 1 column 30"},
        {R"(["i",5])", "invalid type: integer `5`, expected a string at line 1 column 6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        // The whole message is compared, so a change of wording, quoting or column in the reader
        // has to be matched in the table.
        EXPECT_EQ(fault_of(c.json), c.fault);
    }
}

// Covers the two accepted forms: an object with its members in any order, and an array of exactly
// seven elements in field order, where null holds the place of an absent prev_cmd.
TEST(ReadRunTpl, ReadsObjectsAndArrays) {
    struct Case {
        std::string_view json;
        std::string_view compact;
    };
    const Case cases[] = {
        {kGood,
         R"({"image":"i","file":"f","prev_cmd":null,"cmd":"c",)"
         R"("timeout":5,"memory":"m","cpuset":"0"})"},
        // Unknown members are skipped whatever they hold; null prev_cmd is no prev_cmd.
        {" {\"x\":{\"a\":[1,{\"image\":null}],\"cmd\":5},\"image\":\"i\",\"file\":\"f\","
         "\"prev_cmd\":null,\"cmd\":\"c\",\"timeout\":0,\"memory\":\"m\",\"cpuset\":\"0\","
         "\"z\":1.5,\"z\":true}\r\n\t ",
         R"({"image":"i","file":"f","prev_cmd":null,"cmd":"c",)"
         R"("timeout":0,"memory":"m","cpuset":"0"})"},
        {R"(["img","a b",  "cd /x\n", "run\nmore", 2147483647, "1g", "0-1"])",
         R"({"image":"img","file":"a b","prev_cmd":"cd /x\n","cmd":"run\nmore",)"
         R"("timeout":2147483647,"memory":"1g","cpuset":"0-1"})"},
        {R"({"cpuset":"0","memory":"m","timeout":3,"cmd":"c",)"
         R"("prev_cmd":"p \"q\" \\ \u4e2d","file":"$cap1.$ext","image":"i"})",
         R"({"image":"i","file":"$cap1.$ext","prev_cmd":"p \"q\" \\ 中","cmd":"c",)"
         R"("timeout":3,"memory":"m","cpuset":"0"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        auto result = read_run_tpl(c.json);
        // The streamed std::get is evaluated only when the assertion fails, when the variant holds
        // the fault string. On success it would throw, as the variant then holds a RunTpl.
        ASSERT_TRUE(std::holds_alternative<RunTpl>(result)) << std::get<std::string>(result);
        EXPECT_EQ(write_run_tpl(std::get<RunTpl>(result)), c.compact);
    }
}

// A missing prev_cmd must give an empty optional and "" an optional holding an empty string. The
// writer depends on the difference, as it prints null for the first.
TEST(ReadRunTpl, KeepsAbsentAndEmptyPrevCmdApart) {
    auto absent = read_run_tpl(kGood);
    ASSERT_TRUE(std::holds_alternative<RunTpl>(absent));
    EXPECT_FALSE(std::get<RunTpl>(absent).prev_cmd.has_value());

    // Differs from kGood only in the added empty prev_cmd, so the member alone accounts for the
    // different result.
    auto empty = read_run_tpl(
        R"({"image":"i","file":"f","prev_cmd":"","cmd":"c",)"
        R"("timeout":5,"memory":"m","cpuset":"0"})");
    ASSERT_TRUE(std::holds_alternative<RunTpl>(empty));
    EXPECT_EQ(std::get<RunTpl>(empty).prev_cmd, std::optional<std::string>(""));
}

TEST(WriteRunTpl, EscapesOnlyWhatJsonNeedsAndReadsBack) {
    // One initializer, not member assignments: g++ 12 at -O3 takes the assignment of a
    // literal to a member string for an overlapping copy (-Wrestrict, a false positive).
    RunTpl tpl{
        .image = "a/b:1",
        .file = "\"q\"\\",
        .prev_cmd = "\b\t\n\f\r\x01\x1f\x7f/中",
        .cmd = std::string("nul\0end", 7),
        .timeout = -7,
        .memory = "",
        .cpuset = "0",
    };
    const std::string json = write_run_tpl(tpl);
    EXPECT_EQ(
        json,
        "{\"image\":\"a/b:1\",\"file\":\"\\\"q\\\"\\\\\",\"prev_cmd\":\"\\b\\t\\n\\f\\r\\u0001"
        "\\u001f\x7f/中\",\"cmd\":\"nul\\u0000end\",\"timeout\":-7,\"memory\":\"\","
        "\"cpuset\":\"0\"}");
    // A negative limit is written as it is but never read back as a template.
    tpl.timeout = 9;
    // The timeout had to become non-negative first, because read_run_tpl refuses -7. The other
    // fields are still those written above, so this is a true round trip through the escapes.
    auto again = read_run_tpl(write_run_tpl(tpl));
    ASSERT_TRUE(std::holds_alternative<RunTpl>(again));
    const RunTpl& back = std::get<RunTpl>(again);
    EXPECT_EQ(back.file, tpl.file);
    EXPECT_EQ(back.prev_cmd, tpl.prev_cmd);
    EXPECT_EQ(back.cmd, tpl.cmd);
    EXPECT_EQ(back.timeout, 9);
}

// The same reader serves run requests: a record with a nullable optional last member.
TEST(ReadRecord, ServesOtherRecords) {
    // Each entry gives a name, the kind of value accepted and whether the member is required. The
    // order matters twice: array elements are matched to it by position, and results are indexed
    // by it.
    constexpr std::array<FieldSpec, 3> fields{{
        {"lang", FieldKind::string, true},
        {"code", FieldKind::string, true},
        {"input", FieldKind::string_or_null, false},
    }};
    struct Case {
        std::string_view json;
        std::string_view fault;  // empty when accepted
    };
    // Names match by exact case, so "Lang" is an unknown member and lang is reported missing. The
    // array form needs all three elements even though input is optional: ["c","x",null] is
    // accepted, while ["c"] fails on its length. The type of an element is checked before the
    // length, which is why [1] reports the integer.
    const Case cases[] = {
        {R"({"input":"x"})", "missing field `lang` at line 1 column 13"},
        {R"({"lang":"c"})", "missing field `code` at line 1 column 12"},
        {R"({"Lang":"c","code":""})", "missing field `lang` at line 1 column 22"},
        {R"({"lang":"c","code":5})",
         "invalid type: integer `5`, expected a string at line 1 column 20"},
        {R"({"lang":"c","code":"","input":[]})",
         "invalid type: sequence, expected a string at line 1 column 31"},
        {R"({"lang":"c","code":"","input":null,"input":null})",
         "duplicate field `input` at line 1 column 42"},
        {R"({"lang":"c","code":""}{})", "trailing characters at line 1 column 23"},
        {"[1]", "invalid type: integer `1`, expected a string at line 1 column 2"},
        {R"(["c"])",
         "invalid length 1, expected struct CodeInfo with 3 elements at line 1 column 5"},
        {R"([])", "invalid length 0, expected struct CodeInfo with 3 elements at line 1 column 2"},
        {R"(["c","x",null])", ""},
        {R"({"lang":"c","code":"x"})", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        // The name passed here appears only in messages, as in "expected struct CodeInfo with 3
        // elements".
        auto result = read_record(c.json, "CodeInfo", fields);
        if (c.fault.empty()) {
            ASSERT_TRUE(std::holds_alternative<std::vector<FieldValue>>(result))
                << std::get<std::string>(result);
            const auto& values = std::get<std::vector<FieldValue>>(result);
            // The accepted cases all use "c" and "x", so these two checks serve both the array and
            // the object form. A new accepted case has to use the same values.
            EXPECT_EQ(values[0].text, "c");
            EXPECT_EQ(values[1].text, "x");
        } else {
            ASSERT_TRUE(std::holds_alternative<std::string>(result));
            EXPECT_EQ(std::get<std::string>(result), c.fault);
        }
    }

    // An absent optional member keeps its slot, so index 2 is still input. The flag present tells
    // a missing member from one given as null, which has both present and is_null set. The members
    // come in reverse order here, showing that slots follow the field list and not the text.
    auto absent = read_record(R"({"code":"x","lang":"c"})", "CodeInfo", fields);
    ASSERT_TRUE(std::holds_alternative<std::vector<FieldValue>>(absent));
    EXPECT_FALSE(std::get<std::vector<FieldValue>>(absent)[2].present);
    auto null = read_record(R"({"code":"x","lang":"c","input":null})", "CodeInfo", fields);
    ASSERT_TRUE(std::holds_alternative<std::vector<FieldValue>>(null));
    EXPECT_TRUE(std::get<std::vector<FieldValue>>(null)[2].present);
    EXPECT_TRUE(std::get<std::vector<FieldValue>>(null)[2].is_null);
}

// The ban on negative numbers belongs to read_run_tpl and not to the i32 kind: the bare record
// reader takes the lowest 32-bit value.
TEST(ReadRecord, SignedFieldsTakeNegativesAndDeepSkippedMembersAreFine) {
    constexpr std::array<FieldSpec, 1> fields{{{"n", FieldKind::i32, true}}};
    auto negative = read_record(R"({"n":-2147483648})", "N", fields);
    ASSERT_TRUE(std::holds_alternative<std::vector<FieldValue>>(negative));
    EXPECT_EQ(std::get<std::vector<FieldValue>>(negative)[0].number, -2147483648);

    // An unknown member is skipped with 100 arrays nested inside it, and the reader must come out
    // at the right bracket to find n after it.
    const std::string deep =
        "{\"skip\":" + std::string(100, '[') + std::string(100, ']') + ",\"n\":1}";
    auto skipped = read_record(deep, "N", fields);
    ASSERT_TRUE(std::holds_alternative<std::vector<FieldValue>>(skipped))
        << std::get<std::string>(skipped);
    EXPECT_EQ(std::get<std::vector<FieldValue>>(skipped)[0].number, 1);
}

// Large texts (a body of several hundred kilobytes) are read whole, and a fault near the
// end is still placed exactly.
TEST(ReadRecord, LargeTextsAndLateFaults) {
    constexpr std::array<FieldSpec, 1> fields{{{"s", FieldKind::string, true}}};
    const std::string big(500000, 'x');
    // Comparing the full 500000 characters catches a text that was cut short or damaged in the
    // middle, which a length check would miss.
    auto read = read_record("{\"s\":\"" + big + "\"}", "S", fields);
    ASSERT_TRUE(std::holds_alternative<std::vector<FieldValue>>(read));
    EXPECT_EQ(std::get<std::vector<FieldValue>>(read)[0].text, big);

    // The second s holds a number, yet the fault is the duplicate, since it is raised at the key
    // before the value is read. The column adds up as 6 bytes of opening, 500000 of text, the
    // quote and the comma, then three for the key: 500011.
    auto fault = read_record("{\"s\":\"" + big + "\",\"s\":1}", "S", fields);
    ASSERT_TRUE(std::holds_alternative<std::string>(fault));
    EXPECT_EQ(std::get<std::string>(fault), "duplicate field `s` at line 1 column 500011");
}

// The steps of a template that builds once and runs many times: strings or absent (null
// counts as absent), in the object form only.
TEST(ReadRunSteps, StringsOrAbsentAndFaultsByName) {
    // Holds the members without the surrounding braces, so that each case can append its own steps
    // and close the object.
    const std::string base =
        R"("image":"i","file":"f","prev_cmd":null,"cmd":"c","timeout":1,"memory":"m","cpuset":"")";
    struct Case {
        std::string json;
        std::optional<std::string> build;
        std::optional<std::string> run;
        std::string fault;
    };
    // The array form has no place for steps, so it gives both as absent and is not an error.
    // Faults here name the member but carry no line or column, unlike those of read_run_tpl.
    const Case cases[] = {
        {"{" + base + R"(,"build":"gcc x","run":"./x"})", "gcc x", "./x", ""},
        {"{" + base + R"(,"run":"python3 x"})", std::nullopt, "python3 x", ""},
        {"{" + base + R"(,"build":null,"run":null})", std::nullopt, std::nullopt, ""},
        {"{" + base + "}", std::nullopt, std::nullopt, ""},
        {R"(["i","f",null,"c",1,"m",""])", std::nullopt, std::nullopt, ""},
        {"{" + base + R"(,"build":["gcc"]})", std::nullopt, std::nullopt, "`build` is not a string"},
        {"{" + base + R"(,"run":7})", std::nullopt, std::nullopt, "`run` is not a string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        auto read = read_run_steps(c.json);
        // A case with a fault ends here, so the template check at the bottom of the loop runs for
        // the accepted cases.
        if (!c.fault.empty()) {
            ASSERT_TRUE(std::holds_alternative<std::string>(read));
            EXPECT_EQ(std::get<std::string>(read), c.fault);
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<RunSteps>(read)) << std::get<std::string>(read);
        // Whole optionals are compared, so an absent step would not pass for an empty string.
        EXPECT_EQ(std::get<RunSteps>(read).build, c.build);
        EXPECT_EQ(std::get<RunSteps>(read).run, c.run);
        // The template itself reads as before, whatever its steps.
        EXPECT_TRUE(std::holds_alternative<RunTpl>(read_run_tpl(c.json)));
    }
}

}  // namespace
}  // namespace zembo_compiler
