#include "api/run_code.hpp"

#include <fmt/format.h>

#include "api/regex_file.hpp"
#include "api/template_file.hpp"
#include "exec/exec.hpp"
#include "exec/output.hpp"
#include "lang/run.hpp"
#include "lang/run_tpl.hpp"
#include "log/log.hpp"
#include "text/debug_quote.hpp"

namespace zembo_code::api {
namespace {

constexpr std::string_view kTarget = "zembo_code::api";
// Added to the standard error of a run whose box ended before the program's report.
constexpr std::string_view kBoxEnded =
    "\n[运行环境在程序结束前被终止，可能超出了内存或进程数的限制]\n";

RunAnswer failure(RunEnd end, std::string_view detail = {}) {
    return RunAnswer{end, v1_envelope(end, detail)};
}

// A stream as the envelope carries it: a cut one ends with a line that says so, with the
// limit in bytes.
std::string stream_text(std::string text, bool truncated, std::size_t limit) {
    if (truncated) text += fmt::format("\n[输出超过{}字节，已截断]\n", limit);
    return text;
}

}  // namespace

std::variant<PreparedRun, RunAnswer> prepare_run(CodeInfo info) {
    std::string input = info.input ? std::move(*info.input) : std::string();

    // 1. Sizes, in UTF-8 bytes; the code is checked first.
    if (info.code.size() > kCodeLimit) {
        return failure(RunEnd::code_too_long);
    }
    if (input.size() > kInputLimit) {
        return failure(RunEnd::input_too_long);
    }

    LOG_DEBUG(kTarget, "lang:{}", info.lang);

    // 2. The template path, and 3. the template text, read anew for every request.
    auto found = find_template(info.lang);
    if (std::holds_alternative<NoTemplate>(found)) {
        return failure(RunEnd::unsupported_language, info.lang);
    }
    if (auto* unreadable = std::get_if<UnreadableTemplate>(&found)) {
        return failure(RunEnd::bad_template, unreadable->description);
    }
    const std::string& tpl_text = std::get<TemplateText>(found).text;
    auto parsed = zembo_compiler::read_run_tpl(tpl_text);
    if (auto* error = std::get_if<std::string>(&parsed)) {
        return failure(RunEnd::bad_template, *error);
    }

    // 4. The regex form of `file` is resolved here, from the code itself.
    auto& tpl = std::get<zembo_compiler::RunTpl>(parsed);
    const bool regex_form = tpl.file.starts_with(kRegexPrefix);
    if (regex_form) {
        auto ignore = read_file_ignore(tpl_text);
        if (auto* unreadable = std::get_if<UnreadableTemplate>(&ignore)) {
            return failure(RunEnd::bad_template, unreadable->description);
        }
        auto rewritten = rewrite_regex_file(tpl, info.code, std::get<std::string>(ignore));
        if (auto* error = std::get_if<RewriteError>(&rewritten)) {
            return failure(error->bad_template ? RunEnd::bad_template : RunEnd::no_rule_match,
                           error->detail);
        }
    }
    // The template as the run takes it: the file's text, or the rewritten record written out
    // (for this record alone).
    LOG_DEBUG(kTarget, "tpl:{}",
              text::debug_quote(regex_form ? zembo_compiler::write_run_tpl(tpl) : tpl_text));

    return PreparedRun{std::move(tpl), std::move(info.code), std::move(input)};
}

RunAnswer execute_run(PreparedRun run) {
    // 5. The run.
    return answer_of(zembo_compiler::run(run.tpl, run.code, std::move(run.input)));
}

RunAnswer answer_of(zembo_compiler::RunResult result) {
    if (auto* error = std::get_if<zembo_compiler::RunError>(&result)) {
        RunAnswer answer = failure(end_of(error->kind), error->detail);
        // The record says what the client was told.
        LOG_ERROR(kTarget, "运行出错:{}", text::debug_quote(answer.envelope.msg));
        return answer;
    }
    auto& done = std::get<zembo_compiler::Completed>(result);
    LOG_DEBUG(kTarget, "ouput:{}", zembo_compiler::debug_string(done.output));
    res::Res res = v1_envelope(RunEnd::ran);
    boost::json::object data;
    data["stdout"] =
        stream_text(std::move(done.output.stdout), done.stdout_truncated, done.output_limit);
    std::string err =
        stream_text(std::move(done.output.stderr), done.stderr_truncated, done.output_limit);
    // A box ended from outside is no clean run, whatever the program wrote.
    if (done.box_ended) err += kBoxEnded;
    data["stderr"] = std::move(err);
    res.data = std::move(data);
    return RunAnswer{RunEnd::ran, std::move(res)};
}

RunAnswer answer_run(CodeInfo info) {
    auto prepared = prepare_run(std::move(info));
    // An answer at this stage is final, and the runner is never started.
    if (auto* answer = std::get_if<RunAnswer>(&prepared)) return std::move(*answer);
    return execute_run(std::move(std::get<PreparedRun>(prepared)));
}

// Drops the kind of end, so a caller that wants the metrics outcome needs answer_run instead.
res::Res run_code(CodeInfo info) { return answer_run(std::move(info)).envelope; }

}  // namespace zembo_code::api
