#include "lang/test_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "box/payload.hpp"
#include "exec/box_job.hpp"
#include "exec/container_command.hpp"
#include "exec/exec.hpp"
#include "exec/settings.hpp"
#include "exec/uuid.hpp"
#include "lang/script.hpp"
#include "text/utf8.hpp"

namespace zembo_compiler {

namespace {

// Seconds the container is given past its steps' limits: each step's start and report.
constexpr std::int64_t kBoxMargin = 3;

using std::chrono::milliseconds;

StepResult step_result(const BoxStep& step) {
    StepResult result;
    if (!step.end) {
        result.reported = false;
        return result;
    }
    const zembo_box::StepEnd& end = *step.end;
    std::string out = kept_bytes(step.out, end.stdout_truncated);
    const std::string err = kept_bytes(step.err, end.stderr_truncated);
    result.output = Output{text::utf8_lossy(out), text::utf8_lossy(err)};
    result.stdout_bytes = std::move(out);
    result.timed_out = end.timed_out;
    result.truncated = end.stdout_truncated || end.stderr_truncated;
    // A step ended by its limit or cut for its output was ended by the agent: how it would
    // have ended is not known. Otherwise its wait status tells: the shell becomes a step's
    // program, so a program that exits 137 exited 137, and only one a signal ended has one.
    if (!result.timed_out && !result.truncated) {
        result.exit_status = end.exit_status;
        result.signal = end.signal;
    }
    result.wall_time = milliseconds(end.wall_us / 1000);
    result.cpu_time = milliseconds(end.cpu_us / 1000);
    result.peak_memory = end.peak_memory_bytes;
    return result;
}

std::uint32_t limit_ms(std::int32_t seconds) {
    return static_cast<std::uint32_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(seconds) * 1000, UINT32_MAX));
}

}  // namespace

std::int32_t box_limit(const TestJob& job) {
    std::int64_t seconds = kBoxMargin;
    if (job.steps.build && job.steps.run) seconds += job.tpl.timeout;
    seconds += static_cast<std::int64_t>(job.run_timeout) * static_cast<std::int64_t>(job.inputs.size());
    return static_cast<std::int32_t>(std::min<std::int64_t>(seconds, INT32_MAX - 16));
}

StepResult* step_of_box_words(TestsDone& done) {
    if (done.build && !done.build->reported) return &*done.build;
    for (StepResult& run : done.runs) {
        if (!run.reported) return &run;
    }
    if (done.build) return &*done.build;
    return done.runs.empty() ? nullptr : &done.runs.front();
}

bool build_succeeded(const StepResult& build) {
    return build.reported && build.exit_status == 0 && !build.timed_out && !build.truncated;
}

TestsResult run_tests(TestJob job) { return run_tests(std::move(job), BoxJobHooks{}); }

TestsResult run_tests(TestJob job, BoxJobHooks hooks) {
    const bool builds = job.steps.build && job.steps.run;
    const ExecSettings settings = exec_settings();
    const std::string main_file = job.main_file.empty() ? job.tpl.file : job.main_file;
    for (const JobFile& file : job.files) {
        if (file.name == main_file) return FileTaken{file.name};
    }

    // Every step is a shell of its own: each runs prev_cmd first and exports what it set
    // ($cap1, $ext) to the programs it starts. The agent writes the main file, byte for byte
    // what the first API's here-document stores (the code and a newline), with the other
    // files; a template whose `file` is a shell word the service cannot read as a name
    // (quotes, `$HOME/...`) keeps the here-document, in the build, or in every step when
    // nothing is built, since each step starts from the box as the build left it.
    const std::string prelude = "set -a" + (job.tpl.prev_cmd ? "\n" + *job.tpl.prev_cmd : "");
    const bool agent_writes = is_plain_file_name(main_file);
    const auto script_of = [&](const std::string& command, bool writes_main) {
        if (!writes_main) return prelude + "\n" + command;
        RunTpl tpl = job.tpl;
        tpl.prev_cmd = prelude;
        tpl.cmd = command;
        return build_script(tpl, job.code, new_uuid_v4());
    };
    zembo_box::Job box_job;
    box_job.total_cap = job.total_limit;
    box_job.saved_cap = settings.tmpfs_size;
    if (agent_writes) box_job.files.push_back({main_file, job.code + "\n"});
    for (JobFile& file : job.files) {
        box_job.files.push_back({std::move(file.name), std::move(file.content)});
    }
    if (builds) {
        zembo_box::StepSpec build;
        build.script = script_of(*job.steps.build, !agent_writes);
        build.time_limit_ms = limit_ms(job.tpl.timeout);
        build.stream_cap = settings.output_limit;
        build.gate = true;
        box_job.steps.push_back(std::move(build));
    }
    const std::string run_command = job.steps.run ? *job.steps.run : job.tpl.cmd;
    const std::size_t inputs = job.inputs.size();
    for (std::string& input : job.inputs) {
        zembo_box::StepSpec run;
        run.script = script_of(run_command, !agent_writes && !builds);
        run.input = std::move(input);
        run.time_limit_ms = limit_ms(job.run_timeout);
        run.stream_cap = settings.output_limit;
        box_job.steps.push_back(std::move(run));
    }
    if (job.input_open) box_job.steps.back().input_open = true;
    if (hooks.control) {
        hooks.control->set_input_step(static_cast<std::uint32_t>(box_job.steps.size() - 1));
    }

    const ContainerShape shape =
        container_shape(job.tpl.image, job.tpl.memory, job.tpl.cpuset, settings);
    auto ran = run_box_job(shape, box_job, box_limit(job), hooks);
    if (auto* error = std::get_if<RunError>(&ran)) return std::move(*error);
    BoxJobResult& box = std::get<BoxJobResult>(ran);
    if (box.timed_out) {
        return RunError{RunFailure::time_limit,
                        fmt::format("the box's limit of {} seconds passed", box_limit(job))};
    }
    if (box.error && box.error->code == zembo_box::ErrorCode::bad_file) {
        return FileTaken{box.error->subject};
    }
    if (box.error && box.error->code == zembo_box::ErrorCode::saved_too_large) {
        return RunError{RunFailure::too_much_left,
                        "The build left more than " + box.error->subject +
                            " bytes in /box, /tmp and /dev/shm for its tests to start from"};
    }

    TestsDone done;
    std::size_t at = 0;
    if (builds) done.build = step_result(box.steps.at(at++));
    if (!done.build || build_succeeded(*done.build)) {
        for (std::size_t index = 0; index < inputs; ++index) {
            done.runs.push_back(step_result(box.steps.at(at++)));
        }
    }
    done.box_said = std::move(box.box_err);
    done.box_ended = box.ended_early;
    return done;
}

}  // namespace zembo_compiler
