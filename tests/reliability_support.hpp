// What the reliability tests look at besides HTTP answers: the service
// process from /proc, the containers and processes of the sandbox on the host,
// and raw client sockets that misbehave on purpose.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "service_process.hpp"
#include "support/docker_recorder.hpp"
#include "support/request_body.hpp"
#include "support/shell.hpp"

namespace zembo_test {

// Under a sanitizer freed memory waits in quarantine before it is reused, so
// bounds on the service's resident memory are widened there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr long kMemoryBoundFactor = 8;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr long kMemoryBoundFactor = 8;
#else
inline constexpr long kMemoryBoundFactor = 1;
#endif
#else
inline constexpr long kMemoryBoundFactor = 1;
#endif

// --- the service process ---------------------------------------------------

// True while `pid` exists and is not a zombie: a crashed child of the test
// stays a zombie until it is waited for, so this sees crashes too.
bool process_alive(pid_t pid);

// Entries of /proc/<pid>/<which>: "fd" (open descriptors) or "task" (threads).
std::size_t count_proc_entries(pid_t pid, const char* which);

// count_proc_entries once the count has stopped changing: a connection just
// closed may be open on the service's side for a moment yet, and a timer
// thread lives a moment after its removal has run.
std::size_t settled_count(pid_t pid, const char* which);
inline std::size_t settled_fd_count(pid_t pid) { return settled_count(pid, "fd"); }

// The service's descriptors and threads, once both are back to at most
// `fds_before` and `threads_before` or 30 s have passed.
struct FdsAndThreads {
    std::size_t fds = 0;
    std::size_t threads = 0;
};
FdsAndThreads fds_and_threads_back_to(pid_t pid, std::size_t fds_before,
                                      std::size_t threads_before);

// Resident memory of `pid` in KiB (VmRSS), or -1 when it can't be read.
long vm_rss_kib(pid_t pid);

// The soft and hard limits on open files of `pid`, from /proc/<pid>/limits.
std::pair<std::string, std::string> open_files_limits(pid_t pid);

// The number of processes on the whole host.
std::size_t host_process_count();

// The number of processes descending from `pid` (children, theirs, …).
std::size_t descendant_count(pid_t pid);

// --- waiting ---------------------------------------------------------------

// Polls `condition` until it holds or `limit` has passed; returns its last value.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = std::chrono::milliseconds(100));

// --- the engine and the sandbox on the host --------------------------------

// The exit status of a shell command line (-1 when it didn't exit). Unlike
// std::system, it leaves SIGCHLD unblocked, so the child's end can't break
// a receive with a time-out going on in another thread with EINTR.
int shell_status(const std::string& command);

// Names of every container the engine has, running or not.
std::set<std::string> existing_containers();

// Waits (bounded by `limit`) until the engine has none of the containers
// named in `names`; true when they are all gone.
bool containers_gone(const std::vector<std::string>& names, std::chrono::seconds limit);

// Processes of the sandbox user (uid 1000) that live in one of `ours`
// containers or in a container the engine no longer knows; containers of
// other users of the shared engine don't count.
std::size_t sandbox_processes(const std::set<std::string>& ours);

// --- requests ---------------------------------------------------------------

std::string success_envelope(const std::string& stdout_text, const std::string& stderr_text = "");
inline const std::string kTimedOutEnvelope = R"({"code":1,"msg":"运行超时","data":null})";

// GET /probe on a new connection: the service answers 404 when it is well.
bool probe(int port);

// One request on a new connection and its response (an empty status line
// when none came). Unlike http_exchange it goes on reading after EINTR,
// which a receive with a time-out gets when another thread of the test
// starts a process at the moment a child of the test ends.
HttpResponse round_trip(int port, const std::string& raw,
                        std::chrono::seconds limit = std::chrono::seconds(120));

// One client connection driven step by step, for clients that misbehave.
class RawClient {
public:
    explicit RawClient(int port);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // Sends everything (or as much as the peer takes); false when the
    // connection broke before all was sent.
    bool send(const std::string& data);
    void shutdown_write();
    void close();

    // The next whole response (headers and content-length body), or nothing
    // when the connection ended or `limit` passed first.
    std::optional<HttpResponse> read_response(
        std::chrono::seconds limit = std::chrono::seconds(60));

    // Reads until the service closes the connection (end of file or reset);
    // false when it is still open after `limit`. What arrived is kept in
    // `rest`.
    bool wait_closed(std::chrono::seconds limit, std::string* rest = nullptr);

    // True when data or end of file is waiting to be read right now.
    bool readable();

    int fd() const { return fd_; }

private:
    // Reads once more into buffer_; false on end of file, error or time-out.
    bool fill(std::chrono::steady_clock::time_point deadline);
    int fd_ = -1;
    std::string buffer_;
};

}  // namespace zembo_test
