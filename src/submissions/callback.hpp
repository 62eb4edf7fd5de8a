// Submissions' callbacks: when a submission with a `callback_url` is done, its state (the
// body GET /api/v2/submissions/{token} answers) is POSTed to that URL. The host is
// resolved once; every address it resolves to is judged (callback_address.hpp) before any
// connection, and only those addresses are connected to. One attempt has one deadline
// (connect, TLS, request and the answer's head); redirects are never followed. A 2xx
// answer ends it sent; a time-out, a broken connection, a 5xx, 408 or 429 is tried again
// after a backoff, up to the attempts allowed; any other answer (a 3xx among them) ends it
// failed at once. Each callback is one coroutine on the io_context given: no thread of its
// own, and no blocking call but the resolver's, which Asio runs on a thread of its own.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "submissions/callback_address.hpp"
#include "submissions/store.hpp"

namespace zembo_code::submissions {

struct CallbackSettings {
    std::string secret;   // "": sent unsigned (warned at the first callback)
    CallbackAllow allow;  // beside the public addresses
    std::optional<std::filesystem::path> ca_file;  // trusted beside the system's store
    std::chrono::milliseconds timeout{10000};      // per attempt
    int attempts = 3;
    std::chrono::milliseconds backoff{1000};  // before the second attempt; ×4 before each next
};

// CALLBACK_SECRET, CALLBACK_ALLOW, CALLBACK_CA_FILE, CALLBACK_TIMEOUT_MS (1 to 600000),
// CALLBACK_ATTEMPTS (1 to 10) and CALLBACK_BACKOFF_MS (0 to 600000). Throws
// std::runtime_error naming the variable and the bad value.
CallbackSettings callback_settings_from_env();

// The signature header's value for a body sent at `timestamp` (unix seconds, as the
// timestamp header holds it): "sha256=" and the lowercase hex HMAC-SHA256, keyed with
// `secret`, of "<timestamp>.<body>".
std::string callback_signature(std::string_view secret, std::string_view timestamp,
                               std::string_view body);

// How a callback ended.
struct CallbackEnd {
    CallbackState state = CallbackState::failed;  // sent, failed or refused
    int attempts = 0;                             // attempts that connected or tried to
    std::string reason;                           // why not sent, for the log
};

class Callbacks {
public:
    // Throws std::runtime_error when CALLBACK_CA_FILE cannot be read.
    Callbacks(boost::asio::io_context& io, CallbackSettings settings);

    using Ended = std::function<void(const CallbackEnd&)>;
    // Sends `body` to `url`; `ended` is called once, on the io_context's thread, when the
    // callback has ended. From any thread.
    void send(std::string url, std::string body, Ended ended);

    const CallbackSettings& settings() const { return settings_; }

private:
    boost::asio::io_context& io_;
    CallbackSettings settings_;
    std::shared_ptr<boost::asio::ssl::context> tls_;
};

}  // namespace zembo_code::submissions
