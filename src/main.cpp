// zembo_code: runs submitted code in throw-away containers over HTTP.
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "api/language_list.hpp"
#include "api/languages.hpp"
#include "api/run_code.hpp"
#include "dotenv/dotenv.hpp"
#include "exec/live_containers.hpp"
#include "exec/settings.hpp"
#include "exec/warm_pool.hpp"
#include "http/listen_address.hpp"
#include "http/run_line.hpp"
#include "http/server.hpp"
#include "http/worker_count.hpp"
#include "log/config_file.hpp"
#include "log/log.hpp"
#include "metrics/metrics_listener.hpp"
#include "submissions/submissions.hpp"

namespace {

constexpr const char* kLoggingFile = "logging.yaml";

// The longest the service waits for the engine at start-up and when it stops.
constexpr auto kEngineWait = std::chrono::seconds(30);
// How long after the last container's own limit a stopping service still waits.
constexpr auto kDrainGrace = std::chrono::seconds(2);

// A stopping service's wait for its runs in progress.
class Drain {
public:
    // Until every run has ended and been answered, the latest container limit
    // (plus a grace) has passed, or hurry() is called.
    void wait(const zembo_code::http::RunLine& line) {
        std::unique_lock lock(mutex_);
        auto until = std::chrono::steady_clock::now() + kDrainGrace;
        while (!hurried_ && !line.settled()) {
            if (auto end = zembo_compiler::latest_live_end()) {
                until = std::max(until, *end + kDrainGrace);
            }
            if (std::chrono::steady_clock::now() >= until) break;
            wake_.wait_for(lock, std::chrono::milliseconds(50));
        }
    }
    void hurry() {
        {
            std::lock_guard lock(mutex_);
            hurried_ = true;
        }
        wake_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool hurried_ = false;
};

[[noreturn]] void stop(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::exit(1);
}

}  // namespace

int main() {
    using namespace zembo_code;

    // 1. A write to a closed pipe or socket must fail, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Every connection and every run's pipes take descriptors: allow as many
    // as the hard limit does, not the soft default of 1024.
    if (rlimit limit{}; getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }

    // 2. The runtime: the main thread's io_context for accepting, and one I/O
    // thread per available processor, each with an io_context of its own.
    std::size_t workers = 1;
    std::unique_ptr<boost::asio::io_context> accept_io;
    std::vector<std::unique_ptr<boost::asio::io_context>> ios;
    try {
        workers = http::worker_count();
        accept_io = std::make_unique<boost::asio::io_context>(1);
        for (std::size_t i = 0; i < workers; ++i) {
            ios.push_back(std::make_unique<boost::asio::io_context>(1));
        }
    } catch (const std::exception& e) {
        stop(std::string("Failed building the Runtime: ") + e.what());
    }

    // 3. The environment file; whatever happens to it is ignored.
    (void)dotenv::load();

    // 4. Logging, from the file in the working directory.
    try {
        zlog::configure_from_file(kLoggingFile);
    } catch (const std::exception& e) {
        stop(std::string("failed to load the logging configuration `") + kLoggingFile +
             "`: " + e.what());
    }

    // 5. The run settings (the environment file may have supplied them).
    http::RunLineSettings line_settings;
    zembo_compiler::WarmSettings warm_settings;
    submissions::Settings submission_settings;
    api::ConsoleSettings console_settings;
    try {
        zembo_compiler::set_exec_settings(zembo_compiler::exec_settings_from_env());
        line_settings = http::run_line_settings_from_env(workers);
        warm_settings = zembo_compiler::warm_settings_from_env();
        warm_settings.busy_runs = workers;
        submission_settings = submissions::settings_from_env();
        console_settings = api::console_settings_from_env();
    } catch (const std::exception& e) {
        stop(e.what());
    }

    // 6. The router and its runs: a line of runs with a pool of its own, and
    // the containers that wait for them.
    // Submissions are stored in the state folder and run on the same line.
    http::RunLine run_line(line_settings);
    std::unique_ptr<submissions::Submissions> stored;
    try {
        // Callbacks are coroutines on the first I/O thread.
        stored =
            std::make_unique<submissions::Submissions>(submission_settings, run_line, *ios.front());
    } catch (const std::exception& e) {
        stop(e.what());
    }
    std::vector<boost::asio::io_context*> io_threads;
    for (auto& io : ios) io_threads.push_back(io.get());
    // The language list, read from ./lang now and again when it changes.
    std::unique_ptr<api::LanguageList> languages;
    try {
        languages = std::make_unique<api::LanguageList>("lang", api::languages_response);
    } catch (const std::exception& e) {
        stop(std::string("Failed starting the language list: ") + e.what());
    }
    http::Server server(*accept_io, io_threads, run_line,
                        http::RunHandler{api::prepare_run, api::execute_run}, *stored, *languages,
                        console_settings);

    // 7. PORT, then HOST.
    std::string port_text = http::env_text("PORT").value_or("8000");
    auto port = http::parse_port(port_text);
    if (auto* reason = std::get_if<std::string>(&port)) {
        stop("invalid PORT `" + port_text + "`: " + *reason);
    }
    std::string host = http::env_text("HOST").value_or("127.0.0.1");
    std::string address_text = host + ":" + std::to_string(std::get<std::uint16_t>(port));
    auto address = http::parse_socket_address(address_text);
    if (auto* reason = std::get_if<std::string>(&address)) {
        stop("invalid listening address `" + address_text + "`: " + *reason);
    }
    const auto& endpoint = std::get<boost::asio::ip::tcp::endpoint>(address);

    // The operator's metrics listener, only when METRICS_PORT asks for one.
    std::optional<boost::asio::ip::tcp::endpoint> metrics_endpoint;
    try {
        metrics_endpoint = metrics::metrics_endpoint_from_env(std::get<std::uint16_t>(port));
    } catch (const std::exception& e) {
        stop(e.what());
    }

    // 8. Announce, bind, serve. Every container is labelled with the address: one
    // left by an earlier instance on it (killed, or the machine's power cut) is
    // removed before the service listens.
    LOG_INFO("zembo_code", "listening on {}", http::format_endpoint(endpoint));
    if (auto reason = server.bind(endpoint)) {
        stop("error binding to " + http::format_endpoint(endpoint) + ": " + *reason);
    }
    const std::string instance = http::format_endpoint(server.local_endpoint());
    {
        auto settings = zembo_compiler::exec_settings();
        settings.instance = instance;
        zembo_compiler::set_exec_settings(settings);
    }
    const auto sweep = zembo_compiler::remove_labelled_containers(instance, kEngineWait);
    if (sweep.failure) {
        LOG_WARN("zembo_code", "could not look for containers an earlier instance left: {}",
                 *sweep.failure);
    } else if (sweep.removed != 0) {
        LOG_INFO("zembo_code", "removed {} containers an earlier instance left", sweep.removed);
    }
    // Queued submissions (an earlier instance's too) start before the first request comes.
    stored->start();
    if (auto reason = server.listen()) {
        stop("error binding to " + http::format_endpoint(endpoint) + ": " + *reason);
    }
    server.start();
    zembo_compiler::start_warm_pool(warm_settings);

    // 9. SIGTERM or SIGINT stops the service: no run starts any more (each is
    // answered as when the line is full; queued submissions stay in the store for
    // the next start), the runs in progress end within their limits and their
    // answers are written, then everything the service started is removed. A
    // second signal, or runs that outlast their limits, cut the wait short.
    Drain drain;
    std::thread drainer;
    boost::asio::signal_set signals(*accept_io, SIGTERM, SIGINT);
    std::function<void(const boost::system::error_code&, int)> on_signal =
        [&](const boost::system::error_code& ec, int) {
            if (ec) return;
            if (drainer.joinable()) {
                drain.hurry();
            } else {
                LOG_INFO("zembo_code", "stopping: runs in progress may finish");
                run_line.close();
                drainer = std::thread([&] {
                    drain.wait(run_line);
                    accept_io->stop();
                });
            }
            signals.async_wait(on_signal);
        };
    signals.async_wait(on_signal);
    metrics::MetricsListener metrics_listener(*accept_io);
    if (metrics_endpoint) {
        if (auto reason = metrics_listener.bind(*metrics_endpoint)) {
            stop("error binding the metrics listener to " +
                 http::format_endpoint(*metrics_endpoint) + ": " + *reason);
        }
        LOG_INFO("zembo_code::metrics", "metrics on http://{}/metrics",
                 http::format_endpoint(metrics_listener.local_endpoint()));
        metrics_listener.start();
    }

    std::vector<std::thread> threads;
    for (auto& io : ios) threads.emplace_back([&io] { io->run(); });
    accept_io->run();
    if (drainer.joinable()) {
        drainer.join();
        stored->stop();
        zembo_compiler::stop_warm_pool();
        zembo_compiler::remove_live_containers(kEngineWait);
        zembo_compiler::remove_labelled_containers(instance, kEngineWait);
        std::fflush(stdout);
        std::fflush(stderr);
        // Threads of runs cut short may still be using what exit() would
        // destroy under them.
        std::_Exit(0);
    }
    zembo_compiler::stop_warm_pool();
    std::fflush(stdout);
    std::fflush(stderr);
    for (auto& io : ios) io->stop();
    for (auto& thread : threads) thread.join();
    stop("the listener stopped");
}
