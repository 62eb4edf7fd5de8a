// zembo_box_agent: process 1 of a box. It speaks frames with the service on its standard
// input and output and runs the job's steps (docs/box-agent.md).
//
// What a step cannot do to the agent, and why:
//  - read or write its memory or descriptors (/proc/<agent>/mem, /proc/<agent>/fd), or trace
//    it: the agent is not dumpable, so only a process with CAP_SYS_PTRACE in its user
//    namespace may, and, when the agent runs as root, a step runs as another user with no
//    capabilities at all (supplementary groups dropped, real, effective and saved ids set,
//    no new privileges on exec);
//  - signal it or stop it (`kill -9 -1`, `kill -STOP $PPID`): a process of another user may
//    not signal it; as process 1 of a pid namespace it gets no signal it has no handler
//    for from inside the namespace either;
//  - see a later step's input: it is only in the agent's memory, given to that step's pipe
//    when that step starts;
//  - outlive its step, or escape its limit: the agent is a subreaper, so whatever the step
//    starts stays its descendant, and at the step's end (its shell gone, its limit or its
//    cap reached) every descendant is killed and reaped; the limit is kept by the agent's
//    own clock, which nothing of the step can stop.
// As root it needs CAP_SETUID, CAP_SETGID (to become the step user) and CAP_KILL (to end
// that user's processes), nothing more. Run as a user other than root, the agent cannot
// change the steps' user: then only the first protection holds against the steps
// (same-user processes may still signal it).
#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent.hpp"
#include "channel.hpp"
#include "options.hpp"
#include "reaper.hpp"

namespace {

// Marks every descriptor past the standard ones close-on-exec. close_range does it at once;
// a kernel without it (gVisor's, at the time of writing) gets each one in /proc/self/fd.
int keep_from_steps() {
    if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return 0;
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr) return errno;
    const int own = ::dirfd(fds);
    while (const dirent* entry = ::readdir(fds)) {
        const int fd = std::atoi(entry->d_name);
        if (fd < 3 || fd == own) continue;
        if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 && errno != EBADF) {
            const int error = errno;
            ::closedir(fds);
            return error;
        }
    }
    ::closedir(fds);
    return 0;
}

int set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    auto parsed = zembo_box::parse_options(argc, argv);
    if (const auto* problem = std::get_if<std::string>(&parsed)) {
        std::fprintf(stderr, "zembo_box_agent: %s\n", problem->c_str());
        return 2;
    }
    // 1. Nothing of the agent's for anyone else: not dumpable (no /proc/<pid>/mem or fd, no
    // ptrace for processes without CAP_SYS_PTRACE), and no descriptor it was given past
    // its standard ones reaches a step.
    if (::prctl(PR_SET_DUMPABLE, 0) != 0) {
        std::fprintf(stderr, "zembo_box_agent: not dumpable: %s\n", std::strerror(errno));
        return 1;
    }
    if (const int error = keep_from_steps(); error != 0) {
        std::fprintf(stderr, "zembo_box_agent: descriptors: %s\n", std::strerror(error));
        return 1;
    }
    // 2. The signals a box is sent from inside, or by the engine, do nothing to the agent
    // (SIGKILL from outside still ends it, and the box); a step gets the defaults back.
    // SIGPIPE: a service gone is seen as EPIPE.
    for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU,
                       SIGXFSZ, SIGVTALRM, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU}) {
        ::signal(signal, SIG_IGN);
    }
    // 3. The reaper, and the frames' descriptors, which the loop never waits on.
    auto reaper = zembo_box::Reaper::start();
    if (const int* error = std::get_if<int>(&reaper)) {
        std::fprintf(stderr, "zembo_box_agent: reaper: %s\n", std::strerror(*error));
        return 1;
    }
    if (const int error = set_nonblocking(0) | set_nonblocking(1); error != 0) {
        std::fprintf(stderr, "zembo_box_agent: %s\n", std::strerror(error));
        return 1;
    }
    zembo_box::Channel channel(0, 1);
    zembo_box::Agent agent(std::move(std::get<zembo_box::Options>(parsed)), channel,
                           std::get<zembo_box::Reaper>(reaper));
    return agent.run();
}
