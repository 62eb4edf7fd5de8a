// zembo_code: runs submitted code in throw-away containers over HTTP.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "api/run_code.hpp"
#include "dotenv/dotenv.hpp"
#include "exec/settings.hpp"
#include "exec/warm_pool.hpp"
#include "http/listen_address.hpp"
#include "http/run_line.hpp"
#include "http/server.hpp"
#include "http/worker_count.hpp"
#include "log/config_file.hpp"
#include "log/log.hpp"
#include "metrics/metrics_listener.hpp"

namespace {

constexpr const char* kLoggingFile = "logging.yaml";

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
    try {
        zembo_compiler::set_exec_settings(zembo_compiler::exec_settings_from_env());
        line_settings = http::run_line_settings_from_env(workers);
        warm_settings = zembo_compiler::warm_settings_from_env();
        warm_settings.busy_runs = workers;
    } catch (const std::exception& e) {
        stop(e.what());
    }

    // 6. The router and its runs: a line of runs with a pool of its own, and
    // the containers that wait for them.
    http::RunLine run_line(line_settings);
    std::vector<boost::asio::io_context*> io_threads;
    for (auto& io : ios) io_threads.push_back(io.get());
    http::Server server(*accept_io, io_threads, run_line, api::answer_run);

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

    // 8. Announce, bind, serve.
    LOG_INFO("zembo_code", "listening on {}", http::format_endpoint(endpoint));
    if (auto reason = server.bind(endpoint)) {
        stop("error binding to " + http::format_endpoint(endpoint) + ": " + *reason);
    }
    server.start();
    zembo_compiler::start_warm_pool(warm_settings);

    // 9. SIGTERM or SIGINT ends the service: the containers that wait for runs
    // are removed, and runs still in progress are left to the engine ("--rm")
    // as when the process is killed.
    bool signalled = false;
    boost::asio::signal_set signals(*accept_io, SIGTERM, SIGINT);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) return;
        signalled = true;
        accept_io->stop();
    });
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
    zembo_compiler::stop_warm_pool();
    std::fflush(stdout);
    std::fflush(stderr);
    if (signalled) {
        // Threads of runs in progress may still be using what exit() would
        // destroy under them.
        std::_Exit(0);
    }
    for (auto& io : ios) io->stop();
    for (auto& thread : threads) thread.join();
    stop("the listener stopped");
}
