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

bool plain_literal(std::string_view pattern) {
    return pattern.find_first_of("{}()\\") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto level = static_cast<zlog::Level>(data[0] % 6);
    const bool styled = (data[0] & 0x80) != 0;
    // No input is set aside for its widths: a minimum counts as at most 1024
    // characters, so even a width in the billions renders quickly.
    std::string_view pattern = zembo_fuzz::as_text(data + 1, size - 1);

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
