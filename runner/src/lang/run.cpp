#include "lang/run.hpp"

#include <cstdint>
#include <string>

#include "exec/exec.hpp"
#include "exec/settings.hpp"
#include "exec/uuid.hpp"
#include "lang/script.hpp"

namespace zembo_compiler {

// Room the stored code leaves in the box's working folder for the file system's own blocks.
constexpr std::uint64_t kStoreMargin = 65536;

RunResult run(const RunTpl& tpl, std::string_view code, std::string input) {
    ScriptRun script{.image = tpl.image,
                     .script = {},
                     .input = std::move(input),
                     .timeout = tpl.timeout,
                     .memory = tpl.memory,
                     .cpuset = tpl.cpuset};
    // The agent stores the code when it stores exactly what the here-document would, and
    // surely has room for it (a here-document that runs out of room still runs cmd): one
    // process fewer in the box.
    if (agent_may_store_code(tpl, code) &&
        code.size() + 1 + kStoreMargin <= exec_settings().tmpfs_size) {
        script.script = script_after_stored_code(tpl, code);
        script.files.push_back({tpl.file, std::string(code) + "\n"});
    } else {
        script.script = build_script(tpl, code, new_uuid_v4());
    }
    return exec(std::move(script));
}

RunResult run(std::string_view tpl_json, std::string_view code, std::string_view input) {
    auto read = read_run_tpl(tpl_json);
    if (auto* fault = std::get_if<std::string>(&read)) {
        return RunError{RunFailure::bad_template, std::move(*fault)};
    }
    return run(std::get<RunTpl>(read), code, std::string(input));
}

}  // namespace zembo_compiler
