#include "reaper.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zembo_box {

namespace {

// The parent of `pid` from /proc/<pid>/stat: the field after the command, whose name may hold
// spaces and parentheses, so it is found from the last ')'.
std::optional<pid_t> parent_of(const char* pid) {
    const std::string path = std::string("/proc/") + pid + "/stat";
    const Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return std::nullopt;
    std::array<char, 1024> buffer;
    const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
    if (got <= 0) return std::nullopt;
    const std::string_view stat(buffer.data(), static_cast<std::size_t>(got));
    const std::size_t close = stat.rfind(')');
    // ") S 1234 ..."
    if (close == std::string_view::npos || close + 4 >= stat.size()) return std::nullopt;
    const std::string_view rest = stat.substr(close + 4);
    pid_t parent = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), parent);
    if (error != std::errc()) return std::nullopt;
    return parent;
}

// Every process below `root` in /proc now.
std::vector<pid_t> descendants(pid_t root) {
    std::unordered_multimap<pid_t, pid_t> children;
    if (DIR* proc = ::opendir("/proc")) {
        while (const dirent* entry = ::readdir(proc)) {
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
            const std::optional<pid_t> parent = parent_of(entry->d_name);
            if (parent) children.emplace(*parent, static_cast<pid_t>(std::atoi(entry->d_name)));
        }
        ::closedir(proc);
    }
    std::vector<pid_t> found;
    std::vector<pid_t> todo{root};
    while (!todo.empty()) {
        const pid_t parent = todo.back();
        todo.pop_back();
        const auto [first, last] = children.equal_range(parent);
        for (auto it = first; it != last; ++it) {
            found.push_back(it->second);
            todo.push_back(it->second);
        }
    }
    return found;
}

}  // namespace

void Usage::add(const rusage& used) {
    const auto micros = [](const timeval& time) {
        return static_cast<std::uint64_t>(time.tv_sec) * 1000000 +
               static_cast<std::uint64_t>(time.tv_usec);
    };
    cpu_us += micros(used.ru_utime) + micros(used.ru_stime);
    const auto peak = static_cast<std::uint64_t>(used.ru_maxrss) * 1024;
    if (peak > peak_bytes) peak_bytes = peak;
}

std::variant<Reaper, int> Reaper::start() {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return errno;
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    if (::sigprocmask(SIG_BLOCK, &child, nullptr) != 0) return errno;
    Fd signals(::signalfd(-1, &child, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signals) return errno;
    return Reaper(std::move(signals));
}

void Reaper::reap_ended(Usage& usage, const OnReaped& on_reaped) {
    // The signal only says "look": several ends may make one.
    signalfd_siginfo info;
    while (::read(signals_.get(), &info, sizeof info) > 0) {
    }
    while (true) {
        int status = 0;
        rusage used{};
        const pid_t pid = ::wait4(-1, &status, WNOHANG, &used);
        if (pid > 0) {
            usage.add(used);
            on_reaped(pid, status);
            continue;
        }
        if (pid < 0 && errno == EINTR) continue;
        return;
    }
}

void Reaper::end_all(Usage& usage, const OnReaped& on_reaped, pid_t group) {
    const pid_t self = ::getpid();
    while (true) {
        // No child left means no descendant either (below): most steps end so, and then
        // /proc is not read.
        siginfo_t any{};
        if (::waitid(P_ALL, 0, &any, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD) return;
        if (group > 0) ::kill(-group, SIGKILL);
        // Process 1 reaches every other process of its namespace at once, whatever its
        // parent (only the agent's own are in a box, and this never runs on a host).
        if (self == 1) ::kill(-1, SIGKILL);
        for (const pid_t pid : descendants(self)) ::kill(pid, SIGKILL);
        int status = 0;
        rusage used{};
        // Blocks until one child ends: each one killed does, soon.
        const pid_t pid = ::wait4(-1, &status, 0, &used);
        if (pid > 0) {
            usage.add(used);
            on_reaped(pid, status);
            continue;
        }
        if (errno == EINTR) continue;
        // ECHILD: no child left, so no descendant either (each one's chain of parents ends
        // in a child of the agent).
        return;
    }
}

bool Reaper::others_left() const {
    siginfo_t any{};
    if (::waitid(P_ALL, 0, &any, WEXITED | WNOHANG | WNOWAIT) == 0) return true;
    if (errno != ECHILD) return true;
    if (!descendants(::getpid()).empty()) return true;
    if (::getpid() != 1) return false;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return true;
    bool found = false;
    while (const dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9' && std::atoi(entry->d_name) != 1) {
            found = true;
        }
    }
    ::closedir(proc);
    return found;
}

}  // namespace zembo_box
