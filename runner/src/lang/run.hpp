// One run of user code: template text, code and input in, container output out.
#pragma once

#include <string_view>

#include "exec/output.hpp"

namespace zembo_compiler {

// Reads `tpl_json` as a RunTpl (on failure: kBadTemplate + the reader's description, and no
// container is started), builds the script with a fresh delimiter and runs it with `exec`
// under the template's image and limits, returning its result unchanged. Blocks for the
// whole run.
RunResult run(std::string_view tpl_json, std::string_view code, std::string_view input);

}  // namespace zembo_compiler
