#include "exec/run_timer.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <variant>

#include "exec/process.hpp"
#include "text/os_error.hpp"

namespace zembo_compiler {

namespace {

// The pidfd calls, through syscall(): the C library's header of them lacks C linkage.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
void kill_by_pidfd(int pidfd) { ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0); }

// Waits up to `most` for `child` to exit, kills it past that, and reaps it.
void end_within(Child& child, std::chrono::milliseconds most) {
    Fd pidfd(open_pidfd(child.pid()));
    if (pidfd) {
        const auto deadline = std::chrono::steady_clock::now() + most;
        pollfd polled{pidfd.get(), POLLIN, 0};
        int got = 0;
        do {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            got = ::poll(&polled, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        } while (got < 0 && errno == EINTR);
        if (got == 0) kill_by_pidfd(pidfd.get());
    }
    child.wait();
}

}  // namespace

void RunTimer::run(const std::string& name, std::int32_t timeout,
                   std::chrono::milliseconds client_grace, std::chrono::milliseconds removal_most) {
    {
        std::unique_lock lock(mutex_);
        if (wake_.wait_for(lock, std::chrono::seconds(timeout), [this] { return finished_; })) {
            // The container ended in time and "--rm" has removed it: a removal would only
            // cost the engine work for nothing.
            return;
        }
        // Set before the removal: the removal is what lets the run stop waiting, so the
        // run always sees the mark of a run that reached its limit.
        fired_ = true;
    }
    std::variant<Child, int> removal = spawn_quietly({"docker", "rm", "-f", name});
    if (const int* error = std::get_if<int>(&removal)) {
        fmt::print(stderr, "Failed to remove container {}: {}\n", name,
                   text::os_error_text(*error));
    }
    {
        std::unique_lock lock(mutex_);
        if (!wake_.wait_for(lock, client_grace, [this] { return finished_; }) && client_) {
            kill_by_pidfd(client_.get());
        }
    }
    if (Child* child = std::get_if<Child>(&removal)) end_within(*child, removal_most);
}

void RunTimer::guard_client(pid_t pid) {
    Fd pidfd(open_pidfd(pid));
    std::lock_guard lock(mutex_);
    client_ = std::move(pidfd);
}

bool RunTimer::finish() {
    bool fired = false;
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
        fired = fired_;
    }
    wake_.notify_one();
    return fired;
}

bool RunTimer::fired() {
    std::lock_guard lock(mutex_);
    return fired_;
}

void remove_container(const std::string& name) {
    if (const int error = run_quietly({"docker", "rm", "-f", name}); error != 0) {
        fmt::print(stderr, "Failed to remove container {}: {}\n", name, text::os_error_text(error));
    }
}

}  // namespace zembo_compiler
