#include "exec/exec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "box/payload.hpp"
#include "exec/box_job.hpp"
#include "exec/container_command.hpp"
#include "exec/settings.hpp"
#include "log/log.hpp"
#include "text/utf8.hpp"

namespace zembo_compiler {

namespace {

// A stream as it is kept: cut at the limit to its last whole character (the limit may fall
// inside one, whose first bytes would decode as a U+FFFD the program never wrote), decoded.
std::string finish_stream(std::string bytes, bool truncated) {
    return text::utf8_lossy(kept_bytes(std::move(bytes), truncated));
}

// Put before the script's first line (so that every line keeps its number), as the box's
// shell always had it: the signals a box is sent from inside do nothing to the shell
// (`kill $$` goes unheeded; the programs it starts still get the default actions), and,
// with a trap set, the shell runs its last command as a child rather than becoming it, so
// it still says how that command ended ("Killed") and reports 128 + N for signal N.
constexpr std::string_view kShellTraps =
    "trap : EXIT HUP INT TERM USR1 USR2 ALRM XCPU XFSZ VTALRM PIPE; ";

}  // namespace

RunResult exec(ScriptRun run) {
    LOG_DEBUG("zembo_compiler::exec", "cmd:{}", run.script);
    const std::int32_t timeout = run.timeout;
    const auto started = std::chrono::steady_clock::now();
    if (timeout < 0) {
        // Widened to unsigned this would be a limit that never comes and a timer that
        // never ends; templates with it are refused when read.
        return RunError{RunFailure::invalid_limit,
                        fmt::format("Invalid time limit: {} seconds", timeout)};
    }
    const ExecSettings settings = exec_settings();
    const ContainerShape shape = container_shape(run.image, run.memory, run.cpuset, settings);

    // One step: bash runs the script, and the program reads exactly the input. Its limit
    // counts from its start, by the agent's clock.
    zembo_box::StepSpec step;
    step.script = std::string(kShellTraps).append(run.script);
    step.input = std::move(run.input);
    step.time_limit_ms = static_cast<std::uint32_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(timeout) * 1000, UINT32_MAX));
    step.stream_cap = settings.output_limit;
    zembo_box::Job job;
    job.files = std::move(run.files);
    job.steps.push_back(std::move(step));
    job.total_cap = 2 * static_cast<std::uint64_t>(settings.output_limit);

    auto ran = run_box_job(shape, job, timeout);
    if (auto* error = std::get_if<RunError>(&ran)) return std::move(*error);
    BoxJobResult& box = std::get<BoxJobResult>(ran);
    if (box.error && box.error->code == zembo_box::ErrorCode::bad_file) {
        return RunError{
            RunFailure::read_failed,
            fmt::format("the box could not store {}: {}", box.error->subject, box.error->message)};
    }
    BoxStep& ran_step = box.steps.front();
    if (box.timed_out || (ran_step.end && ran_step.end->timed_out)) {
        return RunError{RunFailure::time_limit,
                        fmt::format("the time limit of {} seconds passed", timeout)};
    }

    Completed done;
    const zembo_box::StepEnd end = ran_step.end.value_or(zembo_box::StepEnd{});
    done.stdout_truncated = end.stdout_truncated;
    done.stderr_truncated = end.stderr_truncated;
    done.truncated = end.stdout_truncated || end.stderr_truncated;
    done.output_limit = settings.output_limit;
    // What the engine said comes before what the program wrote, as the box's standard
    // error carried both.
    std::string err = std::move(box.box_err);
    err.append(ran_step.err);
    done.output = Output{finish_stream(std::move(ran_step.out), end.stdout_truncated),
                         finish_stream(std::move(err), end.stderr_truncated)};
    done.wall_time = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    // A step cut for its output was ended by the agent: how it would have ended is not known.
    if (ran_step.end && !done.truncated) {
        const ShellEnd shell = step_end_of(end);
        done.exit_status = shell.exit_status;
        done.signal = shell.signal;
        done.cpu_time = std::chrono::milliseconds(end.cpu_us / 1000);
        done.peak_memory = end.peak_memory_bytes;
    }
    // A box that took the job and ended before its report, not for its output, was ended
    // from outside: a limit of the engine or the runtime (memory, processes), or someone who
    // removed it. That is no clean run, whatever the program wrote.
    done.box_ended = box.ended_early && !done.truncated;
    return done;
}

}  // namespace zembo_compiler
