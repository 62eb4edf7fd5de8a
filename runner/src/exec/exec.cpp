#include "exec/exec.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "exec/collect.hpp"
#include "exec/container_command.hpp"
#include "exec/detached.hpp"
#include "exec/process.hpp"
#include "exec/run_timer.hpp"
#include "exec/settings.hpp"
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

}  // namespace

RunResult exec(std::string_view image, std::string_view script, std::string_view input,
               std::int32_t timeout, std::string_view memory, std::string_view cpuset) {
    LOG_DEBUG("zembo_compiler::exec", "cmd:{}", script);
    if (timeout < 0) {
        // Widened to unsigned this would be a limit that never comes and a timer that
        // never ends; templates with it are refused when read.
        return ErrorText{fmt::format("Invalid time limit: {} seconds", timeout)};
    }
    const ExecSettings settings = exec_settings();
    const ContainerShape shape{.image = std::string(image),
                               .memory = std::string(memory),
                               .cpuset = std::string(cpuset),
                               .pids_limit = settings.pids_limit,
                               .tmpfs_size = settings.tmpfs_size,
                               .open_files = settings.open_files,
                               .runtime = settings.runtime};
    // A container of the same shape that was started ahead and waits on its input, if
    // there is one: the run then skips creating it.
    RunInProgress in_progress;
    std::optional<WarmContainer> warm = in_progress.take_warm(shape);
    const std::string name = warm ? warm->name : new_uuid_v4();
    auto timer = std::make_shared<RunTimer>();

    // The limit runs from now: for a cold run it covers creating the container too.
    if (auto failure =
            start_detached("timer", [name, timer, timeout] { timer->run(name, timeout); })) {
        // A warm container ends as its client goes: its input closes, bash ends.
        return ErrorText{std::move(*failure)};
    }

    std::variant<PipedChild, int> started =
        warm ? std::variant<PipedChild, int>(std::move(warm->client))
             : spawn_piped(docker_run_command(shape, name));
    if (auto* error = std::get_if<int>(&started)) {
        // The timer is left to run out; its removal finds nothing.
        std::string text = text::os_error_text(*error);
        fmt::print(stdout, "error:{}\n", text);
        std::fflush(stdout);
        return ErrorText{std::move(text)};
    }
    PipedChild& client = std::get<PipedChild>(started);

    if (!client.stdin_pipe) {
        return ErrorText{"Failed to open stdin"};
    }
    auto feed = std::make_shared<std::string>();
    feed->reserve(script.size() + 1 + input.size());
    feed->append(script).append("\n").append(input);
    auto pipe = std::make_shared<Fd>(std::move(client.stdin_pipe));
    if (auto failure = start_detached("feeder", [pipe, feed] { feed_input(*pipe, *feed); })) {
        // The pipe closed with the dropped feeder: the shell sees end of input and ends.
        return ErrorText{std::move(*failure)};
    }

    // Past the output limit nothing more is wanted from the container: remove it now
    // rather than at the time limit, without holding up the draining of the other stream.
    const auto remove_now = [&name] {
        if (start_detached("remover", [name] { remove_container(name); })) {
            remove_container(name);
        }
    };
    auto collected = collect(client.stdout_pipe.get(), client.stderr_pipe.get(),
                             settings.output_limit, remove_now);
    client.stdout_pipe.reset();
    client.stderr_pipe.reset();
    const int wait_error = client.child.wait();
    if (auto* error = std::get_if<int>(&collected)) {
        return ErrorText{"Failed to read stdout: " + text::os_error_text(*error)};
    }
    if (wait_error != 0) {
        return ErrorText{"Failed to read stdout: " + text::os_error_text(wait_error)};
    }

    // The container has ended: the timer wakes and, unless the limit came first, removes
    // nothing.
    if (timer->finish()) {
        return ErrorText{std::string(kTimedOut)};
    }
    const Collected& streams = std::get<Collected>(collected);
    return Output{finish_stream(streams.out, settings.output_limit),
                  finish_stream(streams.err, settings.output_limit)};
}

}  // namespace zembo_compiler
