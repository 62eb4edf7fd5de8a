// Fuzz target: the language template reader (read_run_tpl) and its writer.
// Besides memory and UB faults it checks that a refusal names its position and
// that an accepted template, written back as JSON, reads as the same template.
#include "fuzz_check.hpp"
#include "lang/run_tpl.hpp"
#include "position.hpp"

using zembo_compiler::RunTpl;

namespace {

bool same(const RunTpl& a, const RunTpl& b) {
    return a.image == b.image && a.file == b.file && a.prev_cmd == b.prev_cmd && a.cmd == b.cmd &&
           a.timeout == b.timeout && a.memory == b.memory && a.cpuset == b.cpuset;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto result = zembo_compiler::read_run_tpl(zembo_fuzz::as_text(data, size));
    if (const auto* fault = std::get_if<std::string>(&result)) {
        FUZZ_CHECK(zembo_fuzz::ends_with_position(*fault));
        return 0;
    }
    const RunTpl& tpl = std::get<RunTpl>(result);
    FUZZ_CHECK(tpl.timeout >= 0);
    // The regex rewriting hands `run` this serialisation instead of the file's text.
    auto again = zembo_compiler::read_run_tpl(zembo_compiler::write_run_tpl(tpl));
    FUZZ_CHECK(std::holds_alternative<RunTpl>(again));
    FUZZ_CHECK(same(std::get<RunTpl>(again), tpl));
    return 0;
}
