#include "exec/exec.hpp"

#include <fmt/format.h>
#include <pthread.h>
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

#include "exec/collect.hpp"
#include "exec/container_command.hpp"
#include "exec/container_end.hpp"
#include "exec/detached.hpp"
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
    // A container that has already ended makes the write fail; with SIGPIPE blocked on
    // this thread that is EPIPE here rather than a signal, whatever the process does with
    // the signal. A pending SIGPIPE dies with the thread.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

    std::size_t written = 0;
    while (written < feed.size()) {
        const ssize_t n = ::write(pipe.get(), feed.data() + written, feed.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            pipe.reset();
            fmt::print(stderr, "Failed to write to stdin: {}\n", text::os_error_text(error));
            return;
        }
        written += static_cast<std::size_t>(n);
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

// Signals are reported by the shell as 128 + N.
constexpr int kHighestSignal = 64;

Completed completed(const Collected& streams, std::size_t limit,
                    std::chrono::steady_clock::time_point started) {
    Completed done;
    done.output = Output{finish_stream(streams.out, limit), finish_stream(streams.err, limit)};
    done.wall_time = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    done.truncated = streams.out.truncated || streams.err.truncated;
    if (streams.out.trailer) {
        if (const auto trailer = parse_trailer(*streams.out.trailer)) {
            if (trailer->status > 128 && trailer->status <= 128 + kHighestSignal) {
                done.signal = trailer->status - 128;
            } else {
                done.exit_status = trailer->status;
            }
            done.cpu_time = trailer->cpu_time;
            done.peak_memory = trailer->peak_memory;
        }
    }
    return done;
}

// What is left of a run once its program has ended: the rest of the container's output,
// its end, the client's reaping and the timer's end. The timer keeps guarding the
// container until then.
struct Teardown {
    std::shared_ptr<PipedChild> client;
    std::shared_ptr<RunTimer> timer;
    std::shared_ptr<RunInProgress> in_progress;
    std::shared_ptr<ContainerEnd> end;

    void operator()() const {
        discard(client->stdout_pipe.get(), client->stderr_pipe.get());
        client->stdout_pipe.reset();
        client->stderr_pipe.reset();
        client->child.wait();
        timer->finish();
        // Its place among the runs in progress goes only now, with its container.
        in_progress->leave();
        end->mark_ended();
    }
};

}  // namespace

RunResult exec(std::string_view image, std::string_view script, std::string_view input,
               std::int32_t timeout, std::string_view memory, std::string_view cpuset) {
    LOG_DEBUG("zembo_compiler::exec", "cmd:{}", script);
    const auto started = std::chrono::steady_clock::now();
    if (timeout < 0) {
        // Widened to unsigned this would be a limit that never comes and a timer that
        // never ends; templates with it are refused when read.
        return RunError{RunFailure::invalid_limit,
                        fmt::format("Invalid time limit: {} seconds", timeout)};
    }
    const ExecSettings settings = exec_settings();
    const ContainerShape shape = container_shape(image, memory, cpuset, settings);
    // A container of the same shape that was started ahead and waits on its input, if
    // there is one: the run then skips creating it.
    auto in_progress = std::make_shared<RunInProgress>();
    std::optional<WarmContainer> warm = in_progress->take_warm(shape);
    const std::string name = warm ? warm->name : new_uuid_v4();
    auto timer = std::make_shared<RunTimer>();

    // The limit runs from now: for a cold run it covers creating the container too.
    if (auto failure =
            start_detached("timer", [name, timer, timeout] { timer->run(name, timeout); })) {
        // A warm container ends as its client goes: its input closes, bash ends.
        return RunError{RunFailure::no_thread, std::move(*failure)};
    }

    std::variant<PipedChild, int> started_client =
        warm ? std::variant<PipedChild, int>(std::move(warm->client))
             : spawn_piped(docker_run_command(shape, name));
    if (auto* error = std::get_if<int>(&started_client)) {
        // The timer is left to run out; its removal finds nothing.
        std::string text = text::os_error_text(*error);
        fmt::print(stdout, "error:{}\n", text);
        std::fflush(stdout);
        return RunError{RunFailure::docker_unstartable, std::move(text)};
    }
    auto client = std::make_shared<PipedChild>(std::move(std::get<PipedChild>(started_client)));

    if (!client->stdin_pipe) {
        return RunError{RunFailure::no_stdin, "Failed to open stdin"};
    }
    // The shell reports on both streams once the script's last command has ended.
    const std::string marker = new_trailer_marker();
    const std::string armed = arm_script(script, marker);
    auto feed = std::make_shared<std::string>();
    feed->reserve(armed.size() + 1 + input.size());
    feed->append(armed).append("\n").append(input);
    auto pipe = std::make_shared<Fd>(std::move(client->stdin_pipe));
    if (auto failure = start_detached("feeder", [pipe, feed] { feed_input(*pipe, *feed); })) {
        // The pipe closed with the dropped feeder: the shell sees end of input and ends.
        return RunError{RunFailure::no_thread, std::move(*failure)};
    }

    // Past the output limit nothing more is wanted from the container: remove it now
    // rather than at the time limit, without holding up the draining of the other stream.
    const auto remove_now = [&name] {
        if (start_detached("remover", [name] { remove_container(name); })) {
            remove_container(name);
        }
    };
    auto collected = collect(client->stdout_pipe.get(), client->stderr_pipe.get(),
                             settings.output_limit, marker, remove_now);

    if (const auto* streams = std::get_if<Collected>(&collected);
        streams && streams->out.trailer && streams->err.trailer) {
        // The program has ended and the shell with it: answer now, and let the container's
        // end, which the engine takes its time over, happen after the answer.
        const bool timed_out = timer->fired();
        Completed done = completed(*streams, settings.output_limit, started);
        auto end = std::make_shared<ContainerEnd>();
        const Teardown teardown{client, timer, in_progress, end};
        if (start_detached("teardown", teardown)) teardown();
        note_container_end(std::move(end));
        if (timed_out) return RunError{RunFailure::time_limit, std::string(kTimedOut)};
        return done;
    }

    // No trailer (the output was cut, the container removed or killed, the script ended
    // the shell itself): the run ends with the container, as it always could.
    client->stdout_pipe.reset();
    client->stderr_pipe.reset();
    const int wait_error = client->child.wait();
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
    return completed(std::get<Collected>(collected), settings.output_limit, started);
}

}  // namespace zembo_compiler
