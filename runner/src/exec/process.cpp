/*
 * Starts child processes with posix_spawnp and collects their end with waitpid. spawn() sets up
 * descriptors and signals and launches; spawn_piped() and spawn_quietly() choose the streams and
 * call it, and run_quietly() adds the wait. Failures come back as errno values, and the owning
 * objects release on an early return what was opened before it. A Child keeps its pid until wait()
 * clears it, so a number the system has reused is not waited for.
 */
#include "exec/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "exec/pipe.hpp"

namespace zembo_compiler {

namespace {

// Pairs init with destroy. The result of init is kept because only an initialised object may be
// destroyed, and copying is barred so that no two destructors destroy the same one.
class FileActions {
public:
    FileActions() { error_ = posix_spawn_file_actions_init(&actions_); }
    ~FileActions() {
        if (error_ == 0) posix_spawn_file_actions_destroy(&actions_);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    int error() const { return error_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
    int error_;
};

class SpawnAttr {
public:
    SpawnAttr() { error_ = posix_spawnattr_init(&attr_); }
    ~SpawnAttr() {
        if (error_ == 0) posix_spawnattr_destroy(&attr_);
    }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
    int error() const { return error_; }
    posix_spawnattr_t* get() { return &attr_; }

private:
    posix_spawnattr_t attr_;
    int error_;
};

}  // namespace

int Child::wait() noexcept {
    // A pid of -1 marks a child already reaped or moved from, so the destructor's call after an
    // explicit one does nothing.
    if (pid_ <= 0) {
        return 0;
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        // An interrupted wait is repeated. Any other error drops the pid and leaves status_ empty,
        // so the destructor does not try again.
        if (errno != EINTR) {
            const int error = errno;
            pid_ = -1;
            return error;
        }
    }
    pid_ = -1;
    if (WIFEXITED(status)) {
        status_ = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // A child ended by SIGKILL, signal 9, gets 137.
        status_ = 128 + WTERMSIG(status);
    }
    return 0;
}

bool Child::exited() const noexcept {
    if (pid_ <= 0) {
        return true;
    }
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
        // An error such as ECHILD means there is no child left to wait for, which counts as
        // exited.
        if (errno != EINTR) return true;
    }
    // With WNOHANG a child that is still running leaves si_pid at 0.
    return info.si_pid != 0;
}

std::variant<Child, int> spawn(const std::vector<std::string>& argv, StdioFds stdio) {
    // Borrows the strings of argv, which must hold at least one, and ends with the null pointer
    // that marks the end of an argument list.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);

    FileActions actions;
    if (actions.error() != 0) return actions.error();
    // dup2 clears close-on-exec on the copies; everything else above 2 is closed, so the
    // child holds no descriptor of other runs even if one was opened without O_CLOEXEC.
    if (int rc = posix_spawn_file_actions_adddup2(actions.get(), stdio.in, 0)) return rc;
    if (int rc = posix_spawn_file_actions_adddup2(actions.get(), stdio.out, 1)) return rc;
    if (int rc = posix_spawn_file_actions_adddup2(actions.get(), stdio.err, 2)) return rc;
    // Added last because the child performs the actions in order: closing from 3 any earlier would
    // close the source descriptors before they are copied.
    if (int rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), 3)) return rc;

    SpawnAttr attr;
    if (attr.error() != 0) return attr.error();
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if (int rc = posix_spawnattr_setsigmask(attr.get(), &empty)) return rc;
    if (int rc = posix_spawnattr_setsigdefault(attr.get(), &defaults)) return rc;
    // The mask and the default set take effect only with their flags set.
    if (int rc =
            posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)) {
        return rc;
    }

    pid_t pid = -1;
    if (int rc = posix_spawnp(&pid, args[0], actions.get(), attr.get(), args.data(), environ)) {
        return rc;
    }
    return Child(pid);
}

std::variant<PipedChild, int> spawn_piped(const std::vector<std::string>& argv) {
    auto in = make_pipe();
    if (auto* error = std::get_if<int>(&in)) return *error;
    auto out = make_pipe();
    if (auto* error = std::get_if<int>(&out)) return *error;
    auto err = make_pipe();
    if (auto* error = std::get_if<int>(&err)) return *error;
    Pipe& in_pipe = std::get<Pipe>(in);
    Pipe& out_pipe = std::get<Pipe>(out);
    Pipe& err_pipe = std::get<Pipe>(err);

    auto started =
        spawn(argv, StdioFds{in_pipe.read.get(), out_pipe.write.get(), err_pipe.write.get()});
    if (auto* error = std::get_if<int>(&started)) return *error;
    // The child's ends close here as the pipes go out of scope, so end of file comes
    // once the child (and whatever it started) has closed them.
    return PipedChild{std::move(std::get<Child>(started)), std::move(in_pipe.write),
                      std::move(out_pipe.read), std::move(err_pipe.read)};
}

std::variant<Child, int> spawn_quietly(const std::vector<std::string>& argv) {
    Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null) return errno;
    // The child works on its own copies, so closing null on return does not affect it.
    return spawn(argv, StdioFds{null.get(), null.get(), null.get()});
}

int run_quietly(const std::vector<std::string>& argv) {
    auto started = spawn_quietly(argv);
    if (auto* error = std::get_if<int>(&started)) return *error;
    return std::get<Child>(started).wait();
}

}  // namespace zembo_compiler
