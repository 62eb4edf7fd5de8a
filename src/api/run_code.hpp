// The run endpoint: size limits, template lookup, the regex form of `file`,
// the run itself, and the envelope of every outcome.
#pragma once

#include <string>
#include <variant>

#include "api/code_info.hpp"
#include "api/run_end.hpp"
#include "exec/output.hpp"
#include "lang/run_tpl.hpp"
#include "res/res.hpp"

namespace zembo_code::api {

inline constexpr std::size_t kCodeLimit = 409600;
inline constexpr std::size_t kInputLimit = 20480;

// What became of a run request (its kind chooses the envelope's code and message and the
// metrics outcome, run_end.hpp) and the envelope.
struct RunAnswer {
    RunEnd end;
    res::Res envelope;
};

// A request whose sizes passed and whose template was found, read and
// resolved (the regex form of `file` rewritten): all a run needs.
struct PreparedRun {
    zembo_compiler::RunTpl tpl;
    std::string code;
    std::string input;
};

// Everything of a request that needs no container: the sizes, the template
// (read from ./lang/ anew for every request) and the regex form of `file`.
// Either the run to make, or the answer already. Quick: it never waits on
// the engine.
std::variant<PreparedRun, RunAnswer> prepare_run(CodeInfo info);

// Makes the run: blocks until the program has ended (its container may
// still be ending then).
RunAnswer execute_run(PreparedRun run);

// The answer to what the runner gave back: the envelope of the program's output (a cut
// stream, a box ended from outside, each marked in its text), or of why there is none.
RunAnswer answer_of(zembo_compiler::RunResult result);

// Both of the above.
RunAnswer answer_run(CodeInfo info);

// The envelope alone.
res::Res run_code(CodeInfo info);

}  // namespace zembo_code::api
