/*
 * Sends a callback as a signed JSON POST and reports through `ended` how it went. `send` spawns
 * `deliver` on the io_context; that parses the URL, gets the host's addresses once, has them
 * judged, and only then loops over `attempt`, which opens a fresh connection and hands the request
 * to `exchange`. Each try comes back as an AttemptEnd, whose `result` decides between stopping and
 * another round, and the last one becomes the CallbackEnd. Callbacks share one TLS context and one
 * CallbackSettings, both set up before the first `send`.
 */
#include "submissions/callback.hpp"

#include <fmt/format.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <stdexcept>
#include <variant>

#include "exec/env_number.hpp"
#include "http/listen_address.hpp"
#include "submissions/intake.hpp"

namespace zembo_code::submissions {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// Operations given this token return their error code as the first value instead of throwing, so
// an ordinary network failure becomes an AttemptEnd and can be retried rather than unwinding
// `deliver`.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One attempt's end: sent (a 2xx), worth another attempt, or not.
enum class Try { sent, again, final };
// `reason` is filled on success too ("answered 200"), and `deliver` copies it into the CallbackEnd
// either way.
struct AttemptEnd {
    Try result = Try::again;
    std::string reason;
};

// What a receiver's status means for the callback.
Try try_of(unsigned status) {
    // For example 204 is sent, 503 and 429 are tried again, and 302 or 404 ends the callback.
    if (status >= 200 && status < 300) return Try::sent;
    // The receiver is failing or busy for now; any other answer (a redirect, a refusal)
    // would be answered the same way again.
    if (status >= 500 || status == 408 || status == 429) return Try::again;
    return Try::final;
}

// `callback_target` strips the brackets from an IPv6 host, so they are put back here; a colon can
// only come from such a host. The port is left out when it is the scheme's default: host `::1`
// with port 8443 over TLS gives `[::1]:8443`, with port 443 just `[::1]`.
std::string host_header(const CallbackTarget& target) {
    const bool v6 = target.host.find(':') != std::string::npos;
    std::string host = v6 ? "[" + target.host + "]" : target.host;
    if (target.port != (target.tls ? 443 : 80)) host += ":" + std::to_string(target.port);
    return host;
}

std::string unix_seconds() {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count());
}

// Writes the request and reads the answer's head on a connected (and shaken) stream.
template <class Stream>
asio::awaitable<AttemptEnd> exchange(Stream& stream, bhttp::request<bhttp::string_body>& request) {
    auto [write_ec, written] = co_await bhttp::async_write(stream, request, kTuple);
    // The receiver may already have acted on a request whose write or answer failed, so a retry
    // can deliver the same body twice.
    if (write_ec) co_return AttemptEnd{Try::again, "sending: " + write_ec.message()};
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::empty_body> parser;
    // Only the head is read, since the status alone decides; the answer's body is left unread and
    // the connection is dropped with the stream.
    auto [read_ec, read] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
    if (read_ec) co_return AttemptEnd{Try::again, "reading the answer: " + read_ec.message()};
    const unsigned status = parser.get().result_int();
    co_return AttemptEnd{try_of(status), fmt::format("answered {}", status)};
}

// One attempt: a new connection to the first of `endpoints` that takes it.
asio::awaitable<AttemptEnd> attempt(const CallbackSettings& settings, asio::ssl::context& tls,
                                    const CallbackTarget& target,
                                    const std::vector<tcp::endpoint>& endpoints,
                                    const std::string& body) {
    auto executor = co_await asio::this_coro::executor;
    beast::tcp_stream tcp_stream(executor);
    // One deadline for the whole attempt: connecting, TLS, the request and the head.
    tcp_stream.expires_after(settings.timeout);
    // Tries the endpoints in order until one accepts, all within the deadline set above, so a slow
    // first address leaves less time for the next.
    auto [connect_ec, endpoint] = co_await tcp_stream.async_connect(endpoints, kTuple);
    if (connect_ec) co_return AttemptEnd{Try::again, "connecting: " + connect_ec.message()};

    bhttp::request<bhttp::string_body> request{bhttp::verb::post, target.target, 11};
    request.set(bhttp::field::host, host_header(target));
    request.set(bhttp::field::user_agent, "zembo_code");
    request.set(bhttp::field::content_type, "application/json");
    // Signed at each attempt: a receiver that refuses old timestamps takes a late retry.
    const std::string timestamp = unix_seconds();
    // Sent even without a secret; with one, it must be the same text that goes into the signature,
    // or the receiver cannot recompute it.
    request.set("x-zembo-timestamp", timestamp);
    if (!settings.secret.empty()) {
        request.set("x-zembo-signature", callback_signature(settings.secret, timestamp, body));
    }
    // The stream serves one request and is then destroyed, so the receiver is told not to hold the
    // connection open.
    request.keep_alive(false);
    request.body() = body;
    // Derives Content-Length from the body, so it has to come after the body is set.
    request.prepare_payload();

    if (!target.tls) co_return co_await exchange(tcp_stream, request);

    // The TCP stream's deadline moves along with it, so the handshake and the exchange below still
    // count against the same time-out.
    beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp_stream), tls);
    SSL* ssl = stream.native_handle();
    boost::system::error_code ec;
    // Parsed only to learn which kind of host this is: no error means an address, which is matched
    // against the certificate's IP entries and gets no SNI, as SNI carries names only. Both checks
    // must be set before the handshake, which is where OpenSSL applies them.
    const auto literal = asio::ip::make_address(target.host, ec);
    // The certificate must be for the host the URL names: a name (sent as SNI too) or an
    // address.
    const bool checked =
        !ec ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), literal.to_string().c_str()) == 1
            : SSL_set_tlsext_host_name(ssl, target.host.c_str()) == 1 &&
                  SSL_set1_host(ssl, target.host.c_str()) == 1;
    // Final, because another attempt would set the same host on a new stream.
    if (!checked) co_return AttemptEnd{Try::final, "cannot check the certificate's host"};
    auto [handshake_ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kTuple);
    if (handshake_ec) co_return AttemptEnd{Try::again, "TLS: " + handshake_ec.message()};
    co_return co_await exchange(stream, request);
}

// The addresses of `target`'s host, resolved once (with the attempt's time-out), or why
// there are none.
asio::awaitable<std::variant<std::vector<asio::ip::address>, std::string>> addresses_of(
    const CallbackTarget& target, std::chrono::milliseconds timeout) {
    // Address literals and localhost names skip the resolver, but `deliver` still has them judged
    // like the others.
    if (auto known = known_addresses(target.host)) co_return *known;
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    asio::steady_timer timer(executor, timeout);
    try {
        // Index 0 of the result holds the resolver's entries and index 1 stands for the timer; the
        // first to succeed asks the other to stop.
        auto found = co_await (
            resolver.async_resolve(target.host, std::to_string(target.port), asio::use_awaitable) ||
            timer.async_wait(asio::use_awaitable));
        if (found.index() == 1) co_return std::string("resolving timed out");
        std::vector<asio::ip::address> addresses;
        for (const auto& entry : std::get<0>(found)) {
            addresses.push_back(entry.endpoint().address());
        }
        co_return addresses;
    } catch (const boost::system::system_error& e) {
        co_return "resolving: " + e.code().message();
    }
}

// Takes `url`, `body` and the TLS context by value because the coroutine runs on after `send` has
// returned; `settings` is a reference and must stay valid until the end. An end before the first
// connection reports 0 attempts.
asio::awaitable<CallbackEnd> deliver(const CallbackSettings& settings,
                                     std::shared_ptr<asio::ssl::context> tls, std::string url,
                                     std::string body) {
    const auto target = callback_target(url);
    if (!target) co_return CallbackEnd{CallbackState::refused, 0, "not a callback URL"};
    // 1. Resolved once: every attempt goes to these addresses, never to a later answer.
    auto resolved = co_await addresses_of(*target, settings.timeout);
    if (auto* reason = std::get_if<std::string>(&resolved)) {
        co_return CallbackEnd{CallbackState::failed, 0, *reason};
    }
    // 2. Judged before any connection.
    auto judged = judge_addresses(target->host, std::get<0>(resolved), settings.allow);
    if (auto* refusal = std::get_if<AddressRefusal>(&judged)) {
        co_return CallbackEnd{CallbackState::refused, 0, refusal->reason};
    }
    // The judged addresses are paired with the URL's port here, so the attempts never look at the
    // host name to find where to connect.
    std::vector<tcp::endpoint> endpoints;
    for (const auto& address : std::get<0>(judged)) endpoints.emplace_back(address, target->port);

    // 3. The attempts, with a growing wait between them.
    auto executor = co_await asio::this_coro::executor;
    auto wait = settings.backoff;
    AttemptEnd last;
    // With the defaults (3 attempts, 1000 ms backoff, 10 s each) the waits are 1 s before the
    // second and 4 s before the third, so this loop takes at most about 35 s. A backoff of 0 stays
    // 0 when multiplied.
    for (int n = 1; n <= settings.attempts; ++n) {
        if (n > 1) {
            asio::steady_timer timer(executor, wait);
            co_await timer.async_wait(kTuple);
            wait *= 4;
        }
        last = co_await attempt(settings, *tls, *target, endpoints, body);
        if (last.result == Try::sent) co_return CallbackEnd{CallbackState::sent, n, last.reason};
        if (last.result == Try::final) co_return CallbackEnd{CallbackState::failed, n, last.reason};
    }
    // Reached when the last attempt allowed also ended in `again`; its reason is the one reported.
    co_return CallbackEnd{CallbackState::failed, settings.attempts, last.reason};
}

// An unset variable gives `otherwise`, which callers pass as the default already in the settings.
// `least` differs by use: a time-out needs at least 1 ms, while a backoff may be 0.
std::chrono::milliseconds milliseconds_from_env(const char* name, std::int64_t least,
                                                std::chrono::milliseconds otherwise) {
    auto value =
        zembo_compiler::whole_number_from_env<std::int64_t>(name, "milliseconds", least, 600000);
    return value ? std::chrono::milliseconds(*value) : otherwise;
}

}  // namespace

// Starts from the defaults in CallbackSettings and replaces only what the environment sets.
CallbackSettings callback_settings_from_env() {
    CallbackSettings settings;
    settings.secret = http::env_text("CALLBACK_SECRET").value_or("");
    if (auto allow = http::env_text("CALLBACK_ALLOW")) {
        auto parsed = parse_callback_allow(*allow);
        if (auto* reason = std::get_if<std::string>(&parsed)) {
            throw std::runtime_error(
                fmt::format("CALLBACK_ALLOW: expected address blocks and host names separated "
                            "by commas, got `{}`: {}",
                            *allow, *reason));
        }
        settings.allow = std::get<CallbackAllow>(std::move(parsed));
    }
    // An empty value counts as unset, so the Callbacks constructor does not try to load a file
    // with no name.
    if (auto file = http::env_text("CALLBACK_CA_FILE"); file && !file->empty()) {
        settings.ca_file = *file;
    }
    settings.timeout = milliseconds_from_env("CALLBACK_TIMEOUT_MS", 1, settings.timeout);
    settings.backoff = milliseconds_from_env("CALLBACK_BACKOFF_MS", 0, settings.backoff);
    if (auto attempts =
            zembo_compiler::whole_number_from_env<int>("CALLBACK_ATTEMPTS", "attempts", 1, 10)) {
        settings.attempts = *attempts;
    }
    return settings;
}

std::string callback_signature(std::string_view secret, std::string_view timestamp,
                               std::string_view body) {
    std::string message;
    message.reserve(timestamp.size() + 1 + body.size());
    // For timestamp `1700000000` and body `{}` the signed text is `1700000000.{}`. Covering the
    // timestamp means that a changed one no longer matches the signature.
    message.append(timestamp).append(".").append(body);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &size);
    std::string text = "sha256=";
    // Two digits per byte, zero-padded: 32 bytes of SHA-256 make 64 characters after `sha256=`.
    for (unsigned int i = 0; i < size; ++i) text += fmt::format("{:02x}", digest[i]);
    return text;
}

Callbacks::Callbacks(boost::asio::io_context& io, CallbackSettings settings)
    : io_(io),
      settings_(std::move(settings)),
      tls_(std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client)) {
    tls_->set_options(asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    // Needed for the host checks in `attempt` to count: without peer verification a client
    // handshake goes on despite a bad certificate.
    tls_->set_verify_mode(asio::ssl::verify_peer);
    tls_->set_default_verify_paths();
    if (settings_.ca_file) {
        boost::system::error_code ec;
        // Adds to the store that already holds the system's default certificates; it does not
        // replace them.
        tls_->load_verify_file(settings_.ca_file->string(), ec);
        if (ec) {
            throw std::runtime_error(fmt::format("CALLBACK_CA_FILE: cannot use `{}`: {}",
                                                 settings_.ca_file->string(), ec.message()));
        }
    }
}

// The coroutine refers to `settings_`, so this object must outlive each callback it has started.
void Callbacks::send(std::string url, std::string body, Ended ended) {
    asio::co_spawn(io_, deliver(settings_, tls_, std::move(url), std::move(body)),
                   [ended = std::move(ended)](std::exception_ptr failure, CallbackEnd end) {
                       // An exception that escaped `deliver` is turned into a plain failure, so
                       // `ended` is still called; `end` holds no result in that case.
                       if (failure) {
                           end = CallbackEnd{CallbackState::failed, 0, "the sender failed"};
                       }
                       ended(end);
                   });
}

}  // namespace zembo_code::submissions
