// Child processes: started with posix_spawnp (safe from any thread of a threaded server)
// and always reaped.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "exec/fd.hpp"

namespace zembo_compiler {

// A started child. Reaped by wait(), or at the latest by the destructor, which then blocks
// until the child has exited.
class Child {
public:
    explicit Child(pid_t pid) noexcept : pid_(pid) {}
    Child(Child&& other) noexcept : pid_(other.pid_), status_(other.status_) { other.pid_ = -1; }
    Child& operator=(Child&&) = delete;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { wait(); }

    pid_t pid() const noexcept { return pid_; }
    // Waits for the child to exit (once; later calls return 0). Returns 0 or errno.
    int wait() noexcept;
    // Once wait() has reaped it: its exit status, or 128 plus the signal that ended it.
    std::optional<int> status() const noexcept { return status_; }
    // True once the child has exited (or is gone); it is not reaped, so wait() still works.
    bool exited() const noexcept;

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// The descriptors that become the child's standard input, output and error.
struct StdioFds {
    int in;
    int out;
    int err;
};

// Starts argv[0], looked up in PATH, with argv, this process's environment and working
// directory, `stdio` as descriptors 0-2 and nothing else open, the default SIGPIPE action
// and an empty signal mask (the service ignores SIGPIPE; its children must not). Returns
// the child or errno.
std::variant<Child, int> spawn(const std::vector<std::string>& argv, StdioFds stdio);

// A child whose standard streams are pipes; the parent's ends are here.
struct PipedChild {
    Child child;  // first, so that it is destroyed last: the pipes close before it is reaped
    Fd stdin_pipe;
    Fd stdout_pipe;
    Fd stderr_pipe;
};

// spawn() with three fresh pipes. Returns errno when a pipe or the child cannot be made.
std::variant<PipedChild, int> spawn_piped(const std::vector<std::string>& argv);

// Starts argv with empty input and its output dropped. Returns the child or errno.
std::variant<Child, int> spawn_quietly(const std::vector<std::string>& argv);

// Runs argv to its end with empty input and its output dropped. Returns 0, or errno when
// it cannot be started or waited for; its exit status is ignored.
int run_quietly(const std::vector<std::string>& argv);

}  // namespace zembo_compiler
