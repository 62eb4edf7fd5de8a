// The operator's second listener: GET /metrics answers every series of
// metrics.hpp in the Prometheus text format. It is opened only when
// METRICS_PORT is set, on its own address, and never serves the public
// routes; the public listener never serves /metrics.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/listener.hpp"

namespace zembo_code::metrics {

// METRICS_HOST (default 127.0.0.1) and METRICS_PORT, read with the rules of
// HOST and PORT. Unset METRICS_PORT: no listener (nullopt). Throws
// std::runtime_error naming the variable when a value is bad, or when the
// port is the public one's.
std::optional<boost::asio::ip::tcp::endpoint> metrics_endpoint_from_env(
    std::uint16_t public_port);

class MetricsListener {
public:
    explicit MetricsListener(boost::asio::io_context& io);
    ~MetricsListener();

    // Binds and listens; returns the system's reason on failure.
    std::optional<std::string> bind(const boost::asio::ip::tcp::endpoint& endpoint);

    // The bound address (the real port when 0 was asked for).
    boost::asio::ip::tcp::endpoint local_endpoint() const;

    // Starts accepting on the io_context; one connection at a time is enough
    // for a scraper, and each answer closes its connection.
    void start();

private:
    http::Acceptor acceptor_;
};

}  // namespace zembo_code::metrics
