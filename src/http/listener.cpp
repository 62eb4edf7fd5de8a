#include "http/listener.hpp"

#include "text/os_error.hpp"

namespace zembo_code::http {

std::optional<std::string> open_listener(Acceptor& acceptor,
                                         const boost::asio::ip::tcp::endpoint& endpoint) {
    using boost::asio::ip::tcp;
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    // An IPv6 socket keeps the system's default for IPv4 clients (on Linux
    // net.ipv6.bindv6only, 0 unless changed): "[::]" then takes them too.
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
    if (ec) {
        if (ec.category() == boost::system::system_category()) {
            return text::os_error_text(ec.value());
        }
        return ec.message();
    }
    return std::nullopt;
}

}  // namespace zembo_code::http
