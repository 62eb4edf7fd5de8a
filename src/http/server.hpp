// The HTTP/1.0 and 1.1 server: one coroutine per connection on the I/O
// threads; runs go to their own pool so that the I/O threads stay free for
// everything that never starts a container.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "api/code_info.hpp"
#include "res/res.hpp"

namespace zembo_code::http {

// Turns a request that passed the intake into its envelope. It blocks for
// the whole run and is only ever called on the run pool.
using RunHandler = std::function<res::Res(api::CodeInfo)>;

class Server {
public:
    Server(boost::asio::io_context& io, boost::asio::thread_pool& run_pool, RunHandler handler);

    // Binds and listens; returns the system's reason on failure.
    std::optional<std::string> bind(const boost::asio::ip::tcp::endpoint& endpoint);

    // The bound address (the real port when 0 was asked for).
    boost::asio::ip::tcp::endpoint local_endpoint() const;

    // Starts accepting on the io_context; connections are served until the
    // process ends.
    void start();

    struct State;

private:
    boost::asio::io_context& io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::shared_ptr<State> state_;
};

}  // namespace zembo_code::http
