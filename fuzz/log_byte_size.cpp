// Fuzz target: the text form of byte sizes (parse_byte_size, the `limit` of
// a size trigger). Besides memory and UB faults (products that overflow) it
// checks that only ByteSizeError comes out, with one of its three
// expectations, and that units ignore ASCII case.
#include <string>

#include "fuzz_check.hpp"
#include "log/grammar.hpp"

namespace {

std::string ascii_upper(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(zembo_fuzz::as_text(data, size));
    std::uint64_t bytes = 0;
    try {
        bytes = zlog::parse_byte_size(text);
    } catch (const zlog::ByteSizeError& e) {
        FUZZ_CHECK(e.expected == "a number" || e.expected == "a valid unit" ||
                   e.expected == "a byte size");
        return 0;
    }
    FUZZ_CHECK(zlog::parse_byte_size(ascii_upper(text)) == bytes);
    return 0;
}
