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

// A port on which nothing listens, this test process's own until it ends: no
// other test gets it meanwhile, whichever the language, so a service may stop and
// start again on it. See the file's source for how ports are shared out.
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
    // that was asked for): by default far past what a loaded machine needs, so that only
    // a process that never ends runs out.
    Exit wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(90));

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

// --- states a test waits for, never times ----------------------------------

// The operator's metrics page on `port` (GET /metrics).
std::string metrics_page(int port);

// Reads the metrics page until every one of `lines` is on one page, or `limit` has
// passed; the last page. A page reads its counters one after another, so a change
// that touches two of them may show on one page only half done: the next shows it whole.
std::string metrics_page_with(int port, const std::vector<std::string>& lines,
                              std::chrono::milliseconds limit = std::chrono::seconds(60));

// A run's script that goes on until the test lets it (release_box), then runs `then`:
// a run that is surely still in progress when the test looks, on a machine however
// slow, without a timed sleep that a slow machine outlasts.
std::string held_until_released(const std::string& then);

// Waits (bounded) until the held script in the container `container` (a name or an id)
// has started, then lets it go on; true when it did. A container runs before its script
// starts, and a file put in its folders then would make the box refuse the run.
bool release_box(const std::string& container);

// The ids of the running containers of the service listening on 127.0.0.1:`port`
// (the engine lists them by the label every container of an instance carries).
std::vector<std::string> running_boxes(int port);

}  // namespace zembo_test
