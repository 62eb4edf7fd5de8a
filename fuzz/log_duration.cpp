// Fuzz target: the duration grammar of `refresh_rate` (parse_duration).
// Besides memory and UB faults (sums and products that overflow) it checks
// that only GrammarError comes out, that the nanoseconds stay below a second,
// and that white space after the last group changes nothing.
#include "fuzz_check.hpp"
#include "log/grammar.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(zembo_fuzz::as_text(data, size));
    zlog::Duration parsed;
    try {
        parsed = zlog::parse_duration(text);
    } catch (const zlog::GrammarError& e) {
        FUZZ_CHECK(e.what()[0] != '\0');
        return 0;
    }
    FUZZ_CHECK(parsed.nanos < 1'000'000'000);
    FUZZ_CHECK(parsed.to_chrono().count() >= 0);
    FUZZ_CHECK(zlog::parse_duration(text + " \t") == parsed);
    return 0;
}
