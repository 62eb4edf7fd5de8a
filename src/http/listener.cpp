/*
 * Brings a TCP acceptor to the bound or listening state and reports failures as text instead of
 * exceptions. A caller can bind first with open_listener and accept connections later through
 * start_listening.
 */
#include "http/listener.hpp"

#include "text/os_error.hpp"

namespace zembo_code::http {

namespace {

// nullopt means success. System errors get their text from os_error_text, other categories from
// their own message.
std::optional<std::string> reason(const boost::system::error_code& ec) {
    if (!ec) return std::nullopt;
    if (ec.category() == boost::system::system_category()) return text::os_error_text(ec.value());
    return ec.message();
}

}  // namespace

std::optional<std::string> open_listener(Acceptor& acceptor,
                                         const boost::asio::ip::tcp::endpoint& endpoint,
                                         bool listen) {
    using boost::asio::ip::tcp;
    // Each step runs only if those before it succeeded, so `ec` keeps the first failure. Address
    // reuse must be set before bind to affect it.
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    // An IPv6 socket keeps the system's default for IPv4 clients (on Linux
    // net.ipv6.bindv6only, 0 unless changed): "[::]" then takes them too.
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec && listen) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
    return reason(ec);
}

std::optional<std::string> start_listening(Acceptor& acceptor) {
    boost::system::error_code ec;
    acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
    return reason(ec);
}

}  // namespace zembo_code::http
