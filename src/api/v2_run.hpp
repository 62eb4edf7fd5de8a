// POST /api/v2/run: many inputs against one program, with each run's exit status, signal,
// time and memory, several source files, and lower limits than the template's.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/run_end.hpp"
#include "api/v2_error.hpp"
#include "api/v2_request.hpp"
#include "http/message.hpp"
#include "lang/test_run.hpp"

namespace zembo_code::api {

// The lowest memory limit a request may ask for: a box needs room for its shells.
inline constexpr std::uint64_t kLeastMemory = 16ull << 20;

// The answer, and its kind: what it counts as on the metrics page (metrics_outcome).
struct V2Answer {
    http::Response response;
    RunEnd end;
};

// A refusal as its answer.
V2Answer refused(const V2Refusal& refusal);

// A request whose template was found and read and whose members fit it: all a run needs.
struct PreparedV2 {
    std::string lang;
    std::string name;
    zembo_compiler::TestJob job;
    std::vector<std::optional<std::string>> expected;  // one per input
};

// Everything that needs no container: the template (read from ./lang/ anew), the limits
// against it, the main file's name, the regex form of `file`. Either the run to make or
// why it is refused. Quick: never waits on the engine.
std::variant<PreparedV2, V2Refusal> prepare_v2(V2Request request);

// Makes the run: blocks until the last step has ended.
V2Answer execute_v2(PreparedV2 run);

// Why a run gave no answer, as its refusal: the kind from the runner's failure (the one
// mapping both APIs share), the message in this API's words. A console says it so too.
V2Refusal refusal_of(const zembo_compiler::RunError& error, std::string_view lang);

// Whether `stdout`, the bytes a program wrote, is `expected` byte for byte, line by line
// (lines split at "\n"), spaces, tabs and "\r" at line ends and empty lines at the end aside.
// Nothing else is white space, and nothing is decoded: a byte that is not UTF-8 matches
// nothing in `expected` (not even U+FFFD).
bool output_matches(std::string_view stdout, std::string_view expected);

}  // namespace zembo_code::api
