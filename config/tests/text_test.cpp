// The text helpers every library uses: UTF-8, debug quoting and reading a whole file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_test_util.hpp"
#include "text/debug_quote.hpp"
#include "text/os_error.hpp"
#include "text/read_file.hpp"
#include "text/utf8.hpp"

namespace text {
namespace {

// The tables build expected texts from this through with_r, because a string_view cannot be joined
// to a literal with +.
constexpr std::string_view R = "\xEF\xBF\xBD";  // U+FFFD

// A literal part becomes a view that ends at its first NUL, so rows that hold a NUL give
// std::string an explicit length instead.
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
        {"U+FFFD itself is text", with_r({"a", R}), with_r({"a", R})},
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
        // Validity is derived from the row: text that passes unchanged was valid. The row holding
        // U+FFFD itself therefore counts as valid, though its output contains the replacement
        // character.
        const bool valid = c.bytes == c.text;
        EXPECT_EQ(utf8_lossy(c.bytes), c.text);
        EXPECT_EQ(is_valid_utf8(c.bytes), valid);
        // Decoding character by character agrees: invalid bytes come one at a time as
        // U+FFFD, and valid text decodes and encodes back to itself.
        std::string bytewise;
        // decode reports through len how many bytes it used, and the loop advances by that, so a
        // length of 0 would never end.
        for (std::size_t i = 0, len = 0; i < c.bytes.size(); i += len) {
            const char32_t cp = decode(c.bytes, i, len);
            // A genuine U+FFFD takes three bytes, so only the length of 1 marks an invalid byte.
            // No row contains a question mark, which leaves '?' free as the marker searched for
            // below.
            if (cp == 0xFFFD && len == 1) {
                bytewise += '?';
            } else {
                encode(bytewise, cp);
            }
        }
        EXPECT_EQ(bytewise.find('?') == std::string::npos, valid) << bytewise;
        const auto chars = decode_all(c.bytes);
        // This must be an ASSERT: chars is dereferenced below when the row is valid.
        ASSERT_EQ(chars.has_value(), valid);
        if (valid) {
            EXPECT_EQ(encode_all(*chars), c.bytes);
        }
    }
}

// Where output cut at a byte limit may end: before a character that the cut interrupted.
TEST(Utf8, WholeLengthLeavesOutACutCharacter) {
    struct Case {
        std::string_view name;
        std::string bytes;
        // How many leading bytes to keep. For "ab\xE4\xB8" it is 2, since E4 starts three bytes
        // and one is still to come; "ab\xE0\x80" keeps all 4, since 80 can never follow E0 and
        // more input would not complete it.
        std::size_t length;
    };
    const Case cases[] = {
        {"empty", "", 0},
        {"ascii", "abc", 3},
        {"whole characters", "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", 10},
        {"first byte of three", "abcdefghi\xE4", 9},
        {"two bytes of three", "ab\xE4\xB8", 2},
        {"one byte of two", "a\xC3", 1},
        {"three bytes of four", "a\xF0\x9F\x98", 1},
        {"only the cut character", "\xF0\x9F", 0},
        {"invalid lead stands for itself", "ab\xFF", 3},
        {"C0 never starts a sequence", "ab\xC0", 3},
        {"lone continuation stands for itself", "ab\x80", 3},
        {"bad second byte is no cut", "ab\xE0\x80", 4},
        {"surrogate start is no cut", "ab\xED\xA0", 4},
        {"past U+10FFFF is no cut", "ab\xF4\x90", 4},
        {"continuations after a whole character", "\xE4\xB8\xAD\x80\x80", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8_whole_length(c.bytes), c.length);
    }
}

// Literals such as "\xB8\xAD" "b" are written in two parts because b is a hex digit and would
// otherwise be read as part of the escape.
TEST(Utf8Pieces, NoCharacterIsSplitBetweenPieces) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        // Passed to finish, and decides what becomes of an incomplete character still held: after
        // "a\xE4\xB8", false gives one U+FFFD and true gives nothing.
        bool cut;
        std::vector<std::string> texts;  // one per piece, then the finish
    };
    // Hides the string_view of the same name, so that "a" + R compiles.
    const std::string R = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"whole pieces pass", {"ab", "\xE4\xB8\xAD"}, false, {"ab", "\xE4\xB8\xAD", ""}},
        {"a character over two pieces",
         {"a\xE4",
          "\xB8\xAD"
          "b"},
         false,
         {"a",
          "\xE4\xB8\xAD"
          "b",
          ""}},
        {"a character over four pieces",
         {"\xF0", "\x9F", "\x98", "\x80"},
         false,
         {"", "", "", "\xF0\x9F\x98\x80", ""}},
        {"an invalid byte is replaced at once", {"a\xFF", "b"}, false, {"a" + R, "b", ""}},
        {"a carried start that does not go on", {"a\xE4", "b"}, false, {"a", R + "b", ""}},
        {"a character the end interrupts", {"a\xE4\xB8"}, false, {"a", R}},
        {"a character a cap cut is dropped", {"a\xE4\xB8"}, true, {"a", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row needs its own object, since unfinished bytes are carried from one take to the
        // next.
        Utf8Pieces pieces;
        std::vector<std::string> texts;
        for (const std::string& piece : c.pieces) texts.push_back(pieces.take(piece));
        // Adds one entry beyond the pieces. Comparing the whole list checks when text is released
        // as well as what it is: F0, 9F, 98 and 80 fed singly give three empty texts before the
        // character.
        texts.push_back(pieces.finish(c.cut));
        EXPECT_EQ(texts, c.texts);
    }
}

TEST(DebugQuote, KeepsTheTextOnOneLine) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain é 中", "\"plain é 中\""},
        {"\"\\", "\"\\\"\\\\\""},
        {"\n\r\t", "\"\\n\\r\\t\""},
        {std::string("\0", 1), "\"\\0\""},
        {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
        {"\xC2\x80\xC2\x9F\xC2\xA0", "\"\\u{80}\\u{9f}\xC2\xA0\""},  // C1 escaped, NBSP kept
        {"\xFFx", with_r({"\"", R, "x\""})},
    };
    for (const auto& [in, quoted] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(debug_quote(in), quoted);
    }
}

TEST(ReadFile, GivesTheBytesOrTheSystemsError) {
    zlog::test::TempDir dir;
    // The length keeps the bytes after the NUL. FF is never valid UTF-8, so equality below also
    // shows that the content is not converted.
    const std::string bytes("a\0\xFF\n", 4);
    zlog::test::write_file(dir / "f", bytes);
    const auto file = read_file(dir / "f");
    // Stops the test before std::get, which throws when the variant holds the other type.
    ASSERT_TRUE(std::holds_alternative<std::string>(file));
    EXPECT_EQ(std::get<std::string>(file), bytes);

    const auto missing = read_file(dir / "missing");
    ASSERT_TRUE(std::holds_alternative<std::error_code>(missing));
    EXPECT_EQ(os_error_text(std::get<std::error_code>(missing).value()),
              "No such file or directory (os error 2)");

    // On Linux a directory can be opened read-only and it is the read that fails, so this covers a
    // different failure from the missing file.
    const auto directory = read_file(dir.path().string());
    ASSERT_TRUE(std::holds_alternative<std::error_code>(directory));
    EXPECT_EQ(os_error_text(std::get<std::error_code>(directory).value()),
              "Is a directory (os error 21)");
}

}  // namespace
}  // namespace text
