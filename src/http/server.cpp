#include "http/server.hpp"

#include <fmt/format.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <list>

#include "api/intake.hpp"
#include "api/language_list.hpp"
#include "api/openapi.hpp"
#include "api/run_code.hpp"
#include "api/v2_error.hpp"
#include "api/v2_request.hpp"
#include "api/v2_run.hpp"
#include "exec/container_end.hpp"
#include "http/cors.hpp"
#include "http/listener.hpp"
#include "http/media_type.hpp"
#include "http/response_head.hpp"
#include "http/router.hpp"
#include "log/log.hpp"
#include "metrics/metrics.hpp"
#include "submissions/intake.hpp"
#include "submissions/submissions.hpp"

namespace zembo_code::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {

// Everything of a connection runs on its own I/O thread's io_context: the
// concrete executor type spares the type-erased one on every step.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>, Executor>;
template <class T>
using Task = asio::awaitable<T, Executor>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable_t<Executor>{});

constexpr auto kIdleTimeout = std::chrono::seconds(30);
constexpr auto kBodyTimeout = std::chrono::seconds(60);
constexpr auto kWriteTimeout = std::chrono::seconds(30);
constexpr auto kWatchPeriod = std::chrono::seconds(1);
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
// Bodies up to this size go out in the same buffer as the head.
constexpr std::size_t kInlineBody = 16 * 1024;
constexpr std::string_view kTarget = "zembo_code::http";

using Clock = std::chrono::steady_clock;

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
    bool client_gone = false;  // nobody to answer: the connection just ends
    std::shared_ptr<void> answering{};  // a run's: held until the answer is written
};

struct Connection;

}  // namespace

struct Server::State {
    RunLine& run_line;
    RunHandler handler;
    submissions::Submissions& submissions;
    api::LanguageList& languages;
    api::ConsoleSettings console;
};

// An I/O thread's connections. Their time-outs are deadlines that the
// thread's watch compares with the clock once a second: setting one is a
// store, where a timer per connection would be re-armed for every read and
// write.
struct Server::Worker {
    explicit Worker(asio::io_context& io) : io(io) {}
    asio::io_context& io;
    std::list<Connection*> connections;
};

namespace {

struct Connection {
    Connection(Socket socket, Server::Worker& worker)
        : socket(std::move(socket)), worker(worker) {
        place = worker.connections.insert(worker.connections.end(), this);
        metrics::connection_opened();
    }
    ~Connection() {
        worker.connections.erase(place);
        metrics::connection_closed();
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The socket is closed, ending whatever waits on it, once `timeout` has
    // passed (give or take the watch's period).
    void expires_after(Clock::duration timeout) { deadline = Clock::now() + timeout; }
    void expires_never() { deadline = Clock::time_point::max(); }

    Socket socket;
    Server::Worker& worker;
    std::list<Connection*>::iterator place;
    Clock::time_point deadline = Clock::time_point::max();
    beast::flat_buffer buffer;
    std::string out;  // the head (and a small body) of the answer being written
};

using Parser = bhttp::request_parser<bhttp::string_body>;

// What a run on the pool answers, and its kind, which says how it counts.
struct LineAnswer {
    Response response;
    api::RunEnd end;
};

// A run ready for the pool: it blocks until its program has ended.
using LineJob = std::function<LineAnswer()>;

// What came of a run's place in the line: its answer, or how it left unstarted.
struct LineEnd {
    RunTicket::Start start = RunTicket::Start::run;
    std::optional<Response> response;
};

// On a thread of the run pool: runs the job unless the run was dropped while it
// waited or the line has closed.
LineEnd run_here(const LineJob& job, metrics::Api api, RunTicket& ticket) {
    const RunTicket::Start start = ticket.start();
    if (start == RunTicket::Start::closed) metrics::run_turned_away(api);
    if (start != RunTicket::Start::run) return LineEnd{start, std::nullopt};
    metrics::run_started();
    auto begun = std::chrono::steady_clock::now();
    LineAnswer answer = job();
    metrics::run_finished(api, api::metrics_outcome(answer.end),
                          std::chrono::steady_clock::now() - begun);
    return LineEnd{start, std::move(answer.response)};
}

// Runs the job on the run pool and completes with its answer (or how it left
// the line unstarted) as soon as the program has ended. The pool's thread, and
// the run's place in the line, are kept until the run's container has ended as
// well: the engine's teardown is not the client's wait, but the runs in flight
// still bound the containers in flight.
Task<LineEnd> run_in_line(RunLine& line, LineJob job, metrics::Api api,
                          std::shared_ptr<RunTicket> ticket) {
    auto initiate = [&line, api](auto done, LineJob run, std::shared_ptr<RunTicket> place) {
        asio::post(line.pool(), [done = std::move(done), api, run = std::move(run),
                                 place = std::move(place)]() mutable {
            LineEnd end = run_here(run, api, *place);
            const bool ran = end.start == RunTicket::Start::run;
            auto executor = asio::get_associated_executor(done);
            asio::post(executor, [done = std::move(done), end = std::move(end)]() mutable {
                std::move(done)(std::move(end));
            });
            if (!ran) return;
            zembo_compiler::wait_for_container_ends();
            place->finish();
        });
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<Executor>&, void(LineEnd)>(
        initiate, asio::use_awaitable_t<Executor>{}, std::move(job), std::move(ticket));
}

// While a run waits in line, watches its connection: a reset or an error on
// the socket drops the run before its container starts. End of input (a
// client that half-closed) or more data (a next request) ends the watch: such
// a client still waits for its answer. `watching` is cleared by the
// connection before it uses the socket again; the watch then touches nothing.
void watch_for_reset(Connection& connection, std::shared_ptr<RunTicket> ticket,
                     std::shared_ptr<bool> watching, metrics::Api api) {
    connection.socket.async_wait(
        Socket::wait_read, [&connection, ticket, watching, api](boost::system::error_code ec) {
            if (!*watching || ec == asio::error::operation_aborted) return;
            if (!ec) {
                char byte = 0;
                ssize_t n =
                    ::recv(connection.socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
                if (n >= 0) return;
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                    watch_for_reset(connection, std::move(ticket), std::move(watching), api);
                    return;
                }
            }
            if (ticket->drop()) metrics::run_dropped(api);
        });
}

// Writes the head in `out` and, when `body` is not empty, the body after it.
Task<boost::system::error_code> write_out(Connection& connection, std::string_view body) {
    connection.expires_after(kWriteTimeout);
    boost::system::error_code ec;
    if (body.empty()) {
        std::tie(ec, std::ignore) =
            co_await asio::async_write(connection.socket, asio::buffer(connection.out), kTuple);
    } else {
        std::array<asio::const_buffer, 2> buffers{asio::buffer(connection.out), asio::buffer(body)};
        std::tie(ec, std::ignore) =
            co_await asio::async_write(connection.socket, buffers, kTuple);
    }
    co_return ec;
}

// Why a run request's body was not taken.
struct BodyFault {
    enum Kind { media_type, too_large, unreadable } kind;
    std::string description;  // an unreadable body's
    bool keep_alive = false;
};

// The intake of both run APIs: the content type, then the body within its cap.
// Nothing on success: the body is the parser's.
Task<std::optional<BodyFault>> read_body(Connection& connection, Parser& parser) {
    const auto& header = parser.get().base();
    auto content_type = header.find(bhttp::field::content_type);
    std::optional<std::string_view> media_type;
    if (content_type != header.end()) media_type = content_type->value();
    if (!is_json_media_type(media_type)) {
        // The body stays unread, so the connection can't carry another request.
        co_return BodyFault{BodyFault::media_type, {}, parser.is_done()};
    }

    // A declared length past the cap is refused before anything is read;
    // a chunked body is held to the cap while it arrives.
    if (auto length = parser.content_length(); length && *length > api::kBodyLimit) {
        co_return BodyFault{BodyFault::too_large, {}, false};
    }
    parser.body_limit(api::kBodyLimit);
    connection.expires_after(kBodyTimeout);
    // A client that asked to be told before it sends the body (curl does for
    // anything over 1 KiB) would otherwise wait a second for nothing.
    if (auto expect = header.find(bhttp::field::expect);
        expect != header.end() && beast::iequals(expect->value(), "100-continue") &&
        !parser.is_done()) {
        connection.out = header.version() == 10 ? "HTTP/1.0 100 Continue\r\n\r\n"
                                                : "HTTP/1.1 100 Continue\r\n\r\n";
        auto continue_ec = co_await write_out(connection, {});
        if (continue_ec) co_return BodyFault{BodyFault::unreadable, continue_ec.message(), false};
        connection.expires_after(kBodyTimeout);
    }
    // The body often arrives with the head: what is buffered is parsed before
    // anything more is awaited.
    boost::system::error_code ec;
    while (!parser.is_done() && connection.buffer.size() != 0) {
        std::size_t used = parser.put(connection.buffer.data(), ec);
        connection.buffer.consume(used);
        if (ec == bhttp::error::need_more) {
            ec = {};
            break;
        }
        if (ec || used == 0) break;
    }
    if (!ec && !parser.is_done()) {
        std::tie(ec, std::ignore) =
            co_await bhttp::async_read(connection.socket, connection.buffer, parser, kTuple);
    }
    if (ec == bhttp::error::body_limit) co_return BodyFault{BodyFault::too_large, {}, false};
    if (ec) co_return BodyFault{BodyFault::unreadable, ec.message(), false};
    co_return std::nullopt;
}

// Puts a prepared run in the line and answers once it has run. A full line
// gets `line_full` at once; a run whose client resets while it waits is
// dropped unstarted. A client that leaves once its run has started doesn't
// stop it: the answer is dropped.
Task<Answer> answer_in_line(Connection& connection, const Server::State& state, LineJob job,
                            metrics::Api api, Response line_full) {
    auto ticket = state.run_line.enter();
    if (!ticket) {
        metrics::run_refused(api);
        co_return Answer{std::move(line_full), true};
    }
    auto answering = state.run_line.answering();
    connection.expires_never();
    metrics::run_queued();
    auto watching = std::make_shared<bool>(true);
    watch_for_reset(connection, ticket, watching, api);
    LineEnd end = co_await run_in_line(state.run_line, std::move(job), api, ticket);
    *watching = false;
    boost::system::error_code ignored;
    connection.socket.cancel(ignored);
    switch (end.start) {
        case RunTicket::Start::dropped:
            co_return Answer{Response{}, false, true};
        case RunTicket::Start::closed:
            co_return Answer{std::move(line_full), true, false, std::move(answering)};
        case RunTicket::Start::run:
            break;
    }
    co_return Answer{std::move(*end.response), true, false, std::move(answering)};
}

// POST /api/run: the intake, CodeInfo, the envelope.
Task<Answer> handle_run(Connection& connection, Parser& parser, const Server::State& state) {
    if (auto fault = co_await read_body(connection, parser)) {
        switch (fault->kind) {
            case BodyFault::media_type:
                co_return Answer{api::unsupported_media_type(), fault->keep_alive};
            case BodyFault::too_large: co_return Answer{api::body_too_large(), false};
            case BodyFault::unreadable:
                co_return Answer{api::body_unreadable(fault->description), false};
        }
    }
    auto info = api::read_code_info(parser.get().body());
    if (auto* error = std::get_if<std::string>(&info)) {
        co_return Answer{api::invalid_json(*error), true};
    }
    // What needs no container is answered here, without a place in the line.
    const auto begun = std::chrono::steady_clock::now();
    auto prepared = state.handler.prepare(std::move(std::get<api::CodeInfo>(info)));
    if (auto* answer = std::get_if<api::RunAnswer>(&prepared)) {
        metrics::run_answered(metrics::Api::v1, api::metrics_outcome(answer->end),
                              std::chrono::steady_clock::now() - begun);
        co_return Answer{res::into_response(std::move(answer->envelope)), true};
    }
    LineJob job = [execute = state.handler.execute,
                   run = std::make_shared<api::PreparedRun>(
                       std::move(std::get<api::PreparedRun>(prepared)))] {
        api::RunAnswer answer = execute(std::move(*run));
        return LineAnswer{res::into_response(std::move(answer.envelope)), answer.end};
    };
    co_return co_await answer_in_line(connection, state, std::move(job), metrics::Api::v1,
                                      line_full_response());
}

// The second API's answer to a body that was not taken.
Answer v2_body_refusal(const BodyFault& fault) {
    switch (fault.kind) {
        case BodyFault::media_type:
            return Answer{api::v2_error_response(api::unsupported_media_type(
                              "Expected a request with `Content-Type: application/json`")),
                          fault.keep_alive};
        case BodyFault::too_large:
            return Answer{api::v2_error_response(api::V2Refusal{api::RunEnd::body_too_large,
                                                                "The body is larger than 8 MiB"}),
                          false};
        case BodyFault::unreadable:
            break;
    }
    return Answer{api::v2_error_response(
                      api::malformed_json("The body could not be read: " + fault.description)),
                  false};
}

// POST /api/v2/run: the same intake and line, JSON refusals.
//
// g++ 12 at -O1 (the sanitizer builds) takes this coroutine frame's aligned allocation
// and the sized delete that Asio pairs with it for a mismatch: a false
// -Wmismatched-new-delete, silenced for this function alone.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
Task<Answer> handle_run_v2(Connection& connection, Parser& parser, const Server::State& state) {
    if (auto fault = co_await read_body(connection, parser)) co_return v2_body_refusal(*fault);
    const auto begun = std::chrono::steady_clock::now();
    // A refusal that needs no container, counted by its kind (a body that is no JSON at all
    // counts as no run, as in the first API).
    const auto answered = [&begun](const api::V2Refusal& refusal) {
        if (api::counts_as_run(refusal.end)) {
            metrics::run_answered(metrics::Api::v2, api::metrics_outcome(refusal.end),
                                  std::chrono::steady_clock::now() - begun);
        }
        return Answer{api::v2_error_response(refusal), true};
    };
    auto request = api::read_v2_request(parser.get().body());
    if (auto* refusal = std::get_if<api::V2Refusal>(&request)) co_return answered(*refusal);
    auto prepared = api::prepare_v2(std::move(std::get<api::V2Request>(request)));
    if (auto* refusal = std::get_if<api::V2Refusal>(&prepared)) co_return answered(*refusal);
    LineJob job = [run = std::make_shared<api::PreparedV2>(
                       std::move(std::get<api::PreparedV2>(prepared)))] {
        api::V2Answer answer = api::execute_v2(std::move(*run));
        return LineAnswer{std::move(answer.response), answer.end};
    };
    co_return co_await answer_in_line(
        connection, state, std::move(job), metrics::Api::v2,
        api::v2_error_response(
            api::line_full("Too many runs are waiting to start; try again in a few seconds")));
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// GET /api/v2/connect: a console. The connection's coroutine reads the client's messages;
// a writer of its own writes the service's, in order, then the close, so that at most one
// read and one write are ever under way; the run, on the line's pool, posts its messages to
// the connection's thread, where everything of the console lives.
namespace websocket = beast::websocket;
using WebSocket = websocket::stream<Socket>;

struct Console {
    explicit Console(Socket socket)
        : ws(std::move(socket)),
          wake(ws.get_executor()),
          writer_end(ws.get_executor()),
          first(ws.get_executor()) {}

    WebSocket ws;
    Timer wake;        // the writer waits on it; cancelled when there is more to write
    Timer writer_end;  // cancelled when the writer has ended
    Timer first;       // the run request's deadline
    std::deque<std::string> outbox;
    std::optional<api::ConsoleClose> closing;  // set: the writer closes once the outbox is out
    bool writer_done = false;
    bool requested = false;  // the run request came
    std::shared_ptr<zembo_compiler::BoxJobControl> control;
    std::shared_ptr<RunTicket> ticket;
    std::shared_ptr<void> answering;  // the line's, from the run request until the close is out
    std::size_t input_bytes = 0;
    Clock::time_point window_start{};
    std::size_t window_messages = 0;

    void send(std::string message) {
        if (closing || writer_done) return;
        outbox.push_back(std::move(message));
        wake.cancel();
    }
    void close_with(api::ConsoleClose close) {
        if (closing) return;
        closing = std::move(close);
        wake.cancel();
    }
    // The refusal's message, then the close that goes with its kind; a run still going ends.
    void refuse(const api::V2Refusal& refusal) {
        send(api::console_error_message(refusal));
        close_with(api::console_close_of(refusal));
        if (control) control->abort();
    }
};

Task<void> console_writer(std::shared_ptr<Console> console) {
    WebSocket& ws = console->ws;
    ws.text(true);
    while (true) {
        if (!console->outbox.empty()) {
            std::string message = std::move(console->outbox.front());
            console->outbox.pop_front();
            auto [ec, bytes] = co_await ws.async_write(asio::buffer(message), kTuple);
            (void)bytes;
            if (ec) break;
            continue;
        }
        if (console->closing) {
            const websocket::close_reason reason(
                static_cast<websocket::close_code>(console->closing->code),
                console->closing->reason);
            auto [ec] = co_await ws.async_close(reason, kTuple);
            (void)ec;
            break;
        }
        console->wake.expires_at(Clock::time_point::max());
        co_await console->wake.async_wait(kTuple);
    }
    console->writer_done = true;
    console->outbox.clear();
    console->answering.reset();
    console->writer_end.cancel();
}

// The run, in the same line as every other: its messages go out as they come, then the close
// its end calls for.
Task<void> console_run(std::shared_ptr<Console> console, RunLine& line,
                       std::shared_ptr<api::PreparedV2> run, std::shared_ptr<RunTicket> ticket) {
    const auto executor = console->ws.get_executor();
    auto outcome = std::make_shared<api::ConsoleOutcome>();
    std::function<void(std::string)> send = [console, executor](std::string message) {
        asio::post(executor, [console, message = std::move(message)]() mutable {
            console->send(std::move(message));
        });
    };
    LineJob job = [run, send, outcome, control = console->control] {
        *outcome = api::run_console(std::move(*run), send, control);
        return LineAnswer{Response{}, outcome->end};
    };
    LineEnd end = co_await run_in_line(line, std::move(job), metrics::Api::console, ticket);
    switch (end.start) {
        case RunTicket::Start::dropped:
            break;
        case RunTicket::Start::closed:
            console->refuse(
                api::line_full("Too many runs are waiting to start; try again in a few seconds"));
            break;
        case RunTicket::Start::run:
            console->close_with(outcome->close);
            break;
    }
}

// The run request: refused as /api/v2/run refuses it, or put in the line.
void start_console(const std::shared_ptr<Console>& console, std::string_view message,
                   const Server::State& state) {
    console->requested = true;
    console->first.cancel();
    const auto begun = Clock::now();
    auto prepared = api::prepare_console(message);
    if (auto* refusal = std::get_if<api::V2Refusal>(&prepared)) {
        if (api::counts_as_run(refusal->end)) {
            metrics::run_answered(metrics::Api::console, api::metrics_outcome(refusal->end),
                                  Clock::now() - begun);
        }
        console->refuse(*refusal);
        return;
    }
    auto run = std::make_shared<api::PreparedV2>(std::move(std::get<api::PreparedV2>(prepared)));
    for (const std::string& input : run->job.inputs) console->input_bytes += input.size();
    console->ticket = state.run_line.enter();
    if (!console->ticket) {
        metrics::run_refused(metrics::Api::console);
        console->refuse(
            api::line_full("Too many runs are waiting to start; try again in a few seconds"));
        return;
    }
    // Held until the writer has ended: the service's stop waits for the close to go out.
    if (!console->writer_done) console->answering = state.run_line.answering();
    metrics::run_queued();
    console->control = std::make_shared<zembo_compiler::BoxJobControl>();
    asio::co_spawn(console->ws.get_executor(),
                   console_run(console, state.run_line, std::move(run), console->ticket),
                   asio::detached);
}

// A message after the run request: input (within its total), its end, or a signal.
void take_console_message(Console& console, std::string_view text) {
    auto read = api::read_console_message(text);
    if (auto* refusal = std::get_if<api::V2Refusal>(&read)) {
        console.refuse(*refusal);
        return;
    }
    auto& message = std::get<api::ConsoleMessage>(read);
    if (auto* input = std::get_if<api::ConsoleInput>(&message)) {
        console.input_bytes += input->data.size();
        if (console.input_bytes > api::kConsoleInputLimit) {
            console.refuse(
                api::V2Refusal{api::RunEnd::input_too_long,
                               fmt::format("input over {} bytes", api::kConsoleInputLimit)});
            return;
        }
        console.control->send_input(std::move(input->data));
    } else if (std::holds_alternative<api::ConsoleInputEnd>(message)) {
        console.control->end_input();
    } else {
        console.control->send_signal(std::get<api::ConsoleSignal>(message).number);
    }
}

Task<void> serve_console(Socket socket, bhttp::request<bhttp::string_body> request,
                         const Server::State& state) {
    auto console = std::make_shared<Console>(std::move(socket));
    WebSocket& ws = console->ws;
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // The run request may be as large as /api/v2/run's body.
    ws.read_message_max(api::kBodyLimit);
    auto [accept_ec] = co_await ws.async_accept(request, kTuple);
    if (accept_ec) co_return;
    metrics::answer_sent(101);
    asio::co_spawn(ws.get_executor(), console_writer(console), asio::detached);

    // 1. The run request, within its time.
    const std::int32_t first_seconds = state.console.first_message_seconds;
    console->first.expires_after(std::chrono::seconds(first_seconds));
    console->first.async_wait(
        [weak = std::weak_ptr<Console>(console), first_seconds](boost::system::error_code ec) {
            auto waiting = weak.lock();
            if (ec || !waiting || waiting->requested) return;
            waiting->refuse(api::bad_member(
                fmt::format("no run request within {} seconds of the upgrade", first_seconds)));
        });

    // 2. The client's messages, until it closes, goes away, or answers the service's close.
    beast::flat_buffer buffer;
    boost::system::error_code read_ec;
    while (true) {
        buffer.clear();
        std::tie(read_ec, std::ignore) = co_await ws.async_read(buffer, kTuple);
        if (read_ec) break;
        if (console->closing) continue;
        const auto now = Clock::now();
        if (now - console->window_start >= std::chrono::seconds(1)) {
            console->window_start = now;
            console->window_messages = 0;
        }
        if (++console->window_messages > api::kConsoleMessagesPerSecond) {
            console->refuse(api::bad_member(
                fmt::format("more than {} messages in a second", api::kConsoleMessagesPerSecond)));
            continue;
        }
        if (!ws.got_text()) {
            console->refuse(api::bad_member("messages must be JSON text"));
            continue;
        }
        const std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
        if (!console->requested) {
            start_console(console, text, state);
        } else {
            take_console_message(*console, text);
        }
    }

    // 3. Nobody reads any more: a run that waits leaves the line, one that runs ends now.
    console->first.cancel();
    if (console->ticket && console->ticket->drop()) metrics::run_dropped(metrics::Api::console);
    if (console->control) console->control->abort();
    if (read_ec != websocket::error::closed) {
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws).close(ignored);
    }
    console->close_with(api::ConsoleClose{});
    while (!console->writer_done) {
        console->writer_end.expires_at(Clock::time_point::max());
        co_await console->writer_end.async_wait(kTuple);
    }
}

// Runs `work` on `pool` (blocking work: the store) and resumes on the coroutine's own
// I/O thread with its result.
template <class R>
Task<R> on_pool(asio::thread_pool& pool, std::function<R()> work) {
    auto initiate = [&pool](auto done, std::function<R()> job) {
        asio::post(pool, [done = std::move(done), job = std::move(job)]() mutable {
            R result = job();
            auto executor = asio::get_associated_executor(done);
            asio::post(executor, [done = std::move(done), result = std::move(result)]() mutable {
                std::move(done)(std::move(result));
            });
        });
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<Executor>&, void(R)>(
        initiate, asio::use_awaitable_t<Executor>{}, std::move(work));
}

// The store's answer, or why it had none.
template <class T>
struct Stored {
    T value{};
    std::optional<std::string> failure;
};

// What a client learns of an accepted submission.
boost::json::object accepted_object(const submissions::NewSubmission& submission) {
    boost::json::object object;
    object["token"] = submission.token;
    object["state"] = "queued";
    object["location"] = submissions::location_of(submission.token);
    return object;
}

Answer store_failed(const std::string& failure) {
    LOG_ERROR(kTarget, "the submissions' store failed: {}", failure);
    return Answer{api::v2_error_response(api::run_failed("The store of submissions failed")), true};
}

// POST /api/v2/submissions: /api/v2/run's intake; the accepted requests stored queued in
// one transaction, then answered 202 with their tokens.
Task<Answer> handle_submit(Connection& connection, Parser& parser, const Server::State& state) {
    if (auto fault = co_await read_body(connection, parser)) co_return v2_body_refusal(*fault);
    auto read = submissions::read_submissions(parser.get().body());
    if (auto* refusal = std::get_if<api::V2Refusal>(&read)) {
        co_return Answer{api::v2_error_response(*refusal), true};
    }
    auto& intake = std::get<submissions::Intake>(read);
    auto rows = std::make_shared<std::vector<submissions::NewSubmission>>();
    boost::json::array items;
    for (auto& item : intake.items) {
        if (auto* refusal = std::get_if<api::V2Refusal>(&item)) {
            boost::json::object object;
            object["status"] = api::v2_status(refusal->end);
            object["error"] = api::v2_error_object(*refusal);
            items.push_back(std::move(object));
            continue;
        }
        auto& row = std::get<submissions::NewSubmission>(item);
        items.push_back(accepted_object(row));
        rows->push_back(std::move(row));
    }
    if (!rows->empty()) {
        submissions::Store& store = state.submissions.store();
        // Named: as a temporary of the co_await, g++ 12 freed its captures early.
        std::function<std::optional<std::string>()> add = [&store, rows] {
            try {
                store.add(*rows, submissions::unix_now_ms());
                return std::optional<std::string>();
            } catch (const std::exception& e) {
                return std::optional<std::string>(e.what());
            }
        };
        auto stored = co_await on_pool(state.submissions.pool(), std::move(add));
        if (stored) co_return store_failed(*stored);
        state.submissions.added(rows->size());
    }
    if (intake.batch) {
        boost::json::object body;
        body["submissions"] = std::move(items);
        co_return Answer{api::json_response(boost::json::serialize(body), 202), true};
    }
    Response response = api::json_response(boost::json::serialize(items.front()), 202);
    response.insert(bhttp::field::location, "location",
                    submissions::location_of(rows->front().token));
    co_return Answer{std::move(response), true};
}

// The seconds of `wait=N` in a query: 0 when absent, nothing when it is not a whole
// number from 0 to kMostWait.
std::optional<int> wait_seconds(std::optional<std::string_view> query) {
    if (!query) return 0;
    std::string_view rest = *query;
    while (!rest.empty()) {
        const std::size_t amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        if (!pair.starts_with("wait=")) continue;
        std::string_view digits = pair.substr(5);
        if (digits.empty() || digits.size() > 2 ||
            digits.find_first_not_of("0123456789") != std::string_view::npos) {
            return std::nullopt;
        }
        const int seconds = std::stoi(std::string(digits));
        if (seconds > submissions::kMostWait) return std::nullopt;
        return seconds;
    }
    return 0;
}

// Whether `token` can be one the service made (a UUID's 36 characters): any other is
// answered unknown without a look at the store.
bool could_be_token(std::string_view token) {
    return token.size() == 36 &&
           token.find_first_not_of("0123456789abcdef-") == std::string_view::npos;
}

// A long-poll's wake-up: set and cancelled on its connection's thread only.
struct Wake {
    explicit Wake(const Executor& executor) : timer(executor) {}
    Timer timer;
    bool fired = false;
};

// GET /api/v2/submissions/{token}[?wait=N]: the state, and once done the answer
// /api/v2/run gave, byte for byte. With wait, a submission not yet done is answered when
// it is, or after N seconds; the coroutine waits on a timer, never on its thread.
Task<Answer> handle_submission(Connection& connection, const RequestHeader& header,
                               const Server::State& state) {
    const std::string token(submission_token(header.target()));
    const auto wait = wait_seconds(target_query(header.target()));
    if (!wait) {
        co_return Answer{
            api::v2_error_response(api::bad_member(fmt::format(
                "`wait` must be a whole number of seconds from 0 to {}", submissions::kMostWait))),
            true};
    }
    const Answer unknown{api::v2_error_response(api::unknown_submission(
                             "No submission has this token, or its result has expired")),
                         true};
    if (!could_be_token(token)) co_return unknown;

    const auto deadline = Clock::now() + std::chrono::seconds(*wait);
    const auto executor = connection.socket.get_executor();
    auto wake = std::make_shared<Wake>(executor);
    std::uint64_t watch = 0;
    // Watched before the first look: a run that ends between the look and the wait wakes it.
    if (*wait > 0) {
        watch = state.submissions.watch(token, [wake, executor] {
            asio::post(executor, [wake] {
                wake->fired = true;
                wake->timer.cancel();
            });
        });
        connection.expires_never();
    }
    submissions::Store& store = state.submissions.store();
    using Found = Stored<std::optional<submissions::Entry>>;
    const std::function<Found()> look = [&store, token] {
        Found result;
        try {
            result.value = store.find(token, submissions::unix_now_ms());
        } catch (const std::exception& e) {
            result.failure = e.what();
        }
        return result;
    };
    Found found;
    while (true) {
        std::function<Found()> work = look;
        found = co_await on_pool(state.submissions.pool(), std::move(work));
        if (found.failure || !found.value || found.value->state == submissions::State::done ||
            Clock::now() >= deadline) {
            break;
        }
        if (!wake->fired) {
            wake->timer.expires_at(deadline);
            co_await wake->timer.async_wait(kTuple);
        }
    }
    if (watch != 0) state.submissions.forget(token, watch);
    if (found.failure) co_return store_failed(*found.failure);
    if (!found.value) co_return unknown;
    std::string body = submissions::state_body(token, *found.value);
    co_return Answer{api::json_response(std::move(body)), true};
}

// GET /api/v2/languages: the list read last, when no change to lang/ came since; else the
// one read after the change, on the list's thread, while this coroutine waits.
Task<Response> languages_answer(api::LanguageList& list) {
    using Listing = std::shared_ptr<const api::LanguageList::Listing>;
    if (Listing listing = list.current()) co_return listing->response;
    auto initiate = [&list](auto done) {
        // The list keeps a copyable callback; the coroutine's handler moves only.
        auto handler = std::make_shared<decltype(done)>(std::move(done));
        list.when_current([handler](Listing listing) {
            auto executor = asio::get_associated_executor(*handler);
            asio::post(executor, [handler, listing = std::move(listing)]() mutable {
                std::move (*handler)(std::move(listing));
            });
        });
    };
    Listing listing =
        co_await asio::async_initiate<const asio::use_awaitable_t<Executor>&, void(Listing)>(
            initiate, asio::use_awaitable_t<Executor>{});
    co_return listing->response;
}

// The same false -Wmismatched-new-delete of g++ 12 at -O1 as for handle_run_v2, once the
// submissions' coroutines are inlined here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
Task<Answer> dispatch(Connection& connection, Parser& parser, const Server::State& state) {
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
            case Route::run: answer = co_await handle_run(connection, parser, state); break;
            case Route::run_v2: answer = co_await handle_run_v2(connection, parser, state); break;
            case Route::submit:
                answer = co_await handle_submit(connection, parser, state);
                break;
            case Route::submission:
                answer = co_await handle_submission(connection, header, state);
                if (body_pending) answer.keep_alive = false;
                break;
            case Route::languages: {
                // Named: g++ 12 destroys a co_await's result twice inside a braced initializer.
                Response list = co_await languages_answer(state.languages);
                answer = Answer{std::move(list), !body_pending};
                break;
            }
            case Route::openapi: answer = Answer{api::openapi_response(), !body_pending}; break;
            case Route::connect: {
                // Without an upgrade there is nothing to connect.
                Response upgrade = make_response(426, "GET /api/v2/connect takes a WebSocket\n");
                upgrade.insert(bhttp::field::upgrade, "upgrade", "websocket");
                answer = Answer{std::move(upgrade), !body_pending};
                break;
            }
            case Route::method_not_allowed:
                answer = Answer{method_not_allowed_response(), !body_pending};
                break;
            default: answer = Answer{not_found_response(), !body_pending}; break;
        }
        cors_decorate(header, answer.response);
    }
    if (route == Route::method_not_allowed) {
        add_allow(answer.response, allowed_method(header.target()));
    }
    co_return answer;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Writes the answer in the request's version, with the framing headers.
Task<boost::system::error_code> write_answer(Connection& connection, const RequestHeader& request,
                                             const Response& response, bool keep_alive) {
    unsigned version = request.version() == 10 ? 10 : 11;
    std::string_view connection_header;
    if (version == 10 && keep_alive) {
        connection_header = "keep-alive";
    } else if (version == 11 && !keep_alive) {
        connection_header = "close";
    }
    // A HEAD answer announces the length of the body it leaves out.
    std::string_view body = request.method() == bhttp::verb::head ? std::string_view{}
                                                                   : std::string_view{response.body()};
    metrics::answer_sent(response.result_int());
    connection.out.clear();
    append_response_head(connection.out, response, version, response.body().size(),
                         connection_header, http_date());
    if (body.size() <= kInlineBody) {
        connection.out += body;
        body = {};
    }
    co_return co_await write_out(connection, body);
}

// An answer to a request that can't be read: no body, and the connection ends.
Task<void> write_bare(Connection& connection, unsigned status) {
    metrics::answer_sent(status);
    connection.out.clear();
    append_response_head(connection.out, make_response(status), 11, 0, "close", http_date());
    co_await write_out(connection, {});
}

Task<void> serve_connection(Socket socket, Server::Worker& worker,
                            std::shared_ptr<Server::State> state) {
    Connection connection(std::move(socket), worker);
    while (true) {
        Parser parser;
        parser.header_limit(kHeaderLimit);
        // The body's cap is applied by the intake, after the media-type test.
        parser.body_limit(boost::none);

        // 1. The request line and headers, within the idle time-out.
        connection.expires_after(kIdleTimeout);
        auto [read_ec, bytes] =
            co_await bhttp::async_read_header(connection.socket, connection.buffer, parser, kTuple);
        (void)bytes;
        if (read_ec) {
            if (read_ec == bhttp::error::header_limit) {
                co_await write_bare(connection, 431);
            } else if (read_ec.category() == bhttp::make_error_code(bhttp::error::bad_target)
                                                 .category() &&
                       read_ec != bhttp::error::end_of_stream &&
                       read_ec != bhttp::error::partial_message) {
                co_await write_bare(connection, 400);
            }
            break;
        }
        // A transfer coding that doesn't end in chunked leaves the body's end
        // unknown. Taken as bodyless, its bytes would be read as the next
        // request; the request can't be framed, so refuse it and close.
        if (parser.get().base().count(bhttp::field::transfer_encoding) != 0 && !parser.chunked()) {
            co_await write_bare(connection, 400);
            break;
        }
        // A fragment is the client's own business and never part of a target.
        if (target_has_fragment(parser.get().base().target())) {
            co_await write_bare(connection, 400);
            break;
        }

        // A console takes the connection over for good.
        if (websocket::is_upgrade(parser.get()) &&
            match_route(parser.get().method(), parser.get().target()) == Route::connect) {
            connection.expires_never();
            co_await serve_console(std::move(connection.socket), parser.release(), *state);
            co_return;
        }

        // 2. The answer: router, cross-origin layer, intake, run handler.
        Answer answer = co_await dispatch(connection, parser, *state);
        if (answer.client_gone) break;
        bool keep_alive = answer.keep_alive && parser.get().keep_alive();

        // 3. Write it.
        auto write_ec = co_await write_answer(connection, parser.get().base(), answer.response,
                                              keep_alive);
        if (write_ec || !keep_alive) break;
    }
    boost::system::error_code ignored;
    connection.socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// Closes, once a second, the connections of `worker` whose deadline passed;
// whatever waits on them ends with an error.
Task<void> watch_deadlines(Server::Worker& worker) {
    Timer tick(worker.io.get_executor());
    while (true) {
        tick.expires_after(kWatchPeriod);
        co_await tick.async_wait(kTuple);
        auto now = Clock::now();
        for (Connection* connection : worker.connections) {
            if (connection->deadline <= now) {
                boost::system::error_code ignored;
                connection->socket.close(ignored);
                connection->expires_never();
            }
        }
    }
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

template <class Acceptor>
Task<void> accept_loop(Acceptor& acceptor, std::vector<Server::Worker*> workers,
                       std::shared_ptr<Server::State> state) {
    std::size_t next = 0;
    while (true) {
        // The connections go to the I/O threads in turn.
        Server::Worker& worker = *workers[next];
        auto [ec, socket] = co_await acceptor.async_accept(worker.io.get_executor(), kTuple);
        if (ec) {
            if (concerns_one_connection(ec)) {
                LOG_DEBUG(kTarget, "accept failed for one connection: {}", ec.message());
                continue;
            }
            LOG_ERROR(kTarget, "accept failed: {}; pausing for one second", ec.message());
            Timer pause(acceptor.get_executor(), std::chrono::seconds(1));
            co_await pause.async_wait(kTuple);
            continue;
        }
        next = (next + 1) % workers.size();
        socket.set_option(tcp::no_delay(true), ec);
        asio::co_spawn(worker.io, serve_connection(std::move(socket), worker, state),
                       asio::detached);
    }
}

}  // namespace

Server::Server(asio::io_context& accept_io, std::vector<asio::io_context*> io_threads,
               RunLine& run_line, RunHandler handler, submissions::Submissions& submissions,
               api::LanguageList& languages, api::ConsoleSettings console)
    : accept_io_(accept_io),
      acceptor_(accept_io),
      state_(std::make_shared<State>(
          State{run_line, std::move(handler), submissions, languages, console})) {
    for (asio::io_context* io : io_threads) workers_.push_back(std::make_unique<Worker>(*io));
}

Server::~Server() = default;

std::optional<std::string> Server::bind(const tcp::endpoint& endpoint) {
    return open_listener(acceptor_, endpoint, false);
}

std::optional<std::string> Server::listen() { return start_listening(acceptor_); }

tcp::endpoint Server::local_endpoint() const { return acceptor_.local_endpoint(); }

void Server::start() {
    std::vector<Worker*> workers;
    for (auto& worker : workers_) {
        workers.push_back(worker.get());
        asio::co_spawn(worker->io, watch_deadlines(*worker), asio::detached);
    }
    asio::co_spawn(accept_io_, accept_loop(acceptor_, std::move(workers), state_), asio::detached);
}

}  // namespace zembo_code::http
