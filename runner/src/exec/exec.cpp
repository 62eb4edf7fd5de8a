#include "exec/exec.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "exec/box_supervisor.hpp"
#include "exec/collect.hpp"
#include "exec/container_command.hpp"
#include "exec/container_end.hpp"
#include "exec/detached.hpp"
#include "exec/live_containers.hpp"
#include "exec/pipe.hpp"
#include "exec/process.hpp"
#include "exec/run_timer.hpp"
#include "exec/settings.hpp"
#include "exec/trailer.hpp"
#include "exec/uuid.hpp"
#include "exec/warm_pool.hpp"
#include "log/log.hpp"
#include "text/os_error.hpp"
#include "text/utf8.hpp"

namespace zembo_compiler {

namespace {

void feed_input(Fd& pipe, const std::string& feed) {
    if (const int error = write_all(pipe.get(), feed); error != 0) {
        fmt::print(stderr, "Failed to write to stdin: {}\n", text::os_error_text(error));
    }
    // End of input for the shell, right after the last byte of the user's input.
    pipe.reset();
}

std::string finish_stream(const CollectedStream& stream, std::size_t limit) {
    std::string text = text::utf8_lossy(stream.bytes);
    if (stream.truncated) {
        text += fmt::format("\n[输出超过{}字节，已截断]\n", limit);
    }
    return text;
}

Completed completed(const Collected& streams, std::size_t limit,
                    std::chrono::steady_clock::time_point started) {
    Completed done;
    done.output = Output{finish_stream(streams.out, limit), finish_stream(streams.err, limit)};
    done.wall_time = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    done.truncated = streams.out.truncated || streams.err.truncated;
    if (streams.out.trailer) {
        if (const auto trailer = parse_trailer(*streams.out.trailer)) {
            const ShellEnd end = shell_end(trailer->status);
            done.exit_status = end.exit_status;
            done.signal = end.signal;
            done.cpu_time = trailer->cpu_time;
            done.peak_memory = trailer->peak_memory;
        }
    }
    return done;
}

// Added to the standard error of a run whose box ended before the program's report.
constexpr std::string_view kBoxEnded =
    "\n[运行环境在程序结束前被终止，可能超出了内存或进程数的限制]\n";

// A warm container's supervisor answers within milliseconds; one that has not after this
// is taken for dead (paused, or its engine stuck) and the run starts a container of its own.
constexpr std::chrono::milliseconds kWarmAnswerWait{3000};
// The box ends itself at its limit, counted from the script's start; the service removes it
// this much later at the latest, whether it was started for the run or ahead.
constexpr std::int64_t kRemovalMargin = 5;

// What is left of a run once its program has ended: the rest of the container's output,
// its end, the client's reaping and the timer's end. The timer keeps guarding the
// container until then.
struct Teardown {
    std::string name;
    std::shared_ptr<PipedChild> client;
    std::shared_ptr<RunTimer> timer;
    std::shared_ptr<RunInProgress> in_progress;  // none for a container the run gave up on
    std::shared_ptr<ContainerEnd> end;

    void operator()() const {
        discard(client->stdout_pipe.get(), client->stderr_pipe.get());
        client->stdout_pipe.reset();
        client->stderr_pipe.reset();
        client->child.wait();
        timer->finish();
        note_gone(name);
        // Its place among the runs in progress goes only now, with its container.
        if (in_progress) in_progress->leave();
        end->mark_ended();
    }
};

// Leaves the container's end to a thread of its own, which the run's thread can wait for.
void end_later(Teardown teardown) {
    auto end = teardown.end;
    if (start_detached("teardown", teardown)) teardown();
    note_container_end(std::move(end));
}

void remove_soon(const std::string& name) {
    if (start_detached("remover", [name] { remove_container(name); })) {
        remove_container(name);
    }
}

// A container given its script and input: its client, and the timer that removes it.
struct Launched {
    std::string name;
    std::shared_ptr<PipedChild> client;
    std::shared_ptr<RunTimer> timer;
};

// Starts the timer of `name`, then the client (a warm container's, or a new one), then the
// feeder of `feed`.
std::variant<Launched, RunError> launch(std::string name, std::optional<PipedChild> warm_client,
                                        const ContainerShape& shape, std::int32_t timeout,
                                        const std::shared_ptr<const std::string>& feed) {
    auto timer = std::make_shared<RunTimer>();
    const std::int64_t removal =
        std::min<std::int64_t>(static_cast<std::int64_t>(timeout) + kRemovalMargin, INT32_MAX);
    note_live(name, LiveClock::now() + std::chrono::seconds(removal));
    if (auto failure = start_detached("timer", [name, timer, removal] {
            timer->run(name, static_cast<std::int32_t>(removal));
        })) {
        // A warm container ends as its client goes: its input closes, bash ends.
        note_gone(name);
        return RunError{RunFailure::no_thread, std::move(*failure)};
    }
    std::variant<PipedChild, int> started =
        warm_client ? std::variant<PipedChild, int>(std::move(*warm_client))
                    : spawn_piped(docker_run_command(shape, name));
    if (auto* error = std::get_if<int>(&started)) {
        // The timer is left to run out; its removal finds nothing.
        note_gone(name);
        std::string text = text::os_error_text(*error);
        fmt::print(stdout, "error:{}\n", text);
        std::fflush(stdout);
        return RunError{RunFailure::docker_unstartable, std::move(text)};
    }
    auto client = std::make_shared<PipedChild>(std::move(std::get<PipedChild>(started)));
    if (!client->stdin_pipe) {
        note_gone(name);
        return RunError{RunFailure::no_stdin, "Failed to open stdin"};
    }
    auto pipe = std::make_shared<Fd>(std::move(client->stdin_pipe));
    if (auto failure = start_detached("feeder", [pipe, feed] { feed_input(*pipe, *feed); })) {
        // The pipe closed with the dropped feeder: the shell sees end of input and ends.
        note_gone(name);
        return RunError{RunFailure::no_thread, std::move(*failure)};
    }
    return Launched{std::move(name), std::move(client), std::move(timer)};
}

}  // namespace

RunResult exec(std::string_view image, std::string_view script, std::string_view input,
               std::int32_t timeout, std::string_view memory, std::string_view cpuset,
               std::size_t output_limit) {
    LOG_DEBUG("zembo_compiler::exec", "cmd:{}", script);
    const auto started = std::chrono::steady_clock::now();
    if (timeout < 0) {
        // Widened to unsigned this would be a limit that never comes and a timer that
        // never ends; templates with it are refused when read.
        return RunError{RunFailure::invalid_limit,
                        fmt::format("Invalid time limit: {} seconds", timeout)};
    }
    ExecSettings settings = exec_settings();
    if (output_limit != 0) settings.output_limit = output_limit;
    const ContainerShape shape = container_shape(image, memory, cpuset, settings);

    // The box's second shell reads the script, starts the run (its first line) and reports
    // on both streams once the script's last command has ended; the program reads the
    // input. A container started for the run gets its supervisor's line first.
    const std::string marker = new_trailer_marker();
    const std::string started_script = start_run(marker, timeout, arm_script(script, marker));
    auto feed = std::make_shared<std::string>();
    feed->reserve(started_script.size() + 1 + input.size());
    feed->append(started_script).append("\n").append(input);
    auto cold_feed = std::make_shared<std::string>(supervisor_line());
    cold_feed->append(*feed);

    // A container of the same shape that was started ahead and waits on its input, if
    // there is one: the run then skips creating it, once its supervisor has answered.
    auto in_progress = std::make_shared<RunInProgress>();
    std::optional<Launched> run;
    std::string err_start;
    bool box_started = false;  // its supervisor answered: the script ran
    if (std::optional<WarmContainer> warm = in_progress->take_warm(shape)) {
        auto launched =
            launch(std::move(warm->name), std::move(warm->client), shape, timeout, feed);
        if (auto* error = std::get_if<RunError>(&launched)) return std::move(*error);
        Launched& box = std::get<Launched>(launched);
        auto answer = await_box(box.client->stderr_pipe.get(), marker, kWarmAnswerWait);
        if (auto* fresh = std::get_if<BoxAnswer>(&answer);
            fresh && fresh->state == BoxState::ready) {
            err_start = std::move(fresh->before) + std::move(fresh->rest);
            run = std::move(box);
            box_started = true;
        } else {
            // Removed, paused or tampered with while it waited: a container of the run's own
            // gives the answer a cold run gives.
            LOG_WARN("zembo_compiler::exec", "waiting container {} could not run; starting one",
                     box.name);
            remove_soon(box.name);
            end_later(Teardown{box.name, box.client, box.timer, nullptr,
                               std::make_shared<ContainerEnd>()});
        }
    }
    if (!run) {
        auto launched = launch(new_uuid_v4(), std::nullopt, shape, timeout, cold_feed);
        if (auto* error = std::get_if<RunError>(&launched)) return std::move(*error);
        run = std::move(std::get<Launched>(launched));
        // Until the box answers, only the engine writes on standard error: what it says
        // (an image it cannot find, a runtime it does not know) is part of the answer.
        auto answer =
            await_box(run->client->stderr_pipe.get(), marker, std::chrono::milliseconds(-1));
        if (auto* box = std::get_if<BoxAnswer>(&answer); box && box->state == BoxState::stale) {
            // A container just made is empty: its supervisor could not be told the limit.
            end_later(Teardown{run->name, run->client, run->timer, nullptr,
                               std::make_shared<ContainerEnd>()});
            return RunError{RunFailure::docker_unstartable,
                            "The new container could not start the run"};
        } else if (box) {
            err_start = std::move(box->before) + std::move(box->rest);
            box_started = true;
        } else if (auto* other = std::get_if<NoBoxAnswer>(&answer)) {
            err_start = std::move(other->bytes);
        }
    }
    const std::string name = run->name;
    auto client = run->client;
    auto timer = run->timer;

    // Past the output limit nothing more is wanted from the container: remove it now
    // rather than at the time limit, without holding up the draining of the other stream.
    const auto remove_now = [&name] { remove_soon(name); };
    auto collected = collect(client->stdout_pipe.get(), client->stderr_pipe.get(),
                             settings.output_limit, marker, remove_now, err_start);

    if (const auto* streams = std::get_if<Collected>(&collected);
        streams && streams->out.trailer && streams->err.trailer) {
        // The program has ended and the shell with it: answer now, and let the container's
        // end, which the engine takes its time over, happen after the answer.
        const bool timed_out = timer->fired();
        const auto trailer = parse_trailer(*streams->out.trailer);
        Completed done = completed(*streams, settings.output_limit, started);
        end_later(Teardown{name, client, timer, in_progress, std::make_shared<ContainerEnd>()});
        if (timed_out || (trailer && trailer->timed_out)) {
            return RunError{RunFailure::time_limit, std::string(kTimedOut)};
        }
        return done;
    }

    // No trailer (the output was cut, the container removed or killed, the script ended
    // the shell itself): the run ends with the container, as it always could.
    client->stdout_pipe.reset();
    client->stderr_pipe.reset();
    const int wait_error = client->child.wait();
    note_gone(name);
    if (auto* error = std::get_if<int>(&collected)) {
        return RunError{RunFailure::read_failed,
                        "Failed to read stdout: " + text::os_error_text(*error)};
    }
    if (wait_error != 0) {
        return RunError{RunFailure::read_failed,
                        "Failed to read stdout: " + text::os_error_text(wait_error)};
    }

    // The container has ended: the timer wakes and, unless the limit came first, removes
    // nothing.
    if (timer->finish()) {
        return RunError{RunFailure::time_limit, std::string(kTimedOut)};
    }
    Completed done = completed(std::get<Collected>(collected), settings.output_limit, started);
    // The box's supervisor ends the box itself, and with status 0. A box that ran the script
    // and then ended otherwise, before the program's report and not for its output, was
    // ended from outside: a limit of the engine or the runtime (memory, processes), or
    // someone who removed it. That is no clean run, whatever the program wrote.
    const std::optional<int> status = client->child.status();
    if (box_started && !done.truncated && status && *status != 0) {
        done.output.stderr += kBoxEnded;
    }
    return done;
}

}  // namespace zembo_compiler
