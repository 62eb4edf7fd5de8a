// Turning container bytes into text: lossy UTF-8, debug quoting and the Output log form.
#include <gtest/gtest.h>

#include "exec/debug_quote.hpp"
#include "exec/output.hpp"
#include "exec/utf8.hpp"

namespace zembo_compiler {
namespace {

constexpr std::string_view R = "\xEF\xBF\xBD";  // U+FFFD

std::string with_r(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto part : parts) out += part;
    return out;
}

TEST(Utf8, ReplacesEachMaximalInvalidSubpart) {
    struct Case {
        std::string_view name;
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"ascii and multi-byte text unchanged", "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80",
         "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"},
        {"lone continuation", "a\x80z", with_r({"a", R, "z"})},
        {"two bad bytes, two replacements", "\xFF\xFE", with_r({R, R})},
        {"truncated three-byte sequence is one subpart", "\xE4\xB8z", with_r({R, "z"})},
        {"truncated at the end", "ok\xF0\x9F\x98", with_r({"ok", R})},
        {"overlong two-byte", "\xC0\xAF", with_r({R, R})},
        {"overlong three-byte", "\xE0\x80\xAF", with_r({R, R, R})},
        {"surrogate", "\xED\xA0\x80", with_r({R, R, R})},
        {"past U+10FFFF", "\xF4\x90\x80\x80", with_r({R, R, R, R})},
        {"F5 and up never start a sequence", "\xF5\x80", with_r({R, R})},
        {"bad second byte ends the subpart before it", "\xE4\x41", with_r({R, "A"})},
        {"NUL is text", std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8_lossy(c.bytes), c.text);
        EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text);
    }
}

TEST(DebugString, KeepsEachFieldOnItsLine) {
    const Output output{std::string("5\n\"a\\b\"\t\r\0\x1b\x7f\xC2\x85中", 17), ""};
    EXPECT_EQ(debug_string(output),
              "Output {\n"
              "    stdout: \"5\\n\\\"a\\\\b\\\"\\t\\r\\0\\u{1b}\\u{7f}\\u{85}中\",\n"
              "    stderr: \"\",\n"
              "}");
    EXPECT_EQ(debug_quote("\xFFx"), with_r({"\"", R, "x\""}));
}

}  // namespace
}  // namespace zembo_compiler
