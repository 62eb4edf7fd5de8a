#include "lang/test_run.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <limits>

#include "exec/exec.hpp"
#include "exec/settings.hpp"
#include "exec/uuid.hpp"
#include "lang/script.hpp"
#include "text/utf8.hpp"

namespace zembo_compiler {

namespace {

// Seconds the container is given past its steps' limits: the harness's start and each
// step's process starts and reports.
constexpr std::int64_t kBoxMargin = 3;
// Bytes of one report line besides its streams' hexadecimal text.
constexpr std::size_t kReportSize = 256;

using std::chrono::duration_cast;
using std::chrono::milliseconds;

StepResult step_result(StepReport& report) {
    StepResult step;
    step.output = Output{text::utf8_lossy(report.stdout), text::utf8_lossy(report.stderr)};
    step.stdout_bytes = std::move(report.stdout);
    const int status = report.wait_status;
    // A step ended by its limit or cut for its output was ended by the harness: how it
    // would have ended is not known.
    if (!report.timed_out && !report.truncated && status >= 0) {
        if (WIFEXITED(status)) {
            // A `bash -c` of several commands reports a signal's end as 128 + N.
            const ShellEnd end = shell_end(WEXITSTATUS(status));
            step.exit_status = end.exit_status;
            step.signal = end.signal;
        } else if (WIFSIGNALED(status)) {
            step.signal = WTERMSIG(status);
        }
    }
    step.wall_time = duration_cast<milliseconds>(report.wall_time);
    if (report.cpu_time) step.cpu_time = duration_cast<milliseconds>(*report.cpu_time);
    step.peak_memory = report.peak_memory;
    step.timed_out = report.timed_out;
    step.truncated = report.truncated;
    return step;
}

StepResult unreported() {
    StepResult step;
    step.reported = false;
    return step;
}

std::int32_t box_limit(const TestJob& job) {
    std::int64_t seconds = kBoxMargin;
    if (job.steps.build && job.steps.run) seconds += job.tpl.timeout;
    seconds += static_cast<std::int64_t>(job.run_timeout) * static_cast<std::int64_t>(job.inputs.size());
    return static_cast<std::int32_t>(std::min<std::int64_t>(seconds, INT32_MAX - 16));
}

}  // namespace

bool build_succeeded(const StepResult& build) {
    return build.reported && build.exit_status == 0 && !build.timed_out && !build.truncated;
}

TestsResult run_tests(TestJob job) {
    const bool builds = job.steps.build && job.steps.run;
    const ExecSettings settings = exec_settings();

    HarnessJob harness;
    harness.marker = "zembo-step-" + new_uuid_v4();
    harness.stream_limit = settings.output_limit;
    harness.total_limit = job.total_limit;
    harness.build_timeout = job.tpl.timeout;
    harness.run_timeout = job.run_timeout;
    if (builds) harness.build = *job.steps.build;
    harness.run = job.steps.run ? *job.steps.run : job.tpl.cmd;
    const std::int32_t limit = box_limit(job);
    const std::size_t inputs = job.inputs.size();
    harness.files = std::move(job.files);
    harness.inputs = std::move(job.inputs);

    // The shell exports every variable set from its first line on, so the steps see what
    // prev_cmd and the file rule set ($cap1, $ext).
    RunTpl& tpl = job.tpl;
    tpl.prev_cmd = "set -a" + (tpl.prev_cmd ? "\n" + *tpl.prev_cmd : std::string());
    tpl.cmd = std::string(harness_line());
    const std::string script = build_script(tpl, job.code, new_uuid_v4());

    // Each kept byte comes as two hexadecimal digits.
    const std::size_t steps = inputs + 1;
    const std::size_t output_limit =
        2 * std::min(job.total_limit, steps * settings.output_limit * 2) +
        steps * (kReportSize + 2 * harness.marker.size()) + 4096;

    RunResult result = exec(tpl.image, script, harness_feed(harness), limit, tpl.memory,
                            tpl.cpuset, output_limit);
    if (auto* error = std::get_if<RunError>(&result)) return std::move(*error);
    Completed& box = std::get<Completed>(result);

    HarnessReports reports = parse_reports(box.output.stdout, harness.marker);
    if (reports.file_taken) return FileTaken{std::move(*reports.file_taken)};
    const auto find = [&reports](bool build, std::size_t index) -> StepReport* {
        for (StepReport& step : reports.steps) {
            if (step.build == build && step.index == index) return &step;
        }
        return nullptr;
    };

    TestsDone done;
    if (builds) {
        StepReport* build = find(true, 0);
        done.build = build ? step_result(*build) : unreported();
    }
    if (!done.build || build_succeeded(*done.build)) {
        for (std::size_t index = 0; index < inputs; ++index) {
            StepReport* run = find(false, index);
            done.runs.push_back(run ? step_result(*run) : unreported());
        }
    }
    // What the box itself wrote on standard error (its shells' complaints, the note of a
    // box ended from outside) goes with the first step that never reported, which it
    // explains, or else with the first step.
    if (!box.output.stderr.empty()) {
        std::vector<StepResult*> order;
        if (done.build) order.push_back(&*done.build);
        for (StepResult& run : done.runs) order.push_back(&run);
        auto it = std::find_if(order.begin(), order.end(),
                               [](const StepResult* step) { return !step->reported; });
        if (it == order.end()) it = order.begin();
        if (it != order.end()) (*it)->output.stderr.insert(0, box.output.stderr);
    }
    return done;
}

}  // namespace zembo_compiler
