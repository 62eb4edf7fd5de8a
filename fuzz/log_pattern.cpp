// Fuzz target: the pattern language of the logging configuration (the
// PatternEncoder's parser and renderer, with the date formats of {d}).
//
// Input: one byte that picks the record's level and whether styles are
// written, then the pattern. Besides memory and UB faults it checks that
// - a pattern in UTF-8 renders to UTF-8 (widths cut whole characters, fill
//   characters are whole characters);
// - a pattern without any of { } ( ) \ renders as itself.
#include <string>

#include "fuzz_check.hpp"
#include "log/pattern_encoder.hpp"
#include "text/utf8.hpp"

namespace {

// A minimum width asks for that many fill characters, up to the maximum width
// when there is one; with millions of them a run measures the allocator, not
// the encoder. Widths of more than five digits are only kept where a short
// maximum bounds them.
bool huge_fill(std::string_view pattern) {
    auto digits_at = [&](std::size_t i) {
        std::size_t n = 0;
        while (i + n < pattern.size() && pattern[i + n] >= '0' && pattern[i + n] <= '9') ++n;
        return n;
    };
    for (std::size_t i = 0; i < pattern.size();) {
        std::size_t n = digits_at(i);
        if (n == 0) {
            ++i;
            continue;
        }
        bool is_maximum = i > 0 && pattern[i - 1] == '.';
        std::size_t end = i + n;
        bool short_maximum = end < pattern.size() && pattern[end] == '.' &&
                             digits_at(end + 1) > 0 && digits_at(end + 1) <= 5;
        if (n > 5 && !is_maximum && !short_maximum) return true;
        i = end;
    }
    return false;
}

bool plain_literal(std::string_view pattern) {
    return pattern.find_first_of("{}()\\") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto level = static_cast<zlog::Level>(data[0] % 6);
    const bool styled = (data[0] & 0x80) != 0;
    std::string_view pattern = zembo_fuzz::as_text(data + 1, size - 1);
    if (huge_fill(pattern)) return 0;

    zlog::PatternEncoder encoder(pattern);
    zlog::Record record;
    record.level = level;
    record.target = "zembo_code::api";
    record.message = "größe → 尺寸 ok";
    record.module_path = level == zlog::Level::trace ? "" : "zembo_code::api";
    record.file = level == zlog::Level::debug ? "" : "src/api/run_code.cpp";
    record.line = level == zlog::Level::info ? 0 : 42;

    std::string out;
    encoder.encode(out, record, styled);
    if (text::is_valid_utf8(pattern)) FUZZ_CHECK(text::is_valid_utf8(out));
    if (plain_literal(pattern)) FUZZ_CHECK(out == pattern);
    return 0;
}
