#include "exec/box_supervisor.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace zembo_compiler {

namespace {

// Read by process 1 as one line, so it never reads past it: what follows is the second
// shell's.
//  - The signals a box is sent from inside (or by the engine) get a trap that does
//    nothing: process 1 goes on, and the programs it starts still get the default action.
//  - Descriptor 3 is a pipe that process 1 holds both ends of, open before the second
//    shell starts. The second shell (under a subshell, with its input named: a command
//    started in the background would otherwise read /dev/null) writes the run's limit and
//    marker there through /proc/1/fd/3; should it end before (a container whose input
//    closes before any run), the subshell writes `end` instead. That first line is read
//    without a time-out: a read that times out loses what it had read of a line, and
//    nothing in the box but the service's own lines has run yet. Anything but a number
//    ends the box.
//  - After it, reading descriptor 3 waits out the time, and the second shell's EXIT trap
//    wakes it when the run has ended. Should nothing wake it (the shell killed, or replaced
//    by `exec`), it looks whether the subshell still lives twice a second.
//  - The second shell starts with SIGINT and SIGQUIT at their defaults, which a shell
//    without job control would otherwise ignore in a command it starts in the background.
//  - EPOCHREALTIME is in microseconds; its separator depends on the locale.
//  - The line runs in a shell that has defined nothing yet, so its builtins are plain.
//    `exec` must be: redirections on `builtin exec` without a command would last for that
//    command only.
constexpr std::string_view kSupervisor =
    "trap : HUP INT TERM USR1 USR2 ALRM XCPU XFSZ VTALRM PIPE; "
    "exec 3<> <(:); "
    "( trap - INT QUIT; /bin/bash 3<&-; builtin echo end 2>/dev/null >/proc/1/fd/3 ) "
    "<&0 3<&- & __zembo_shell=$!; "
    "builtin read -r -u 3 __zembo_limit __zembo_marker; "
    "case $__zembo_limit in ''|*[!0-9]*) builtin exit 0;; esac; "
    "__zembo_end=$(( ${EPOCHREALTIME/[.,]/} + __zembo_limit )); "
    "while (( ${EPOCHREALTIME/[.,]/} < __zembo_end )); do "
    "builtin read -r -t 0.5 -u 3 && builtin exit 0; "
    "builtin kill -0 $__zembo_shell 2>/dev/null || builtin exit 0; done; "
    "builtin printf '%s %s\\n' \"$__zembo_marker\" \"$__zembo_marker\" >&2; "
    "builtin printf '%s timeout %s\\n' \"$__zembo_marker\" \"$__zembo_marker\"; "
    "builtin exit 0\n";

// Run by the second shell before the script, on the script's first line, so that every
// line keeps its number. Fresh: the writable folders are empty in a box nobody has used;
// the shell's options are put back as they were. Then the limit goes to process 1, whose
// count starts there, and the answer to the service.
constexpr std::string_view kRunStart =
    "{{ shopt -s nullglob dotglob; __zembo_left=(/box/* /tmp/* /dev/shm/*); "
    "((${{#__zembo_left[@]}} == 0)); }} || "
    "{{ builtin printf '%s stale\\n' {0} >&2; builtin exit 0; }}; "
    "shopt -u nullglob dotglob; unset __zembo_left; "
    "{{ builtin printf '%s %s\\n' {1} {0} >/proc/1/fd/3; }} 2>/dev/null && "
    "builtin printf '%s ready\\n' {0} >&2 || "
    "{{ builtin printf '%s stale\\n' {0} >&2; builtin exit 0; }}; ";

std::string answer_line(std::string_view marker, std::string_view word) {
    return fmt::format("{} {}\n", marker, word);
}

// Where the line `line` begins at the start of `bytes` or right after a newline.
std::size_t find_line(std::string_view bytes, std::string_view line) {
    for (std::size_t at = bytes.find(line); at != std::string_view::npos;
         at = bytes.find(line, at + 1)) {
        if (at == 0 || bytes[at - 1] == '\n') return at;
    }
    return std::string_view::npos;
}

}  // namespace

std::string supervisor_line() { return std::string(kSupervisor); }

std::string start_run(std::string_view marker, std::int32_t timeout, std::string_view script) {
    const std::int64_t micros = static_cast<std::int64_t>(timeout) * 1000000;
    std::string started = fmt::format(fmt::runtime(kRunStart), marker, micros);
    // No time at all: the script does not start, and the supervisor's time-out is the only
    // report.
    if (timeout == 0) started.append("builtin exit 0; ");
    started.append(script);
    return started;
}

std::variant<BoxAnswer, NoBoxAnswer, int> await_box(int err_fd, std::string_view marker,
                                                    std::chrono::milliseconds wait) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + wait;
    const std::string ready = answer_line(marker, "ready");
    const std::string stale = answer_line(marker, "stale");
    std::string bytes;
    std::array<char, 4096> buffer;
    while (true) {
        for (const auto& [line, state] :
             {std::pair{&ready, BoxState::ready}, std::pair{&stale, BoxState::stale}}) {
            if (const std::size_t at = find_line(bytes, *line); at != std::string::npos) {
                return BoxAnswer{state, bytes.substr(0, at), bytes.substr(at + line->size())};
            }
        }
        int timeout_ms = -1;
        if (wait.count() >= 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return NoBoxAnswer{std::move(bytes), false, true};
            timeout_ms = static_cast<int>(left.count());
        }
        pollfd polled{err_fd, POLLIN, 0};
        const int ready_count = ::poll(&polled, 1, timeout_ms);
        if (ready_count < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (ready_count == 0) continue;
        const ssize_t got = ::read(err_fd, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return errno;
        }
        if (got == 0) return NoBoxAnswer{std::move(bytes), true, false};
        bytes.append(buffer.data(), static_cast<std::size_t>(got));
    }
}

}  // namespace zembo_compiler
