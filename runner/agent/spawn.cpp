#include "spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "exec/pipe.hpp"
#include "queue_filter.hpp"
#include "user.hpp"

namespace zembo_box {

namespace {

using zembo_compiler::make_pipe;
using zembo_compiler::Pipe;

[[noreturn]] void report_and_exit(int report) {
    const int error = errno;
    [[maybe_unused]] const ssize_t ignored = ::write(report, &error, sizeof error);
    ::_exit(127);
}

// In the child, between fork and exec: async-signal-safe calls only. The agent is one thread,
// so the fork copies nothing half done. A failure is written as errno to `report` (closed
// by a successful exec) before the child exits.
[[noreturn]] void become_step(int in, int out, int err, int report, const char* workdir,
                              const std::optional<Identity>& user, char* const* argv,
                              char* const* environment, bool no_queues) {
    const auto fail = [report] { report_and_exit(report); };
    // A session and process group of its own: the terminal-less box has no job control, and
    // a signal frame goes to the group.
    if (::setsid() < 0) fail();
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) fail();
    if (::chdir(workdir) != 0) fail();
    if (user) {
        if (const int error = become_user(*user); error != 0) {
            errno = error;
            fail();
        }
    } else if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        fail();
    }
    // After PR_SET_NO_NEW_PRIVS, which the change of user sets too.
    if (no_queues) {
        if (const int error = deny_message_queues(); error != 0) {
            errno = error;
            fail();
        }
    }
    // Set after the change of user, which would clear it: should the agent end, so does the
    // step's shell.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
    // Signals the agent ignores would stay ignored across exec; the agent's blocked SIGCHLD
    // would stay blocked.
    struct sigaction initial {};
    initial.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &initial, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve("/bin/bash", argv, environment);
    report_and_exit(report);
}

int set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
    return 0;
}

}  // namespace

std::variant<StepProcess, int> spawn_step(const std::string& script, const std::string& workdir,
                                          const std::optional<Identity>& user,
                                          char* const* environment, bool no_queues) {
    // A pipe belongs to whoever made it, and a program that opens its standard streams by
    // name (/dev/stdin, /proc/self/fd/1) opens the pipe again: the step user must own the
    // step's pipes. They are made with the agent's effective ids set to that user's (gVisor
    // ignores the file-system ids alone). Its real and saved ids stay root, so no process of
    // that user may signal it meanwhile (and none is left: the last step's were all ended),
    // and it takes its effective root back at once.
    if (user) {
        if (::setresgid(-1, user->gid, -1) != 0) return errno;
        if (::setresuid(-1, user->uid, -1) != 0) {
            const int error = errno;
            ::setresgid(-1, 0, -1);
            return error;
        }
    }
    std::vector<Pipe> pipes;
    int pipe_error = 0;
    for (int at = 0; at < 4 && pipe_error == 0; ++at) {
        auto made = make_pipe();
        if (auto* error = std::get_if<int>(&made)) {
            pipe_error = *error;
        } else {
            pipes.push_back(std::move(std::get<Pipe>(made)));
        }
    }
    if (user && (::setresuid(-1, 0, -1) != 0 || ::setresgid(-1, 0, -1) != 0)) return errno;
    if (pipe_error != 0) return pipe_error;
    Pipe& in = pipes[0];
    Pipe& out = pipes[1];
    Pipe& err = pipes[2];
    Pipe& report = pipes[3];
    // $0 is the shell's path, as when the shell reads its script from its input.
    std::string shell = "/bin/bash";
    std::string dash_c = "-c";
    std::string text = script;
    std::string zero = shell;
    char* const argv[] = {shell.data(), dash_c.data(), text.data(), zero.data(), nullptr};

    const pid_t pid = ::fork();
    if (pid < 0) return errno;
    if (pid == 0) {
        become_step(in.read.get(), out.write.get(), err.write.get(), report.write.get(),
                    workdir.c_str(), user, argv, environment, no_queues);
    }
    in.read.reset();
    out.write.reset();
    err.write.reset();
    report.write.reset();
    int error = 0;
    ssize_t got;
    do {
        got = ::read(report.read.get(), &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof error)) {
        // The child has exited or is about to: the reaper collects it.
        return error;
    }
    StepProcess step{pid, std::move(in.write), std::move(out.read), std::move(err.read)};
    for (const Fd* fd : {&step.in, &step.out, &step.err}) {
        if (const int failed = set_nonblocking(fd->get()); failed != 0) {
            ::kill(pid, SIGKILL);
            return failed;
        }
    }
    return step;
}

}  // namespace zembo_box
