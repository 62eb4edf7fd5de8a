// Many inputs against one program: a template's build once, then its run once per input,
// all in one container, each step with its own time limit and its own measures.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "exec/box_job.hpp"
#include "exec/output.hpp"
#include "lang/run_tpl.hpp"

namespace zembo_compiler {

// A file the box's agent writes beside the main file before the first step.
struct JobFile {
    std::string name;  // a plain name: no '/', not "." or ".."
    std::string content;
};

struct TestJob {
    RunTpl tpl;     // regex form of `file` resolved; `memory` the run's own
    RunSteps steps; // without `run`, `cmd` runs for every input and nothing is built
    std::string code;
    // The main file's name as the box stores it, when `tpl.file` is a shell word that names
    // it (the regex form's "$cap1.$ext"); empty: `tpl.file` itself.
    std::string main_file;
    std::vector<JobFile> files;      // beside the main file
    std::vector<std::string> inputs; // at least one
    std::int32_t run_timeout = 0;    // seconds for each input; the build has the template's
    std::size_t total_limit = 0;     // bytes of all streams together
    // The last input's step keeps its standard input open after the input: what comes more
    // (and its end) is given through the hooks' control while it runs (a console).
    bool input_open = false;
};

// One step as the caller sees it: texts decoded as UTF-8 (U+FFFD for invalid sequences).
struct StepResult {
    Output output;
    std::string stdout_bytes;        // standard output as the program wrote it (what tests compare)
    std::optional<int> exit_status;  // absent when a signal ended it, or it timed out or was cut
    std::optional<int> signal;       // absent unless a signal ended it on its own
    std::chrono::milliseconds wall_time{0};
    std::optional<std::chrono::milliseconds> cpu_time;
    std::optional<std::uint64_t> peak_memory;  // bytes, of its largest process
    bool timed_out = false;
    bool truncated = false;
    bool reported = true;  // false: the box ended before this step reported
};

struct TestsDone {
    std::optional<StepResult> build;  // present when the steps have a build
    std::vector<StepResult> runs;     // one per input; none when the build failed
    // What the box itself said on standard error: the engine's words (an image it cannot
    // find), or the agent's own when it could not start. In no step's output.
    std::string box_said;
    // The box ended from outside (a limit of the engine or the runtime, someone who removed
    // it) before every step had reported.
    bool box_ended = false;
};

// The step that what the box said (and that it ended) goes with: the first that never
// reported, which it explains, or else the first step; none without steps.
StepResult* step_of_box_words(TestsDone& done);

// A file of the job has the main file's name.
struct FileTaken {
    std::string name;
};

using TestsResult = std::variant<TestsDone, FileTaken, RunError>;

// Whether a build's result lets the runs go on.
bool build_succeeded(const StepResult& build);

// Runs the job in one box under the template's image and limits (run_box_job): the build
// as a step that gates the rest, then a step per input, each with its own limit and caps;
// the service removes the container past the build's limit plus every input's, with a
// margin. The agent writes the main file (the code and a newline) with the other files, and
// every input's step starts from the box as the files and the build left it: at most
// `RUN_TMPFS_SIZE` bytes of it are kept, else the run fails with
// RunFailure::too_much_left. Blocks for the whole run.
TestsResult run_tests(TestJob job);

// The same run told as it goes (run_box_job's hooks): chunks reach `hooks.on_chunk` as they
// come, by the step's index in the box's job (the build first when there is one), and are not
// in the steps' output; the control's input goes to the last step.
TestsResult run_tests(TestJob job, BoxJobHooks hooks);

}  // namespace zembo_compiler
