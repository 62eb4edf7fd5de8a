/*
 * Runs a request that has been read and answers with JSON, in two stages. prepare_v2 reads the
 * language's template, holds the request against its limits and builds the job; execute_v2 runs
 * that job and writes the `build` and `runs` members. The job's inputs and the `expected` list are
 * filled side by side, and run i is later judged by expected[i]. Failures of both stages are
 * V2Refusals, which refused turns into a V2Answer with the RunEnd beside the response.
 */
#include "api/v2_run.hpp"

#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "api/regex_file.hpp"
#include "api/template_file.hpp"
#include "exec/settings.hpp"
#include "lang/run_tpl.hpp"
#include "log/log.hpp"

namespace zembo_code::api {

namespace {

namespace json = boost::json;
using zembo_compiler::StepResult;

constexpr std::string_view kTarget = "zembo_code::api";
// Put after what the box said, in the standard error of the first step that never reported.
constexpr std::string_view kBoxEnded =
    "\n[The box was ended before the program finished: it may have gone over its memory or "
    "process limit]\n";

// Writes a missing value as null, so the member is present in the answer either way.
template <typename T>
json::value or_null(const std::optional<T>& value) {
    return value ? json::value(*value) : json::value(nullptr);
}

void put_common(json::object& object, const StepResult& step) {
    object["stdout"] = step.output.stdout;
    object["stderr"] = step.output.stderr;
    object["exit_code"] = or_null(step.exit_status);
    object["signal"] = or_null(step.signal);
    object["time_ms"] = step.wall_time.count();
}

json::object build_object(const StepResult& step) {
    json::object object;
    put_common(object, step);
    object["timed_out"] = step.timed_out;
    object["truncated"] = step.truncated;
    return object;
}

// `passed` is null when the test expects nothing in particular. An empty `expected` is a real
// expectation: only output of blanks and line ends meets it. The comparison uses stdout_bytes, not
// the text shown as `stdout`.
json::object run_object(const StepResult& step, const std::optional<std::string>& expected) {
    json::object object;
    put_common(object, step);
    object["cpu_ms"] = step.cpu_time ? json::value(step.cpu_time->count()) : json::value(nullptr);
    object["memory_bytes"] = or_null(step.peak_memory);
    object["timed_out"] = step.timed_out;
    object["truncated"] = step.truncated;
    object["passed"] =
        expected ? json::value(output_matches(step.stdout_bytes, *expected)) : json::value(nullptr);
    return object;
}

// The lines of `text` (split at "\n") without the spaces, tabs and "\r" at their ends, and
// without the empty lines at the end.
std::vector<std::string_view> trimmed_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    // The bound includes text.size(), so text after the last line end, even none, forms a line.
    // The step to end + 1 then passes the size and ends the loop.
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        const std::size_t last = line.find_last_not_of(" \t\r");
        lines.push_back(last == std::string_view::npos ? std::string_view() : line.substr(0, last + 1));
        start = end + 1;
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

}  // namespace

// Leading blanks and inner empty lines still count: " a" does not match "a", but "a\n" does.
bool output_matches(std::string_view stdout, std::string_view expected) {
    return trimmed_lines(stdout) == trimmed_lines(expected);
}

V2Answer refused(const V2Refusal& refusal) {
    return V2Answer{v2_error_response(refusal), refusal.end};
}

// The request is taken by value because its texts are moved into the job, and that happens only
// after the last check, so the messages can still quote it.
std::variant<PreparedV2, V2Refusal> prepare_v2(V2Request request) {
    LOG_DEBUG(kTarget, "v2 lang:{} tests:{} files:{}", request.lang, request.tests.size(),
              request.files.size());
    auto read = read_language(request.lang);
    if (std::holds_alternative<NoTemplate>(read)) {
        return unknown_language(fmt::format("No template for the language `{}`", request.lang));
    }
    const auto unusable = [&request](std::string_view why) {
        return bad_template(fmt::format("The template of `{}` is unusable: {}", request.lang, why));
    };
    if (auto* unreadable = std::get_if<UnreadableTemplate>(&read)) {
        return unusable(unreadable->description);
    }
    Language& language = std::get<Language>(read);
    zembo_compiler::RunTpl& tpl = language.tpl;

    // Limits may only come down.
    std::int32_t run_timeout = tpl.timeout;
    if (request.timeout) {
        // The comparison is made at 64 bits, before the cast below, since whole_seconds lets
        // values up to 2^62 through. With a template limit of 10, 5 is taken and 11 is refused.
        if (*request.timeout > tpl.timeout) {
            return bad_member(fmt::format(
                "`timeout` may only lower the template's limit of {} seconds", tpl.timeout));
        }
        run_timeout = static_cast<std::int32_t>(*request.timeout);
    }
    if (request.memory) {
        const auto asked = memory_bytes(*request.memory);
        const auto allowed = memory_bytes(tpl.memory);
        // `asked` is used without a test because read_v2_request has already refused a size that
        // does not read. If the template's own limit does not read there is nothing to compare
        // with, and the request is refused.
        if (!allowed || *asked > *allowed) {
            return bad_member(
                fmt::format("`memory` may only lower the template's limit of {}", tpl.memory));
        }
        if (*asked < kLeastMemory) {
            return bad_member("`memory` must be at least 16m");
        }
        // From here the template carries the lower limit, and the whole of it goes into the job.
        tpl.memory = *request.memory;
    }
    // This catches the plain form of `file`; in the regex form the name is not known until the
    // rewrite below.
    for (const V2File& file : request.files) {
        if (file.name == tpl.file) {
            return bad_member(fmt::format("`files`: {} is the main file's name", file.name));
        }
    }
    // The main file's name as the box stores it, when the code gives it (the regex form).
    std::string main_file;
    if (tpl.file.starts_with(kRegexPrefix)) {
        // Works on the template in place and fills main_file, which stays empty for a plain file
        // name.
        auto rewritten = rewrite_regex_file(tpl, request.code, language.file_ignore, &main_file);
        if (auto* error = std::get_if<RewriteError>(&rewritten)) {
            // The two causes differ for the client: a broken template is a server error, while
            // code that does not fit the rule is the request's own fault.
            if (error->bad_template) return unusable(error->detail);
            return bad_code(
                fmt::format("The code does not match the rule that names the "
                            "main file of `{}`",
                            request.lang));
        }
        // The name the code gives the main file is known here: a file that would take its
        // place is refused at once, as a template's own file name is, before any box.
        for (const V2File& file : request.files) {
            if (file.name == main_file) {
                return bad_member(fmt::format("`files`: {} is the main file's name", file.name));
            }
        }
    }

    // Nothing is refused past this point, so the moves can begin. The language name is copied.
    PreparedV2 run;
    run.lang = request.lang;
    run.name = std::move(language.name);
    run.job.tpl = std::move(tpl);
    run.job.steps = std::move(language.steps);
    run.job.code = std::move(request.code);
    run.job.main_file = std::move(main_file);
    for (V2File& file : request.files) {
        run.job.files.push_back({std::move(file.name), std::move(file.content)});
    }
    // Without tests there is one run, of `input`, and the empty entry in `expected` keeps the two
    // lists the same length.
    if (request.tests.empty()) {
        run.job.inputs.push_back(std::move(request.input));
        run.expected.emplace_back();
    }
    for (V2Test& test : request.tests) {
        run.job.inputs.push_back(std::move(test.input));
        run.expected.push_back(std::move(test.expected));
    }
    run.job.run_timeout = run_timeout;
    run.job.total_limit = zembo_compiler::exec_settings().answer_limit;
    return run;
}

// The time limit gets a fixed text in place of error.detail; the other cases keep the detail,
// alone or after a lead-in.
V2Refusal refusal_of(const zembo_compiler::RunError& error, std::string_view lang) {
    const RunEnd end = end_of(error.kind);
    switch (end) {
        case RunEnd::time_limit:
            return V2Refusal{end, "The run's container reached its overall time limit"};
        case RunEnd::engine_unavailable:
            return V2Refusal{end, "The container engine could not be started: " + error.detail};
        case RunEnd::bad_template:
            return V2Refusal{
                end, fmt::format("The template of `{}` is unusable: {}", lang, error.detail)};
        default:
            return V2Refusal{end, error.detail};
    }
}

V2Answer execute_v2(PreparedV2 run) {
    // Only the job is moved out; lang, name and expected stay in `run` for the answer.
    auto result = zembo_compiler::run_tests(std::move(run.job));
    if (auto* error = std::get_if<zembo_compiler::RunError>(&result)) {
        LOG_ERROR(kTarget, "v2 run failed: {}", error->detail);
        return refused(refusal_of(*error, run.lang));
    }
    // Here the clash of names is reported by the run itself, and the client gets the same wording
    // as from prepare_v2.
    if (auto* taken = std::get_if<zembo_compiler::FileTaken>(&result)) {
        return refused(bad_member(fmt::format("`files`: {} is the main file's name", taken->name)));
    }
    auto& done = std::get<zembo_compiler::TestsDone>(result);
    // What the box said, and that it ended from outside, goes with the step it explains.
    std::string said = std::move(done.box_said);
    if (done.box_ended) said += kBoxEnded;
    if (!said.empty()) {
        // The step is changed inside `done`, so this must come before the objects below copy its
        // stderr. The words go in front of the program's own output, and are dropped when no step
        // is given.
        if (StepResult* step = zembo_compiler::step_of_box_words(done)) {
            step->output.stderr.insert(0, said);
        }
    }
    json::object answer;
    answer["lang"] = run.lang;
    answer["name"] = run.name;
    answer["build"] = done.build ? json::value(build_object(*done.build)) : json::value(nullptr);
    json::array runs;
    for (std::size_t i = 0; i < done.runs.size(); ++i) {
        // The index is sound only while run_tests reports no more runs than it was given inputs.
        runs.push_back(run_object(done.runs[i], run.expected[i]));
    }
    answer["runs"] = std::move(runs);
    // The end is `ran` even when a program failed or timed out: that is told by its entry in
    // `runs` or by `build`, not by the status.
    return V2Answer{json_response(json::serialize(answer)), RunEnd::ran};
}

}  // namespace zembo_code::api
