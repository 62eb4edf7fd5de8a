// One run of user code: a template, code and input in, container output out.
#pragma once

#include <string>
#include <string_view>

#include "exec/output.hpp"
#include "lang/run_tpl.hpp"

namespace zembo_compiler {

// Builds the script of `tpl` (build_script) around `code` with a fresh delimiter and runs it
// with `exec` under the template's image and limits, `input` as the program's standard
// input, returning its result unchanged. Blocks for the whole run.
RunResult run(const RunTpl& tpl, std::string_view code, std::string input);

// The same for a caller that holds the template's text: reads `tpl_json` as a RunTpl (on
// failure: a bad_template error with the reader's description, and no container is
// started), then runs it as above.
RunResult run(std::string_view tpl_json, std::string_view code, std::string_view input);

}  // namespace zembo_compiler
