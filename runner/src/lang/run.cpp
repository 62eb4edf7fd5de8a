#include "lang/run.hpp"

#include <string>

#include "exec/exec.hpp"
#include "exec/uuid.hpp"
#include "lang/script.hpp"

namespace zembo_compiler {

RunResult run(const RunTpl& tpl, std::string_view code, std::string input) {
    return exec(ScriptRun{.image = tpl.image,
                          .script = build_script(tpl, code, new_uuid_v4()),
                          .input = std::move(input),
                          .timeout = tpl.timeout,
                          .memory = tpl.memory,
                          .cpuset = tpl.cpuset});
}

RunResult run(std::string_view tpl_json, std::string_view code, std::string_view input) {
    auto read = read_run_tpl(tpl_json);
    if (auto* fault = std::get_if<std::string>(&read)) {
        return RunError{RunFailure::bad_template, std::move(*fault)};
    }
    return run(std::get<RunTpl>(read), code, std::string(input));
}

}  // namespace zembo_compiler
