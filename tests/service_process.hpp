// Starts the built service as a process in a temporary working directory and
// talks raw HTTP to it, so that tests see the exact bytes a client sees.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

namespace zembo_test {

// A port that was free a moment ago.
int free_port();

struct Exit {
    int status = -1;  // exit status, or -1 when killed by a signal
    std::string out;
    std::string err;
};

class ServiceProcess {
public:
    // The environment holds PATH, the sanitizers' option variables, the
    // test's RUN_RUNTIME and `env` only (HOST/PORT defaults apply unless given). `cwd` is the working
    // directory.
    ServiceProcess(const std::filesystem::path& cwd, std::map<std::string, std::string> env);
    ~ServiceProcess();

    // Waits until the service accepts connections on `port`, or fails.
    void wait_ready(int port, const std::string& host = "127.0.0.1");

    // Waits up to `limit` for the process to end by itself (start-up stops, or a stop
    // that was asked for).
    Exit wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(10));

    // Everything the process wrote to stdout / stderr so far.
    std::string out() const;
    std::string err() const;

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::filesystem::path out_path_;
    std::filesystem::path err_path_;
    TempDir logs_;
};

// A working directory for the service: the repository's logging.yaml and lang/.
void prepare_workdir(const std::filesystem::path& dir, bool with_lang = true);

struct HttpResponse {
    std::string status_line;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
    std::string body;
    std::string raw;

    // Header names that are not framing (content-length, date, connection).
    std::vector<std::pair<std::string, std::string>> semantic_headers() const;
    std::optional<std::string> header(const std::string& name) const;
};

// Sends `raw` on a new connection and reads one response. With `head` the
// response has no body whatever content-length says.
HttpResponse http_exchange(int port, const std::string& raw, bool head = false,
                           const std::string& host = "127.0.0.1");

// Sends `raw` on a new connection and returns everything read until the
// service closes it.
std::string exchange_until_close(int port, const std::string& raw);

// Sends `raw` on a new connection and closes it without reading.
void send_and_hang_up(int port, const std::string& raw);

// A POST /api/run (or to `path`) with a JSON content type and `body`.
std::string post_run(const std::string& body, const std::string& extra_headers = "",
                     const std::string& path = "/api/run");

// A POST /api/v2/run with a JSON content type and `body`.
std::string post_run_v2(const std::string& body);

}  // namespace zembo_test
