/*
 * Keeps a mutex-guarded map from container name to the time its run should be over, and removes
 * containers through the docker client. Runs add and erase their names, while a stopping service
 * reads the latest end or removes what is still listed. The label sweep asks the engine instead of
 * the map, so it also finds containers this process never noted. Both removals share one helper
 * that kills a client which takes too long.
 */
#include "exec/live_containers.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <mutex>
#include <sstream>

#include "exec/process.hpp"
#include "text/os_error.hpp"

namespace zembo_compiler {

namespace {

constexpr std::string_view kLabelKey = "zembo-code.instance";

std::mutex g_mutex;
std::map<std::string, LiveClock::time_point> g_live;

struct Ran {
    int error = 0;  // errno when it could not be started or read
    bool waited_out = false;
    std::string out;
};

// Runs argv with empty input, keeps its standard output and drops its standard error; a
// client still running after `wait` is killed (an engine that does not answer would hold
// it forever).
Ran run_for_output(const std::vector<std::string>& argv, std::chrono::seconds wait) {
    Ran ran;
    auto spawned = spawn_piped(argv);
    if (const int* error = std::get_if<int>(&spawned)) {
        ran.error = *error;
        return ran;
    }
    PipedChild& child = std::get<PipedChild>(spawned);
    child.stdin_pipe.reset();
    // Fixed once, so all rounds of the loop share one wait; a client that keeps printing cannot
    // extend it.
    const auto deadline = LiveClock::now() + wait;
    std::array<pollfd, 2> fds{
        {{child.stdout_pipe.get(), POLLIN, 0}, {child.stderr_pipe.get(), POLLIN, 0}}};
    std::array<char, 4096> buffer;
    std::size_t open = 2;
    while (open > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - LiveClock::now());
        // The cast drops fractions, so less than a millisecond left already counts as time up.
        if (left.count() <= 0) {
            ::kill(child.child.pid(), SIGKILL);
            ran.waited_out = true;
            break;
        }
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
        if (ready < 0) {
            // A signal only interrupts the poll; the next round works out the time left afresh.
            if (errno == EINTR) continue;
            ran.error = errno;
            ::kill(child.child.pid(), SIGKILL);
            break;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            const ssize_t got = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got <= 0) {
                // poll skips negative descriptors, so a finished stream keeps its slot and index 0
                // stays standard output.
                fds[i].fd = -1;
                --open;
                continue;
            }
            // Standard error is read as well but not kept, since a client facing a full pipe would
            // block.
            if (i == 0) ran.out.append(buffer.data(), static_cast<std::size_t>(got));
        }
    }
    child.stdout_pipe.reset();
    child.stderr_pipe.reset();
    // Reached after a kill too, so the client is reaped and leaves no zombie.
    child.child.wait();
    return ran;
}

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> found;
    // Splits on any whitespace, newlines included; empty output gives no words, and remove_all
    // then starts no client.
    for (std::string word; in >> word;) found.push_back(std::move(word));
    return found;
}

void remove_all(std::vector<std::string> names, std::chrono::seconds wait) {
    if (names.empty()) return;
    std::vector<std::string> argv{"docker", "rm", "-f"};
    argv.insert(argv.end(), std::make_move_iterator(names.begin()),
                std::make_move_iterator(names.end()));
    run_for_output(argv, wait);
}

}  // namespace

std::string instance_label(const std::string& instance) {
    return std::string(kLabelKey) + "=" + instance;
}

void note_live(const std::string& name, LiveClock::time_point ends_by) {
    std::lock_guard lock(g_mutex);
    // Noting a name again replaces its earlier time.
    g_live[name] = ends_by;
}

void note_gone(const std::string& name) {
    std::lock_guard lock(g_mutex);
    g_live.erase(name);
}

std::optional<LiveClock::time_point> latest_live_end() {
    std::lock_guard lock(g_mutex);
    std::optional<LiveClock::time_point> latest;
    for (const auto& [name, ends_by] : g_live) {
        if (!latest || ends_by > *latest) latest = ends_by;
    }
    return latest;
}

void remove_live_containers(std::chrono::seconds wait) {
    std::vector<std::string> names;
    {
        // The names are copied under the lock and removed after it is released, so runs calling
        // note_gone are not held up while the engine works.
        std::lock_guard lock(g_mutex);
        for (const auto& [name, ends_by] : g_live) names.push_back(name);
    }
    remove_all(std::move(names), wait);
}

Sweep remove_labelled_containers(const std::string& instance, std::chrono::seconds wait) {
    Sweep sweep;
    const Ran listed = run_for_output(
        {"docker", "ps", "--all", "--quiet", "--filter", "label=" + instance_label(instance)},
        wait);
    if (listed.error != 0) {
        sweep.failure = text::os_error_text(listed.error);
        return sweep;
    }
    if (listed.waited_out) {
        sweep.failure = "the engine did not answer";
        return sweep;
    }
    std::vector<std::string> ids = words(listed.out);
    sweep.removed = ids.size();
    remove_all(std::move(ids), wait);
    return sweep;
}

}  // namespace zembo_compiler
