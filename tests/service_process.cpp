#include "service_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/shell.hpp"

extern char** environ;

namespace zembo_test {
namespace fs = std::filesystem;

// Tests that run side by side share the machine's ports. A port the kernel hands
// out for `bind` to port 0 and that is closed again may be handed to the next
// asker, or taken by an outgoing connection, before the service binds it; the
// service then fails to start and the test talks to another test's service.
// So the tests' ports come from below the kernel's ephemeral range, where neither
// happens, and each is claimed with a lock on a file named after it in
// kPortLocks, held until the process that claimed it ends. Every test program that
// starts a listener on a port of its choosing claims it this way (the
// deployment, packaging and browser tests too).
//
// Here the claims also go round the range in turn: each scan starts after the port
// the last one took, kept in kPortLocks/next under a lock of its own. So a port comes
// back only once every other one has been handed out. A service a test killed may leave
// containers labelled with its address until their limits end them, and a new service
// on that port would find and remove them, and say so in its records.
constexpr const char* kPortLocks = "/tmp/zembo-test-ports";
constexpr int kLowestPort = 10000;

// The lowest port of the kernel's ephemeral range.
static int ephemeral_low() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    if (!(range >> low)) low = 32768;
    return low;
}

// Whether a listener could bind `port` on every address, as the service does.
static bool bindable(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

int free_port() {
    fs::create_directories(kPortLocks);
    ::chmod(kPortLocks, 01777);  // every user's tests share it; only its maker may set that
    const int high = std::min(ephemeral_low(), 65536);
    const int span = high - kLowestPort;
    // Without the turn's file (another user's, say) the scan starts at the lowest port.
    int turn =
        ::open((std::string(kPortLocks) + "/next").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (turn >= 0 && ::flock(turn, LOCK_EX) != 0) {
        ::close(turn);
        turn = -1;
    }
    int start = kLowestPort;
    char text[16] = {};
    if (turn >= 0 && ::pread(turn, text, sizeof text - 1, 0) > 0) start = std::atoi(text);
    if (start < kLowestPort || start >= high) start = kLowestPort;
    for (int i = 0; i < span; ++i) {
        const int port = kLowestPort + (start - kLowestPort + i) % span;
        const std::string lock = std::string(kPortLocks) + "/" + std::to_string(port);
        int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !bindable(port)) {
            ::close(fd);
            continue;
        }
        if (turn >= 0) {
            const std::string next = std::to_string(port + 1);
            // Were the write lost, the next scan would start lower, and pass over the
            // ports still claimed.
            (void)!::ftruncate(turn, 0);
            (void)!::pwrite(turn, next.data(), next.size(), 0);
            ::close(turn);  // and with it the turn's lock
        }
        return port;  // the descriptor stays open: the lock lasts as long as the process
    }
    if (turn >= 0) ::close(turn);
    throw std::runtime_error("no free port below " + std::to_string(high));
}

void prepare_workdir(const fs::path& dir, bool with_lang) {
    fs::path source = ZEMBO_SOURCE_DIR;
    fs::copy_file(source / "logging.yaml", dir / "logging.yaml",
                  fs::copy_options::overwrite_existing);
    // Unlike the copy above, this one doesn't overwrite: it throws when a file of the same name is
    // already in dir/lang. Tests put their own templates there afterwards.
    if (with_lang) fs::copy(source / "lang", dir / "lang", fs::copy_options::recursive);
}

ServiceProcess::ServiceProcess(const fs::path& cwd, std::map<std::string, std::string> env) {
    out_path_ = logs_.path() / "stdout";
    err_path_ = logs_.path() / "stderr";
    if (!env.count("PATH")) env["PATH"] = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    // A sanitized build's service must report where the sanitized test does
    // (scripts/check_sanitizers.sh collects the reports of every process).
    // The same goes for the container runtime: a suite registered a second time with
    // RUN_RUNTIME set runs its services' containers under that runtime. RUN_BOX_RUNS set
    // for a run of the suites gives every service boxes of that many runs.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS",
                             "RUN_RUNTIME", "RUN_BOX_RUNS"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && !env.count(name)) env[name] = value;
    }
    std::vector<std::string> env_text;
    for (auto& [key, value] : env) env_text.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::string binary = std::string(ZEMBO_BINARY_DIR) + "/src/zembo_code";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    char* argv[] = {binary.data(), nullptr};
    int rc = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + binary + ": " + std::strerror(rc));
}

// Kills without a chance to shut down, then waits, so that no zombie is left. Does nothing when
// wait_ready or wait_exit has already collected the child.
ServiceProcess::~ServiceProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

// A connected socket to host:port (IPv6 when the host has a colon), or -1.
static int connect_to(int port, const std::string& host) {
    bool v6 = host.find(':') != std::string::npos;
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    int rc = -1;
    if (v6) {
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, host.c_str(), &addr.sin6_addr);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

static bool can_connect(int port, const std::string& host) {
    int fd = connect_to(port, host);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// How long a start-up or an end may take before the test gives up on it: far
// more than it takes, so that only a service that never gets there fails (a
// sanitized build on a loaded machine starts and stops many times slower).
constexpr auto kStateLimit = std::chrono::seconds(90);

void ServiceProcess::wait_ready(int port, const std::string& host) {
    const auto deadline = std::chrono::steady_clock::now() + kStateLimit;
    while (true) {
        // Whatever answers is this service only if it has not ended.
        const bool answers = can_connect(port, host);
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("the service ended during start-up: " + err());
        }
        if (answers) return;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    throw std::runtime_error("the service did not start listening: " + err());
}

Exit ServiceProcess::wait_exit(std::chrono::milliseconds limit) {
    Exit exit;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exit.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            pid_ = -1;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    exit.out = out();
    exit.err = err();
    return exit;
}

// Reads the whole file anew on each call, so a test can poll it while the service runs.
std::string ServiceProcess::out() const { return read_file(out_path_); }
std::string ServiceProcess::err() const { return read_file(err_path_); }

std::vector<std::pair<std::string, std::string>> HttpResponse::semantic_headers() const {
    std::vector<std::pair<std::string, std::string>> kept;
    for (const auto& header : headers) {
        // These describe the single message or connection, not the answer's meaning. The rest
        // keeps its order and its repeats.
        if (header.first == "content-length" || header.first == "date" ||
            header.first == "connection") {
            continue;
        }
        kept.push_back(header);
    }
    return kept;
}

// Finds the first header of that name. The comparison is case-sensitive and names are stored as
// received, so the case must match.
std::optional<std::string> HttpResponse::header(const std::string& name) const {
    for (const auto& header : headers) {
        if (header.first == name) return header.second;
    }
    return std::nullopt;
}

HttpResponse http_exchange(int port, const std::string& raw, bool head, const std::string& host) {
    int fd = connect_to(port, host);
    if (fd < 0) throw std::runtime_error("cannot connect to the service");
    // The limit holds for each receive, not for the exchange as a whole.
    timeval timeout{120, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::size_t sent = 0;
    while (sent < raw.size()) {
        ssize_t n = ::send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
        // A failed send isn't an error here: the service may answer and stop reading before the
        // whole request is sent, and that answer is still worth reading.
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }

    HttpResponse response;
    std::string data;
    char chunk[65536];
    std::size_t header_end = std::string::npos;
    std::size_t body_length = 0;
    while (true) {
        // The headers are parsed once, as soon as the blank line that ends them has arrived,
        // however the bytes were split between receives.
        if (header_end == std::string::npos) {
            header_end = data.find("\r\n\r\n");
            if (header_end != std::string::npos) {
                std::istringstream lines(data.substr(0, header_end));
                std::string line;
                std::getline(lines, line);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                response.status_line = line;
                while (std::getline(lines, line)) {
                    if (!line.empty() && line.back() == '\r') line.pop_back();
                    auto colon = line.find(':');
                    std::string value = line.substr(colon + 1);
                    if (!value.empty() && value.front() == ' ') value.erase(0, 1);
                    response.headers.emplace_back(line.substr(0, colon), value);
                }
                // The answer to a HEAD request may state a content-length but carries no body, so
                // waiting for one would last until the time-out.
                if (auto length = response.header("content-length"); length && !head) {
                    body_length = std::stoul(*length);
                }
            }
        }
        // The 4 is the length of "\r\n\r\n". With headers ending at offset 100 and a
        // content-length of 20, reading stops at 124 bytes. Without a content-length it stops
        // right after the headers.
        if (header_end != std::string::npos && data.size() >= header_end + 4 + body_length) break;
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        // On end of file, error or time-out the caller gets what has arrived; status_line stays
        // empty if the headers never ended.
        if (n <= 0) break;
        data.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    response.raw = data;
    if (header_end != std::string::npos) response.body = data.substr(header_end + 4);
    return response;
}

static int connect_v4(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot connect to the service");
    }
    return fd;
}

// Closes without reading, to play a client that leaves before its answer.
void send_and_hang_up(int port, const std::string& raw) {
    int fd = connect_v4(port);
    ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
    ::close(fd);
}

// Reads past the end of the first response, so it suits several responses on one connection. The
// request should ask for `connection: close`; otherwise the call lasts until the service closes or
// 120 s pass without data.
std::string exchange_until_close(int port, const std::string& raw) {
    int fd = connect_v4(port);
    timeval timeout{120, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
    std::string data;
    char chunk[65536];
    while (true) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        data.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

// Each line in `extra_headers` needs its own "\r\n", because content-length follows it directly.
std::string post_run(const std::string& body, const std::string& extra_headers,
                     const std::string& path) {
    return "POST " + path + " HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n" +
           extra_headers + "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string post_run_v2(const std::string& body) { return post_run(body, "", "/api/v2/run"); }

std::string metrics_page(int port) {
    return http_exchange(port, "GET /metrics HTTP/1.1\r\nhost: x\r\n\r\n").body;
}

std::string metrics_page_with(int port, const std::vector<std::string>& lines,
                              std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    const auto complete = [&lines](const std::string& text) {
        for (const std::string& line : lines) {
            if (text.find(line) == std::string::npos) return false;
        }
        return true;
    };
    // The metrics listener starts a moment after the public one, which is what a service's
    // start-up waits for: a page that cannot be had yet is waited for like one that lacks
    // a line.
    const auto page = [port] {
        try {
            return metrics_page(port);
        } catch (const std::runtime_error&) {
            return std::string();
        }
    };
    std::string text = page();
    while (!complete(text) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        text = page();
    }
    return text;
}

std::string held_until_released(const std::string& then) {
    return ": >/tmp/held; until [ -e /tmp/released ]; do sleep 0.1; done; " + then;
}

bool release_box(const std::string& container) {
    // Two steps. Until it is let go, the script cannot end (short of its time limit), so
    // the first step's answer is sure. The second is detached: the engine answers once
    // the command has started. An attached one waits for the command's exit status, and
    // the box may be gone by then, the run having ended at once: the touch then worked
    // and was reported as a failure.
    const std::string held = "docker exec " + container + " test -e /tmp/held >/dev/null 2>&1";
    const std::string release =
        "docker exec --detach " + container + " touch /tmp/released >/dev/null 2>&1";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!shell_output_if_ok(held)) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    while (!shell_output_if_ok(release)) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

std::vector<std::string> running_boxes(int port) {
    const std::string list =
        "docker ps --quiet --filter status=running --filter label=zembo-code.instance=127.0.0.1:" +
        std::to_string(port) + " 2>/dev/null";
    // A listing the engine failed to give is asked for again: an empty list means none runs.
    std::optional<std::string> listed;
    for (int attempt = 0; attempt < 10 && !(listed = shell_output_if_ok(list)); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::istringstream ids(listed.value_or(""));
    std::vector<std::string> boxes;
    for (std::string id; std::getline(ids, id);) {
        if (!id.empty()) boxes.push_back(id);
    }
    return boxes;
}

}  // namespace zembo_test
