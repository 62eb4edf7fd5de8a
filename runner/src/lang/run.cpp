#include "lang/run.hpp"

#include <string>

#include "exec/exec.hpp"
#include "exec/uuid.hpp"
#include "lang/run_tpl.hpp"
#include "lang/script.hpp"

namespace zembo_compiler {

RunResult run(std::string_view tpl_json, std::string_view code, std::string_view input) {
    auto read = read_run_tpl(tpl_json);
    if (auto* fault = std::get_if<std::string>(&read)) {
        return RunError{RunFailure::bad_template, std::string(kBadTemplate) + *fault};
    }
    const RunTpl& tpl = std::get<RunTpl>(read);
    return exec(ScriptRun{.image = tpl.image,
                          .script = build_script(tpl, code, new_uuid_v4()),
                          .input = std::string(input),
                          .timeout = tpl.timeout,
                          .memory = tpl.memory,
                          .cpuset = tpl.cpuset});
}

}  // namespace zembo_compiler
