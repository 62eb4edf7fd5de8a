#include "api/run_code.hpp"

#include <sys/stat.h>

#include "api/regex_file.hpp"
#include "exec/exec.hpp"
#include "exec/output.hpp"
#include "lang/run.hpp"
#include "lang/run_tpl.hpp"
#include "log/log.hpp"
#include "text/debug_quote.hpp"
#include "text/os_error.hpp"
#include "text/read_file.hpp"
#include "text/utf8.hpp"

namespace zembo_code::api {
namespace {

constexpr std::string_view kTarget = "zembo_code::api";
constexpr std::string_view kCodeTooLong = "提交的代码太长，最多允许400KB";
constexpr std::string_view kInputTooLong = "输入的太长，最多允许20KB";

res::Res failure(std::int32_t code, std::string msg) {
    res::Res res;
    res.code = code;
    res.msg = std::move(msg);
    return res;
}

}  // namespace

res::Res run_code(CodeInfo info) {
    std::string input = info.input ? std::move(*info.input) : std::string();

    // 1. Sizes, in UTF-8 bytes; the code is checked first.
    if (info.code.size() > kCodeLimit) return failure(1, std::string(kCodeTooLong));
    if (input.size() > kInputLimit) return failure(1, std::string(kInputTooLong));

    LOG_DEBUG(kTarget, "lang:{}", info.lang);

    // 2. The template path. A "/" could leave ./lang, and no file name holds
    // a NUL: both are languages without a template, decided without a look.
    std::string unsupported = "暂时不支持该语言:" + info.lang;
    if (info.lang.find('/') != std::string::npos || info.lang.find('\0') != std::string::npos) {
        return failure(2, std::move(unsupported));
    }
    std::string path = "./lang/" + info.lang + ".json";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return failure(2, std::move(unsupported));

    // 3. The template text, read anew for every request.
    std::string bad_template(zembo_compiler::kBadTemplate);
    auto file = text::read_file(path);
    if (auto* error = std::get_if<std::error_code>(&file)) {
        return failure(1, bad_template + "cannot read the template file: " +
                              text::os_error_text(error->value()));
    }
    std::string tpl_text = std::move(std::get<std::string>(file));
    if (!text::is_valid_utf8(tpl_text)) {
        return failure(1, bad_template + "the template file is not valid UTF-8 text");
    }
    auto parsed = zembo_compiler::read_run_tpl(tpl_text);
    if (auto* error = std::get_if<std::string>(&parsed)) return failure(1, bad_template + *error);

    // 4. The regex form of `file` is resolved here, from the code itself.
    auto& tpl = std::get<zembo_compiler::RunTpl>(parsed);
    if (tpl.file.starts_with(kRegexPrefix)) {
        auto rewritten = rewrite_regex_file(tpl, info.code);
        if (auto* error = std::get_if<RewriteError>(&rewritten)) {
            return failure(1, std::move(error->msg));
        }
        tpl_text = zembo_compiler::write_run_tpl(tpl);
    }
    LOG_DEBUG(kTarget, "tpl:{}", text::debug_quote(tpl_text));

    // 5. The run.
    auto result = zembo_compiler::run(tpl_text, info.code, input);
    if (auto* error = std::get_if<zembo_compiler::ErrorText>(&result)) {
        LOG_ERROR(kTarget, "运行出错:{}", text::debug_quote(error->text));
        return failure(1, std::move(error->text));
    }
    auto& output = std::get<zembo_compiler::Output>(result);
    LOG_DEBUG(kTarget, "ouput:{}", zembo_compiler::debug_string(output));
    res::Res res;
    boost::json::object data;
    data["stdout"] = std::move(output.stdout);
    data["stderr"] = std::move(output.stderr);
    res.data = std::move(data);
    return res;
}

metrics::Outcome outcome_of(const res::Res& envelope) {
    if (envelope.code == 0) return metrics::Outcome::ran;
    if (envelope.code == 1) {
        if (envelope.msg == zembo_compiler::kTimedOut) return metrics::Outcome::time_limit;
        if (envelope.msg == kCodeTooLong || envelope.msg == kInputTooLong) {
            return metrics::Outcome::refused;
        }
    }
    return metrics::Outcome::error;
}

}  // namespace zembo_code::api
