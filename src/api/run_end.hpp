// What became of a run request, under either API, and what each kind shows: the first API's
// envelope, the second API's status, refusal kind and `retry-after`, and the metrics page.
// The kind is chosen once, where the outcome is known; everything a client or the metrics
// page sees follows from it through one table (run_end.cpp), never from a message's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "exec/output.hpp"
#include "metrics/metrics.hpp"
#include "res/res.hpp"

namespace zembo_code::api {

enum class RunEnd {
    ran,                     // the program ran (whatever its exit status); its output is the answer
    code_too_long,           // the code (with the second API's files) over its limit
    input_too_long,          // an input over its limit
    unsupported_language,    // no template for the language
    bad_template,            // the template (or its rule) is unusable
    no_rule_match,           // the regex form of `file` found nothing in the code
    time_limit,              // the time limit ended the run (second API: the box's overall one)
    runner_failed,           // the runner could not run it (no thread, a read error, ...)
    engine_unavailable,      // `docker` could not be started
    bad_member,              // second API: a member missing, of the wrong type, out of range
    line_full,               // the waiting line is full, or the service is stopping
    malformed_json,          // second API: the body is no JSON, too deep, or unreadable
    body_too_large,          // second API: a body over 8 MiB
    unsupported_media_type,  // second API: not `application/json`
    unknown_submission,      // second API: no submission has the token, or it expired
};

// The first API's envelope of `end`: its code, and its message, which is the kind's own
// text followed by `detail` where the kind takes one (the language, the template's fault,
// the rule, the runner's words). Only for kinds the first API answers in an envelope.
res::Res v1_envelope(RunEnd end, std::string_view detail = {});

// Whether the first API answers `end` in an envelope.
bool has_v1_envelope(RunEnd end);

// The second API's status for `end` (200 for `ran`), and its refusal kind (empty for `ran`).
unsigned v2_status(RunEnd end);
std::string_view v2_kind(RunEnd end);

// Seconds a client is told to wait (`retry-after`) after an answer of `end`; none for most.
std::optional<unsigned> retry_after(RunEnd end);

// How a run request that ended so counts in zembo_runs_total.
metrics::Outcome metrics_outcome(RunEnd end);

// Whether an answer of `end`, given where a run request is read, counts as a run request at
// all: a body that is no JSON counts as none, as under the first API.
bool counts_as_run(RunEnd end);

// What the runner's failure of `kind` is, for either API.
RunEnd end_of(zembo_compiler::RunFailure kind);

// Every kind, in order: for tests that go through the table.
inline constexpr RunEnd kEveryRunEnd[] = {
    RunEnd::ran,
    RunEnd::code_too_long,
    RunEnd::input_too_long,
    RunEnd::unsupported_language,
    RunEnd::bad_template,
    RunEnd::no_rule_match,
    RunEnd::time_limit,
    RunEnd::runner_failed,
    RunEnd::engine_unavailable,
    RunEnd::bad_member,
    RunEnd::line_full,
    RunEnd::malformed_json,
    RunEnd::body_too_large,
    RunEnd::unsupported_media_type,
    RunEnd::unknown_submission,
};

}  // namespace zembo_code::api
