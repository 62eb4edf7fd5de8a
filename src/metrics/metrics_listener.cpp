/*
 * Serves the metrics text over HTTP on a listener of its own. metrics_endpoint_from_env() decides
 * whether and where to listen, bind() opens the port, and start() launches the accept loop, which
 * gives each connection a coroutine of its own. That coroutine reads one request header, answers
 * it and closes, with a timer running alongside to cut off slow peers. Everything runs on the
 * acceptor's executor, and the listener must outlive the loop, which holds its acceptor by
 * reference.
 */
#include "metrics/metrics_listener.hpp"

#include <chrono>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "http/listen_address.hpp"
#include "http/listener.hpp"
#include "http/message.hpp"
#include "log/log.hpp"
#include "metrics/metrics.hpp"

namespace zembo_code::metrics {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {

// Errors come back as the first value of the result instead of being thrown, so a failed accept or
// read can be handled in place.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A scrape is one short request: a connection that takes longer is closed.
constexpr auto kConnectionTimeout = std::chrono::seconds(10);
constexpr std::string_view kTarget = "zembo_code::metrics";

http::Response answer_for(const bhttp::request_header<>& request) {
    // The path is checked before the method: a POST to another path gets 404, a POST to /metrics
    // gets 405.
    if (http::target_path(request.target()) != "/metrics") return http::make_response(404);
    if (request.method() != bhttp::verb::get && request.method() != bhttp::verb::head) {
        auto response = http::make_response(405);
        response.set(bhttp::field::allow, "GET, HEAD");
        return response;
    }
    auto response = http::make_response(200, render());
    response.set(bhttp::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
    return response;
}

asio::awaitable<void> serve(tcp::socket socket) {
    // Shared with the timer's handler, which may run after this coroutine has ended and still
    // needs a valid socket object.
    auto shared = std::make_shared<tcp::socket>(std::move(socket));
    asio::steady_timer deadline(shared->get_executor(), kConnectionTimeout);
    deadline.async_wait([shared](boost::system::error_code ec) {
        // Closing the socket makes the pending read or write finish with an error, which wakes the
        // coroutine. A cancelled timer arrives with `ec` set and closes nothing.
        if (!ec) shared->close(ec);
    });

    boost::beast::flat_buffer buffer;
    bhttp::request_parser<bhttp::empty_body> parser;
    // A header over 8 KiB fails the read and is answered 400.
    parser.header_limit(8 * 1024);
    auto [read_ec, bytes] = co_await bhttp::async_read_header(*shared, buffer, parser, kTuple);
    (void)bytes;
    http::Response response;
    if (read_ec) {
        // Nothing readable came: a bare 400 unless the peer is gone.
        if (!shared->is_open() || read_ec == bhttp::error::end_of_stream) co_return;
        response = http::make_response(400);
    } else {
        response = answer_for(parser.get().base());
        response.version(parser.get().base().version() == 10 ? 10 : 11);
        if (parser.get().base().method() == bhttp::verb::head) {
            // HEAD must announce the length GET would have: the size is taken before the body is
            // cleared, and prepare_payload() is then skipped, as it would set the length to 0.
            response.content_length(response.body().size());
            response.body().clear();
        }
    }
    // Has to follow version(): how Beast expresses "close" in the Connection field depends on the
    // HTTP version.
    response.keep_alive(false);
    if (!response.has_content_length()) response.prepare_payload();
    co_await bhttp::async_write(*shared, response, kTuple);
    boost::system::error_code ignored;
    shared->shutdown(tcp::socket::shutdown_send, ignored);
    deadline.cancel();
}

asio::awaitable<void> accept_loop(http::Acceptor& acceptor) {
    while (true) {
        auto [ec, socket] = co_await acceptor.async_accept(kTuple);
        if (ec) {
            LOG_DEBUG(kTarget, "accept failed: {}", ec.message());
            // A lasting failure, such as running out of descriptors, would otherwise make this
            // loop spin.
            asio::steady_timer pause(acceptor.get_executor(), std::chrono::seconds(1));
            co_await pause.async_wait(kTuple);
            continue;
        }
        asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), asio::detached);
    }
}

}  // namespace

std::optional<tcp::endpoint> metrics_endpoint_from_env(std::uint16_t public_port) {
    auto port_text = http::env_text("METRICS_PORT");
    if (!port_text) return std::nullopt;
    auto port = http::parse_port(*port_text);
    if (auto* reason = std::get_if<std::string>(&port)) {
        throw std::runtime_error("invalid METRICS_PORT `" + *port_text + "`: " + *reason);
    }
    auto number = std::get<std::uint16_t>(port);
    // Port 0 lets the system choose, so two zeros don't clash. Any other equal number is refused,
    // even if the hosts differ.
    if (number != 0 && number == public_port) {
        throw std::runtime_error("METRICS_PORT " + std::to_string(number) +
                                 " is the public PORT: metrics need a listener of their own");
    }
    std::string text = http::env_text("METRICS_HOST").value_or("127.0.0.1") + ":" +
                       std::to_string(number);
    auto address = http::parse_socket_address(text);
    if (auto* reason = std::get_if<std::string>(&address)) {
        throw std::runtime_error("invalid metrics address (METRICS_HOST) `" + text + "`: " +
                                 *reason);
    }
    return std::get<tcp::endpoint>(address);
}

MetricsListener::MetricsListener(asio::io_context& io) : acceptor_(io) {}

MetricsListener::~MetricsListener() = default;

std::optional<std::string> MetricsListener::bind(const tcp::endpoint& endpoint) {
    return http::open_listener(acceptor_, endpoint);
}

tcp::endpoint MetricsListener::local_endpoint() const { return acceptor_.local_endpoint(); }

void MetricsListener::start() {
    // Call after a successful bind(); on an acceptor that isn't open the loop would only fail and
    // pause, over and over.
    asio::co_spawn(acceptor_.get_executor(), accept_loop(acceptor_), asio::detached);
}

}  // namespace zembo_code::metrics
