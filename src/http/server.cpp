#include "http/server.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "api/intake.hpp"
#include "exec/os_error.hpp"
#include "http/cors.hpp"
#include "http/media_type.hpp"
#include "http/router.hpp"
#include "log/log.hpp"

namespace zembo_code::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::awaitable;
using asio::ip::tcp;

namespace {

constexpr auto kIdleTimeout = std::chrono::seconds(30);
constexpr auto kBodyTimeout = std::chrono::seconds(60);
constexpr auto kWriteTimeout = std::chrono::seconds(30);
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr std::string_view kTarget = "zembo_code::http";

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// IMF-fixdate of the current second, rebuilt at most once a second per thread.
std::string_view http_date() {
    thread_local std::time_t cached_second = 0;
    thread_local char text[40] = {};
    std::time_t now = std::time(nullptr);
    if (now != cached_second) {
        cached_second = now;
        std::tm utc{};
        gmtime_r(&now, &utc);
        std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    }
    return text;
}

// One request's answer, plus whether the connection can carry another request.
struct Answer {
    Response response;
    bool keep_alive = true;
};

}  // namespace

struct Server::State {
    asio::thread_pool& run_pool;
    RunHandler handler;
};

namespace {

// Runs the handler on the pool's thread. A plain coroutine with by-value
// parameters: g++ 12 mishandles by-move captures of coroutine lambdas.
awaitable<res::Res> run_on_pool(RunHandler handler, api::CodeInfo request) {
    res::Res envelope = handler(std::move(request));
    co_return envelope;
}

// The intake and the run handler: content type, body, CodeInfo, envelope.
awaitable<Answer> handle_run(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                             bhttp::request_parser<bhttp::string_body>& parser,
                             const Server::State& state) {
    const auto& header = parser.get().base();
    auto content_type = header.find(bhttp::field::content_type);
    std::optional<std::string_view> media_type;
    if (content_type != header.end()) media_type = content_type->value();
    if (!is_json_media_type(media_type)) {
        // The body stays unread, so the connection can't carry another request.
        co_return Answer{api::unsupported_media_type(), parser.is_done()};
    }

    // A declared length past the cap is refused before anything is read;
    // a chunked body is held to the cap while it arrives.
    if (auto length = parser.content_length(); length && *length > api::kBodyLimit) {
        co_return Answer{api::body_too_large(), false};
    }
    parser.body_limit(api::kBodyLimit);
    stream.expires_after(kBodyTimeout);
    // A client that asked to be told before it sends the body (curl does for
    // anything over 1 KiB) would otherwise wait a second for nothing.
    if (auto expect = header.find(bhttp::field::expect);
        expect != header.end() && beast::iequals(expect->value(), "100-continue") &&
        !parser.is_done()) {
        bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, header.version()};
        auto [continue_ec, sent] = co_await bhttp::async_write(stream, go_on, kTuple);
        (void)sent;
        if (continue_ec) co_return Answer{api::body_unreadable(continue_ec.message()), false};
    }
    auto [ec, bytes] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
    (void)bytes;
    if (ec == bhttp::error::body_limit) co_return Answer{api::body_too_large(), false};
    if (ec) co_return Answer{api::body_unreadable(ec.message()), false};

    auto info = api::read_code_info(parser.get().body());
    if (auto* error = std::get_if<std::string>(&info)) {
        co_return Answer{api::invalid_json(*error), true};
    }
    // The run blocks; it goes to the run pool, whose queue keeps arrival order.
    // A client that leaves meanwhile doesn't stop it: the answer is dropped.
    res::Res envelope = co_await asio::co_spawn(
        state.run_pool.get_executor(),
        run_on_pool(state.handler, std::move(std::get<api::CodeInfo>(info))), asio::use_awaitable);
    co_return Answer{res::into_response(std::move(envelope)), true};
}

awaitable<Answer> dispatch(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                           bhttp::request_parser<bhttp::string_body>& parser,
                           const Server::State& state) {
    const auto& header = parser.get().base();
    Route route = match_route(header.method(), header.target());
    // A request whose body we don't read ends the connection after the answer.
    bool body_pending = !parser.is_done();

    if (route == Route::redirect) co_return Answer{redirect_response(header.target()), !body_pending};

    Answer answer;
    if (auto own = cors_answer(header)) {
        answer = Answer{std::move(*own), !body_pending};
    } else {
        switch (route) {
            case Route::run: answer = co_await handle_run(stream, buffer, parser, state); break;
            case Route::method_not_allowed:
                answer = Answer{method_not_allowed_response(), !body_pending};
                break;
            default: answer = Answer{not_found_response(), !body_pending}; break;
        }
        cors_decorate(header, answer.response);
    }
    if (route == Route::method_not_allowed) add_allow_post(answer.response);
    co_return answer;
}

// Adds the framing headers and writes the answer in the request's version.
void finish(const RequestHeader& request, Response& response, bool keep_alive) {
    response.version(request.version());
    response.insert("content-length", std::to_string(response.body().size()));
    if (request.version() < 11 && keep_alive) {
        response.insert("connection", "keep-alive");
    } else if (request.version() >= 11 && !keep_alive) {
        response.insert("connection", "close");
    }
    response.insert("date", http_date());
    if (request.method() == bhttp::verb::head) response.body().clear();
}

awaitable<void> write_bare(beast::tcp_stream& stream, unsigned status) {
    Response response = make_response(status);
    response.version(11);
    response.insert("content-length", "0");
    response.insert("connection", "close");
    response.insert("date", http_date());
    stream.expires_after(kWriteTimeout);
    co_await bhttp::async_write(stream, response, kTuple);
}

awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<Server::State> state) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    while (true) {
        bhttp::request_parser<bhttp::string_body> parser;
        parser.header_limit(kHeaderLimit);
        // The body's cap is applied by the intake, after the media-type test.
        parser.body_limit(boost::none);

        // 1. The request line and headers, within the idle time-out.
        stream.expires_after(kIdleTimeout);
        auto [read_ec, bytes] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
        (void)bytes;
        if (read_ec) {
            if (read_ec == bhttp::error::header_limit) {
                co_await write_bare(stream, 431);
            } else if (read_ec.category() == bhttp::make_error_code(bhttp::error::bad_target)
                                                 .category() &&
                       read_ec != bhttp::error::end_of_stream &&
                       read_ec != bhttp::error::partial_message) {
                co_await write_bare(stream, 400);
            }
            break;
        }
        // A transfer coding that doesn't end in chunked leaves the body's end
        // unknown. Taken as bodyless, its bytes would be read as the next
        // request; the request can't be framed, so refuse it and close.
        if (parser.get().base().count(bhttp::field::transfer_encoding) != 0 && !parser.chunked()) {
            co_await write_bare(stream, 400);
            break;
        }

        // 2. The answer: router, cross-origin layer, intake, run handler.
        Answer answer = co_await dispatch(stream, buffer, parser, *state);
        bool keep_alive = answer.keep_alive && parser.get().keep_alive();
        const RequestHeader& request = parser.get().base();
        finish(request, answer.response, keep_alive);

        // 3. Write it.
        stream.expires_after(kWriteTimeout);
        auto [write_ec, written] = co_await bhttp::async_write(stream, answer.response, kTuple);
        (void)written;
        if (write_ec || !keep_alive) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

bool concerns_one_connection(const boost::system::error_code& ec) {
    switch (ec.value()) {
        case ECONNABORTED:
        case ECONNRESET:
        case EPROTO:
        case EPERM:
        case ETIMEDOUT:
        case EHOSTUNREACH:
        case ENETUNREACH:
            return true;
        default:
            return false;
    }
}

awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<Server::State> state) {
    auto executor = co_await asio::this_coro::executor;
    while (true) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(executor), kTuple);
        if (ec) {
            if (concerns_one_connection(ec)) {
                LOG_DEBUG(kTarget, "accept failed for one connection: {}", ec.message());
                continue;
            }
            LOG_ERROR(kTarget, "accept failed: {}; pausing for one second", ec.message());
            asio::steady_timer pause(executor, std::chrono::seconds(1));
            co_await pause.async_wait(kTuple);
            continue;
        }
        socket.set_option(tcp::no_delay(true), ec);
        auto strand = socket.get_executor();
        asio::co_spawn(strand, serve_connection(std::move(socket), state), asio::detached);
    }
}

}  // namespace

Server::Server(asio::io_context& io, asio::thread_pool& run_pool, RunHandler handler)
    : io_(io),
      acceptor_(io),
      state_(std::make_shared<State>(State{run_pool, std::move(handler)})) {}

std::optional<std::string> Server::bind(const tcp::endpoint& endpoint) {
    boost::system::error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && endpoint.address().is_v6()) acceptor_.set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        if (ec.category() == boost::system::system_category()) return zembo_compiler::os_error_text(ec.value());
        return ec.message();
    }
    return std::nullopt;
}

tcp::endpoint Server::local_endpoint() const { return acceptor_.local_endpoint(); }

void Server::start() {
    asio::co_spawn(io_, accept_loop(acceptor_, state_), asio::detached);
}

}  // namespace zembo_code::http
