#include "api/run_end.hpp"

#include <cstddef>
#include <string>

namespace zembo_code::api {

namespace {

// The first API's envelope of a kind: its code, and the kind's text, which is the whole
// message unless `then_detail`, where the detail follows it.
struct V1Face {
    std::int32_t code;
    std::string_view text;
    bool then_detail;
};

struct EndRow {
    std::optional<V1Face> v1;  // none: the first API has no envelope for it
    unsigned v2_status;
    std::string_view v2_kind;
    unsigned retry_after;  // seconds; 0 for none
    metrics::Outcome outcome;
    bool counted;  // a run request, in zembo_runs_total
};

using metrics::Outcome;

// The table. A switch without a default, so that a kind without its row does not build.
// Each row: the first API's envelope; the second API's status, kind and retry-after; the
// metrics outcome, and whether it counts as a run request.
// clang-format off
constexpr EndRow row_of(RunEnd end) {
    switch (end) {
        case RunEnd::ran:
            return {V1Face{0, "success", false},
                    200, "", 0, Outcome::ran, true};
        case RunEnd::code_too_long:
            return {V1Face{1, "提交的代码太长，最多允许400KB", false},
                    413, "too_large", 0, Outcome::refused, true};
        case RunEnd::input_too_long:
            return {V1Face{1, "输入的太长，最多允许20KB", false},
                    413, "too_large", 0, Outcome::refused, true};
        case RunEnd::unsupported_language:
            return {V1Face{2, "暂时不支持该语言:", true},
                    404, "unknown_language", 0, Outcome::error, true};
        case RunEnd::bad_template:
            return {V1Face{1, "运行模板不正确：", true},
                    500, "bad_template", 0, Outcome::error, true};
        case RunEnd::no_rule_match:
            return {V1Face{1, "代码中找不到规则的匹配:", true},
                    422, "bad_code", 0, Outcome::error, true};
        case RunEnd::time_limit:
            return {V1Face{1, "运行超时", false},
                    500, "run_failed", 0, Outcome::time_limit, true};
        case RunEnd::runner_failed:
            return {V1Face{1, "", true},
                    500, "run_failed", 0, Outcome::error, true};
        case RunEnd::engine_unavailable:
            return {V1Face{1, "", true},
                    503, "engine_unavailable", 0, Outcome::error, true};
        case RunEnd::bad_member:
            return {std::nullopt,
                    422, "bad_member", 0, Outcome::refused, true};
        case RunEnd::line_full:
            return {std::nullopt,
                    503, "line_full", 5, Outcome::refused, true};
        case RunEnd::malformed_json:
            return {std::nullopt,
                    400, "malformed_json", 0, Outcome::refused, false};
        case RunEnd::body_too_large:
            return {std::nullopt,
                    413, "too_large", 0, Outcome::refused, false};
        case RunEnd::unsupported_media_type:
            return {std::nullopt,
                    415, "unsupported_media_type", 0, Outcome::refused, false};
        case RunEnd::unknown_submission:
            return {std::nullopt,
                    404, "unknown_submission", 0, Outcome::refused, false};
    }
    // Not reached for a valid kind.
    return {std::nullopt, 500, "run_failed", 0, Outcome::error, true};
}
// clang-format on

constexpr bool every_kind_listed_in_order() {
    for (std::size_t i = 0; i < std::size(kEveryRunEnd); ++i) {
        if (static_cast<std::size_t>(kEveryRunEnd[i]) != i) return false;
    }
    return static_cast<std::size_t>(RunEnd::unknown_submission) + 1 == std::size(kEveryRunEnd);
}
static_assert(every_kind_listed_in_order(), "kEveryRunEnd lists every RunEnd, in order");

}  // namespace

res::Res v1_envelope(RunEnd end, std::string_view detail) {
    const std::optional<V1Face> face = row_of(end).v1;
    res::Res res;
    if (!face) {
        // No kind the first API answers comes here; a fault shows as one that failed.
        res.code = 1;
        res.msg = std::string(detail);
        return res;
    }
    res.code = face->code;
    res.msg = std::string(face->text);
    if (face->then_detail) res.msg.append(detail);
    return res;
}

bool has_v1_envelope(RunEnd end) { return row_of(end).v1.has_value(); }

unsigned v2_status(RunEnd end) { return row_of(end).v2_status; }

std::string_view v2_kind(RunEnd end) { return row_of(end).v2_kind; }

std::optional<unsigned> retry_after(RunEnd end) {
    const unsigned seconds = row_of(end).retry_after;
    if (seconds == 0) return std::nullopt;
    return seconds;
}

metrics::Outcome metrics_outcome(RunEnd end) { return row_of(end).outcome; }

bool counts_as_run(RunEnd end) { return row_of(end).counted; }

RunEnd end_of(zembo_compiler::RunFailure kind) {
    using zembo_compiler::RunFailure;
    switch (kind) {
        case RunFailure::time_limit:
            return RunEnd::time_limit;
        case RunFailure::bad_template:
            return RunEnd::bad_template;
        case RunFailure::docker_unstartable:
            return RunEnd::engine_unavailable;
        case RunFailure::invalid_limit:
        case RunFailure::no_stdin:
        case RunFailure::read_failed:
        case RunFailure::no_thread:
        case RunFailure::too_much_left:
            return RunEnd::runner_failed;
    }
    return RunEnd::runner_failed;
}

}  // namespace zembo_code::api
