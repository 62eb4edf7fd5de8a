// Opening a TCP listener the way both of the service's listeners do.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace zembo_code::http {

// An acceptor bound to one io_context's concrete executor.
using Acceptor = boost::asio::basic_socket_acceptor<boost::asio::ip::tcp,
                                                    boost::asio::io_context::executor_type>;

// Opens, binds and (unless `listen` is false) listens on `endpoint` (address
// reuse on; an IPv6 address keeps the system's default for IPv4 clients).
// Returns the system's reason on failure.
std::optional<std::string> open_listener(Acceptor& acceptor,
                                         const boost::asio::ip::tcp::endpoint& endpoint,
                                         bool listen = true);

// Listens on a bound acceptor. Returns the system's reason on failure.
std::optional<std::string> start_listening(Acceptor& acceptor);

}  // namespace zembo_code::http
