// The HTTP/1.0 and 1.1 server. The main thread accepts; each accepted
// connection is handed, in turn, to one of the I/O threads, where it is one
// coroutine for its whole life. Every I/O thread has an io_context of its own,
// so a connection's steps never cross threads or take a lock. Runs go to
// their own pool so that the I/O threads stay free for everything that never
// starts a container. A run that finds the line full is answered 503 at once;
// one whose client resets its connection while it waits is dropped unstarted.
// A console (GET /api/v2/connect) keeps its connection's thread as well: its
// run, on the pool, posts its messages there, and the connection's coroutine
// hands the client's input to the run through a thread-safe control.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/code_info.hpp"
#include "api/console.hpp"
#include "api/run_code.hpp"
#include "http/listener.hpp"
#include "http/run_line.hpp"
#include "res/res.hpp"

namespace zembo_code::submissions {
class Submissions;
}

namespace zembo_code::api {
class LanguageList;
}

namespace zembo_code::http {

// Turns a request that passed the intake into its answer, in two steps:
// `prepare` does what needs no container (on the connection's I/O thread, so
// such answers never wait in the line); `execute` makes the run, blocks until
// the program has ended, and is only ever called on the run line's pool.
struct RunHandler {
    std::function<std::variant<api::PreparedRun, api::RunAnswer>(api::CodeInfo)> prepare;
    std::function<api::RunAnswer(api::PreparedRun)> execute;
};

class Server {
public:
    // `accept_io` runs the accept loop; each of `io_threads` (at least one) is
    // run by exactly one thread and serves the connections handed to it.
    // `submissions` serves the submission routes and `languages` the language list; both
    // must outlive the server. `console` bounds GET /api/v2/connect's consoles.
    Server(boost::asio::io_context& accept_io, std::vector<boost::asio::io_context*> io_threads,
           RunLine& run_line, RunHandler handler, submissions::Submissions& submissions,
           api::LanguageList& languages, api::ConsoleSettings console = {});
    ~Server();

    // Binds; returns the system's reason on failure. Until listen(), a client
    // that connects is refused.
    std::optional<std::string> bind(const boost::asio::ip::tcp::endpoint& endpoint);
    std::optional<std::string> listen();

    // The bound address (the real port when 0 was asked for).
    boost::asio::ip::tcp::endpoint local_endpoint() const;

    // Starts accepting, and the time-out watch of every I/O thread;
    // connections are served until the process ends.
    void start();

    struct State;
    struct Worker;

private:
    boost::asio::io_context& accept_io_;
    Acceptor acceptor_;
    std::shared_ptr<State> state_;
    std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace zembo_code::http
