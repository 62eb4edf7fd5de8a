/*
 * Observes a running service from outside: its state, descriptors, threads and memory through
 * /proc, its containers through the docker command line, and its answers over loopback sockets.
 * The /proc readers take snapshots of things that may change or vanish meanwhile, so callers wait
 * for a state with wait_until or for two equal readings with settled_count. A RawClient owns one
 * socket and a buffer: fill adds received bytes, and read_response takes complete answers off the
 * front. round_trip wraps one such client for a single exchange.
 */
#include "reliability_support.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace zembo_test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Tells process directories in /proc from names such as "self". An empty name is not a number.
bool all_digits(const char* name) {
    if (*name == '\0') return false;
    for (const char* c = name; *c; ++c) {
        if (*c < '0' || *c > '9') return false;
    }
    return true;
}

// Numeric entries of a /proc directory.
std::vector<std::string> numeric_entries(const std::string& dir) {
    std::vector<std::string> names;
    // A directory that can't be opened, such as that of an ended process, gives an empty list.
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* entry = ::readdir(d)) {
            if (all_digits(entry->d_name)) names.emplace_back(entry->d_name);
        }
        ::closedir(d);
    }
    return names;
}

// The colon is part of the match, so a longer field name with the same start is passed over. The
// value keeps its leading white space, which the callers' number parsing skips; a missing field
// gives an empty string.
std::string status_field(const std::string& status, const std::string& field) {
    std::istringstream lines(status);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.starts_with(field + ":")) return line.substr(field.size() + 1);
    }
    return {};
}

// The 64-digit container id in a process's cgroup path, when it has one.
std::string container_id_of(const std::string& pid) {
    std::string cgroups = read_file("/proc/" + pid + "/cgroup");
    auto at = cgroups.find("/docker/");
    if (at == std::string::npos) {
        // cgroup v2 with the systemd driver names the scope docker-<id>.scope.
        at = cgroups.find("docker-");
        if (at == std::string::npos) return {};
        // The id starts after the 7 characters of "docker-"; below it starts after the 8 of
        // "/docker/".
        return cgroups.substr(at + 7, 64);
    }
    return cgroups.substr(at + 8, 64);
}

}  // namespace

// A zombie counts as dead: it has ended and only waits to be reaped.
bool process_alive(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The name in parentheses may itself hold a ')', so the last one is sought. In "42 (a) b) S 1"
    // the state is two characters after it.
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    char state = stat[close + 2];
    return state != 'Z' && state != 'X';
}

// Counts the entries of a directory such as "fd" or "task", leaving out "." and "..". If it can't
// be opened the result is 0.
std::size_t count_proc_entries(pid_t pid, const char* which) {
    std::size_t count = 0;
    std::string dir = "/proc/" + std::to_string(pid) + "/" + which;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* entry = ::readdir(d)) {
            if (entry->d_name[0] != '.') ++count;
        }
        ::closedir(d);
    }
    return count;
}

// Returns as soon as two readings 100 ms apart agree. After 50 rounds, about five seconds, it
// gives the latest reading even if the count still moves.
std::size_t settled_count(pid_t pid, const char* which) {
    std::size_t last = count_proc_entries(pid, which);
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(100ms);
        std::size_t now = count_proc_entries(pid, which);
        if (now == last) return now;
        last = now;
    }
    return last;
}

FdsAndThreads fds_and_threads_back_to(pid_t pid, std::size_t fds_before,
                                      std::size_t threads_before) {
    // Filled by the condition, which wait_until calls at least once. Its result is ignored: on a
    // timeout the caller gets the last reading and judges it.
    FdsAndThreads now;
    wait_until(
        [&] {
            now = {count_proc_entries(pid, "fd"), count_proc_entries(pid, "task")};
            return now.fds <= fds_before && now.threads <= threads_before;
        },
        30s);
    return now;
}

// In KiB, or -1 without a VmRSS line. strtol stops at the unit after the number.
long vm_rss_kib(pid_t pid) {
    std::string value =
        status_field(read_file("/proc/" + std::to_string(pid) + "/status"), "VmRSS");
    if (value.empty()) return -1;
    return std::strtol(value.c_str(), nullptr, 10);
}

// Soft limit first, then hard. They stay text because a limit may read "unlimited".
std::pair<std::string, std::string> open_files_limits(pid_t pid) {
    std::istringstream lines(read_file("/proc/" + std::to_string(pid) + "/limits"));
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.starts_with("Max open files")) continue;
        std::istringstream words(line.substr(std::string("Max open files").size()));
        std::string soft, hard;
        words >> soft >> hard;
        return {soft, hard};
    }
    return {};
}

std::size_t host_process_count() { return numeric_entries("/proc").size(); }

// Reads the parent of every process once, then walks up from each. With 20 a child of 10 and 30 a
// child of 20, the answer for 10 is 2; the process itself is not counted.
std::size_t descendant_count(pid_t pid) {
    std::map<long, long> parent_of;
    for (const std::string& entry : numeric_entries("/proc")) {
        std::istringstream ppid(status_field(read_file("/proc/" + entry + "/status"), "PPid"));
        long parent = 0;
        // A process that ended since the listing has no parent line and is left out.
        if (ppid >> parent) parent_of[std::stol(entry)] = parent;
    }
    std::size_t count = 0;
    for (const auto& [process, parent] : parent_of) {
        // Walk up; /proc entries read at different moments can't form a cycle
        // longer than the table.
        long up = parent;
        for (std::size_t steps = 0; up > 1 && steps < parent_of.size(); ++steps) {
            if (up == pid) {
                ++count;
                break;
            }
            auto next = parent_of.find(up);
            // An ancestor missing from the table breaks the chain, so the process isn't counted.
            if (next == parent_of.end()) break;
            up = next->second;
        }
    }
    return count;
}

// The condition runs at least once, even with a limit of zero. The call can outlast the limit by
// one step and the time the condition takes.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds step) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (condition()) return true;
        // Asked once more, so a change that came just before the deadline still counts.
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(step);
    }
}

// The exit status, or -1 if the command couldn't be started or was ended by a signal.
int shell_status(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return -1;
    std::array<char, 4096> buffer;
    // The output is thrown away but has to be read, or a command that prints a lot would block on
    // a full pipe.
    while (std::fread(buffer.data(), 1, buffer.size(), pipe) > 0) {
    }
    int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::set<std::string> existing_containers() {
    std::set<std::string> names;
    std::istringstream lines(shell_output("docker ps -a --format '{{.Names}}' 2>/dev/null"));
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty()) names.insert(line);
    }
    return names;
}

// Each try lists the containers once and looks up all names in that list. The step is longish
// because every try starts a docker process.
bool containers_gone(const std::vector<std::string>& names, std::chrono::seconds limit) {
    return wait_until(
        [&] {
            const auto existing = existing_containers();
            return std::none_of(names.begin(), names.end(),
                                [&](const std::string& name) { return existing.count(name) != 0; });
        },
        limit, std::chrono::milliseconds(250));
}

// Links processes to containers by the id in their cgroup path. That id is the full one, hence
// --no-trunc.
std::size_t sandbox_processes(const std::set<std::string>& ours) {
    std::map<std::string, std::string> name_of_id;
    std::istringstream lines(
        shell_output("docker ps -a --no-trunc --format '{{.ID}} {{.Names}}' 2>/dev/null"));
    std::string id, name;
    while (lines >> id >> name) name_of_id[id] = name;

    std::size_t count = 0;
    for (const std::string& pid : numeric_entries("/proc")) {
        std::istringstream uids(status_field(read_file("/proc/" + pid + "/status"), "Uid"));
        long uid = -1;
        // The Uid line holds several numbers, of which the first is the real user id. If the
        // process is gone, uid stays -1 and is skipped.
        uids >> uid;
        if (uid != 1000) continue;
        std::string container = container_id_of(pid);
        if (container.empty()) continue;
        auto known = name_of_id.find(container);
        // A container that docker no longer lists but that still has a process counts as left
        // over. One that is listed under a name outside the given set does not.
        if (known == name_of_id.end() || ours.count(known->second)) ++count;
    }
    return count;
}

// Callers compare whole bodies, so the key order matters: stderr comes before stdout.
std::string success_envelope(const std::string& stdout_text, const std::string& stderr_text) {
    return "{\"code\":0,\"msg\":\"success\",\"data\":{\"stderr\":" + json_string(stderr_text) +
           ",\"stdout\":" + json_string(stdout_text) + "}}";
}

// A 404 is the good result: the service read the request and answered it. A failed connection
// gives false, not an exception.
bool probe(int port) {
    try {
        return http_exchange(port, "GET /probe HTTP/1.1\r\nhost: x\r\n\r\n").status_line ==
               "HTTP/1.1 404 Not Found";
    } catch (const std::exception&) {
        return false;
    }
}

HttpResponse round_trip(int port, const std::string& raw, std::chrono::seconds limit) {
    RawClient client(port);
    // The result of the send is not checked, since a service may answer and close before it has
    // read everything; what counts is whether an answer can be read.
    client.send(raw);
    return client.read_response(limit).value_or(HttpResponse{});
}

RawClient::RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // Saved first, because close may change errno.
        int error = errno;
        // The destructor doesn't run for an object whose constructor throws, so the socket is
        // closed here.
        if (fd_ >= 0) ::close(fd_);
        throw std::runtime_error(std::string("cannot connect to the service: ") +
                                 std::strerror(error));
    }
}

RawClient::~RawClient() { close(); }

void RawClient::close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second close do nothing; otherwise it could hit a descriptor that has since been
    // given the same number.
    fd_ = -1;
}

bool RawClient::send(const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        // May take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection closed
        // by the peer into an error instead of a signal that would end the test.
        ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Tells the service that no more input follows, while its answer can still be read.
void RawClient::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

// Adds one chunk to the buffer. False means timeout, end of file or error alike; wait_closed has
// its own loop because it must tell these apart.
bool RawClient::fill(std::chrono::steady_clock::time_point deadline) {
    while (true) {
        // Worked out anew each round, so an interrupted poll doesn't extend the wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd polled{fd_, POLLIN, 0};
        int ready = ::poll(&polled, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char chunk[65536];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
}

std::optional<HttpResponse> RawClient::read_response(std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        // The buffer is searched before the socket is read, as an earlier chunk may already hold
        // the next answer.
        auto header_end = buffer_.find("\r\n\r\n");
        if (header_end != std::string::npos) {
            HttpResponse response;
            std::istringstream lines(buffer_.substr(0, header_end));
            std::string line;
            std::getline(lines, line);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            response.status_line = line;
            std::size_t length = 0;
            while (std::getline(lines, line)) {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                auto colon = line.find(':');
                if (colon == std::string::npos) continue;
                std::string value = line.substr(colon + 1);
                if (!value.empty() && value.front() == ' ') value.erase(0, 1);
                response.headers.emplace_back(line.substr(0, colon), value);
                // The name must be in lower case to match. Without this header the length stays 0
                // and the body is taken as empty.
                if (line.substr(0, colon) == "content-length") length = std::stoul(value);
            }
            // With the blank line found at 40 and a length of 5, 40 + 4 + 5 = 49 bytes are needed.
            // Bytes beyond that stay for the next call.
            if (buffer_.size() >= header_end + 4 + length) {
                response.body = buffer_.substr(header_end + 4, length);
                response.raw = buffer_.substr(0, header_end + 4 + length);
                buffer_.erase(0, header_end + 4 + length);
                return response;
            }
        }
        // On failure a partial answer stays in the buffer, so a later call can go on with it.
        if (!fill(deadline)) return std::nullopt;
    }
}

bool RawClient::wait_closed(std::chrono::seconds limit, std::string* rest) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    bool closed = false;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd polled{fd_, POLLIN, 0};
        int ready = ::poll(&polled, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        // Timeout or poll error: the connection isn't known to be closed, so the result stays
        // false.
        if (ready <= 0) break;
        char chunk[65536];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // End of file, or a reset: the service let go of the connection.
            closed = true;
            break;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    // Holds everything not yet taken by read_response, including bytes from before this call, and
    // is filled on a timeout too.
    if (rest) *rest = buffer_;
    return closed;
}

// Asks without waiting. End of file also counts as readable, while bytes already in the buffer do
// not.
bool RawClient::readable() {
    pollfd polled{fd_, POLLIN, 0};
    return ::poll(&polled, 1, 0) > 0;
}

}  // namespace zembo_test
