// Submissions' callbacks against receivers in this test, on loopback only: the signature
// a receiver checks, retries after a 500, a receiver that never answers, a redirect not
// followed, https with the operator's own CA, a callback kept across a restart, and the
// targets refused before any connection unless CALLBACK_ALLOW lets them through. No test
// here sends a packet anywhere but to the loopback range: refused targets are refused
// before a connection is tried, which the receivers' connection counts show.
#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <signal.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service_process.hpp"
#include "support/shell.hpp"
#include "support/temp_dir.hpp"

namespace zembo_test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace json = boost::json;
using asio::ip::tcp;

// The upper bound of the polling waits below. They return as soon as their condition holds, so
// just a failing test waits this long.
constexpr auto kPatience = std::chrono::seconds(120);

// How a receiver answers a request.
enum class Reply { ok, error, redirect, not_found, never };

// One request as the receiver read it. A header that comes twice keeps its last value, since the
// map is written by name.
struct Received {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lowercase
    std::string body;
};

// An HTTP (or, with `tls`, HTTPS) receiver on 127.0.0.1, and on [::1] at the same port
// when the machine has it: request n is answered by replies[n] (the last one again
// after the list). It records every connection and every request; a `never` request's
// connection is held open, unanswered, until the receiver goes.
class Receiver {
public:
    // `replies` must hold at least one entry, because the index of the last one is size() - 1.
    // `tls` is borrowed, not owned, so its context has to outlive the receiver.
    explicit Receiver(std::vector<Reply> replies, asio::ssl::context* tls = nullptr)
        : replies_(std::move(replies)), tls_(tls), v4_(io_), v6_(io_) {
        v4_.open(tcp::v4());
        // Port 0 lets the system choose a free port, which is read back below so that the IPv6
        // listener and the URLs can use the same one.
        v4_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        v4_.listen();
        port_ = v4_.local_endpoint().port();
        // The accept loop is queued before the thread starts: io_.run() returns at once when it
        // has no work, and the receiver would then answer nothing.
        asio::co_spawn(io_, accept(v4_), asio::detached);
        boost::system::error_code ec;
        // These calls report through `ec` rather than throw, and each goes ahead only if the one
        // before it succeeded. A machine without IPv6, or with this port taken there, still gets
        // the IPv4 receiver.
        v6_.open(tcp::v6(), ec);
        if (!ec) v6_.set_option(asio::ip::v6_only(true), ec);
        if (!ec) v6_.bind(tcp::endpoint(asio::ip::make_address("::1"), port_), ec);
        if (!ec) v6_.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) asio::co_spawn(io_, accept(v6_), asio::detached);
        // The thread starts in the constructor's body, after all members are initialised, so the
        // coroutines find the mutex, the counter and the lists ready.
        thread_ = std::thread([this] { io_.run(); });
    }
    ~Receiver() {
        // Stopping makes run() return even with an accept pending or connections held. The join
        // must come before the members are destroyed, as the thread uses them.
        io_.stop();
        thread_.join();
    }

    int port() const { return port_; }
    std::string url(const std::string& path = "/") const {
        return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
               path;
    }
    int connections() const {
        std::lock_guard lock(mutex_);
        return connections_;
    }
    // Returns a copy made under the lock, so a test can read it while the receiver's thread
    // appends to the list.
    std::vector<Received> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Waits until `count` connections have come (and fails when they never do).
    void until_connections(int count) const {
        const auto give_up = std::chrono::steady_clock::now() + kPatience;
        while (connections() < count && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The loop ends on success or on the deadline alike; this check tells the two apart.
        EXPECT_GE(connections(), count);
    }

private:
    // One loop per listener. Each connection gets a coroutine of its own, so a slow handshake or a
    // silent client does not hold up the next accept.
    asio::awaitable<void> accept(tcp::acceptor& acceptor) {
        while (true) {
            // as_tuple hands the error back as a value instead of throwing, so a closed or failing
            // acceptor simply ends the loop.
            auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            {
                // Counted before the TLS handshake and before anything is read. A count of zero
                // therefore means that not even a bare TCP connection came, and a client that
                // rejects the certificate still counts as one connection with no request.
                std::lock_guard lock(mutex_);
                ++connections_;
            }
            if (tls_) {
                // The stream is shared because its coroutine is detached and because held_ may
                // have to keep it after that coroutine ends.
                auto stream =
                    std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(socket), *tls_);
                asio::co_spawn(io_, serve_tls(stream), asio::detached);
            } else {
                auto stream = std::make_shared<tcp::socket>(std::move(socket));
                asio::co_spawn(io_, serve(stream), asio::detached);
            }
        }
    }

    asio::awaitable<void> serve_tls(std::shared_ptr<asio::ssl::stream<tcp::socket>> stream) {
        auto [ec] = co_await stream->async_handshake(asio::ssl::stream_base::server,
                                                     asio::as_tuple(asio::use_awaitable));
        // After a failed handshake nothing is recorded as a request, and the connection closes
        // when the last pointer to the stream goes.
        if (!ec) co_await serve(stream);
    }

    // Serves one request on a plain or a TLS stream, then lets the stream go, which closes the
    // connection unless it was put in held_.
    template <class Stream>
    asio::awaitable<void> serve(std::shared_ptr<Stream> stream) {
        beast::flat_buffer buffer;
        bhttp::request<bhttp::string_body> request;
        auto [ec, n] = co_await bhttp::async_read(*stream, buffer, request,
                                                  asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        Received received{std::string(request.method_string()),
                          std::string(request.target()),
                          {},
                          request.body()};
        for (const auto& field : request) {
            std::string name(field.name_string());
            // Header names have no fixed case in HTTP, so lowercase makes lookups such as
            // at("content-type") work however the sender writes them. The cast to unsigned char is
            // needed because tolower is undefined for negative values.
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            received.headers[name] = std::string(field.value());
        }
        Reply reply;
        {
            std::lock_guard lock(mutex_);
            // The size before the push is this request's index. With {error, ok} the first request
            // takes entry 0 and the second entry 1; with {error} alone, min(2, 0) gives the third
            // request entry 0 again. Choosing and recording share one lock, so two connections
            // cannot take the same index.
            reply = replies_[std::min(requests_.size(), replies_.size() - 1)];
            // Recorded before the answer is written, so once the service has counted a callback as
            // sent, its request is already in the list.
            requests_.push_back(std::move(received));
            if (reply == Reply::never) {
                // Without this pointer the socket would close when the coroutine returns, and the
                // client would see a closed connection instead of silence.
                held_.push_back(stream);
                co_return;
            }
        }
        bhttp::response<bhttp::string_body> response;
        response.version(11);
        // One request per connection, so a retry has to connect again and the tests can compare
        // the connection count with the number of attempts.
        response.keep_alive(false);
        switch (reply) {
            case Reply::ok:
                response.result(bhttp::status::ok);
                break;
            case Reply::error:
                response.result(bhttp::status::internal_server_error);
                break;
            case Reply::not_found:
                response.result(bhttp::status::not_found);
                break;
            case Reply::redirect:
                response.result(bhttp::status::found);
                response.set(bhttp::field::location, redirect_to_);
                break;
            // Such a request has returned above; the case keeps the switch complete.
            case Reply::never:
                break;
        }
        response.body() = "{}";
        // Sets Content-Length from the body, so it has to follow the body's assignment.
        response.prepare_payload();
        // The result is dropped on purpose: a client that has gone away is no failure of the
        // receiver, and what the tests check is already recorded.
        co_await bhttp::async_write(*stream, response, asio::as_tuple(asio::use_awaitable));
    }

public:
    // Where a `redirect` reply points. The receiver's thread reads it without the lock, so set it
    // before submitting anything that calls this receiver.
    std::string redirect_to_;

private:
    std::vector<Reply> replies_;
    asio::ssl::context* tls_;
    // Declared before the acceptors and held_, and so destroyed after them: their sockets need a
    // living io_context when they close.
    asio::io_context io_;
    tcp::acceptor v4_;
    tcp::acceptor v6_;
    int port_ = 0;
    std::thread thread_;
    // Guards connections_, requests_ and held_, which the receiver's thread writes while the
    // test's thread reads the first two. Mutable so that the const getters can lock it.
    mutable std::mutex mutex_;
    int connections_ = 0;
    std::vector<Received> requests_;
    std::vector<std::shared_ptr<void>> held_;
};

// The receiver's own check of a signature: HMAC-SHA256 of "<timestamp>.<body>".
std::string expected_signature(const std::string& secret, const std::string& timestamp,
                               const std::string& body) {
    // The timestamp is part of what is signed, so changing it alone breaks the signature too.
    const std::string message = timestamp + "." + body;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &size);
    std::ostringstream hex;
    for (unsigned int i = 0; i < size; ++i) {
        // Two lowercase digits for each byte, high half first: 0xaf gives index 10, 'a', then
        // index 15, 'f'. The 32 bytes of SHA-256 become 64 characters.
        hex << "0123456789abcdef"[digest[i] >> 4] << "0123456789abcdef"[digest[i] & 15];
    }
    return "sha256=" + hex.str();
}

// Builds the request by hand; content-length is the body's size in bytes, which has to match what
// follows the blank line.
std::string post(const std::string& path, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n" +
           "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A bash request that prints `text`, called back at `url`.
json::object echo_request(const std::string& text, const std::string& url) {
    json::object request;
    request["lang"] = "bash";
    request["code"] = "echo " + text;
    request["callback_url"] = url;
    return request;
}

// The three counter lines as the metrics page shows them, with no newline after the last.
// until_callbacks splits them again to look for each.
std::string counts(int sent, int failed, int refused) {
    return "zembo_callbacks_total{result=\"sent\"} " + std::to_string(sent) +
           "\nzembo_callbacks_total{result=\"failed\"} " + std::to_string(failed) +
           "\nzembo_callbacks_total{result=\"refused\"} " + std::to_string(refused);
}

// Runs the service in a directory that lasts for the whole test, so a test that calls start()
// twice gives the second instance the state the first one left.
class Callbacks : public ::testing::Test {
protected:
    void SetUp() override { prepare_workdir(dir_.path()); }

    // `env` is taken by value: the settings added here do not reach the caller's map, which the
    // restart test passes twice. Ports are new at each start, while STATE_DIR stays the same.
    void start(std::map<std::string, std::string> env) {
        port_ = free_port();
        metrics_port_ = free_port();
        env["PORT"] = std::to_string(port_);
        env["METRICS_PORT"] = std::to_string(metrics_port_);
        env["STATE_DIR"] = (dir_.path() / "state").string();
        env["RUN_WARM_PER_SHAPE"] = "0";
        // The new process is created before the assignment destroys the old object. A test that
        // starts again must first stop the running instance and wait for its exit, or two would
        // share one state directory.
        service_ = std::make_unique<ServiceProcess>(dir_.path(), env);
        service_->wait_ready(port_);
    }

    // Submits one request: its token.
    std::string submit(const json::object& request) {
        const HttpResponse response =
            http_exchange(port_, post("/api/v2/submissions", json::serialize(request)));
        // 202 says only that the submission was taken. Its run and its callback come later, which
        // is why the tests then wait with until_callbacks.
        EXPECT_EQ(response.status_line, "HTTP/1.1 202 Accepted") << response.body;
        return std::string(json::parse(response.body).at("token").as_string());
    }

    // Waits until the callbacks' counters are these (each line whole, on one page).
    void until_callbacks(int sent, int failed, int refused) {
        std::vector<std::string> lines;
        std::istringstream in(counts(sent, failed, refused));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        const std::string page = metrics_page_with(metrics_port_, lines, kPatience);
        for (const std::string& line : lines) {
            // The newline makes the match a whole line: without it, a wanted count of 1 would also
            // be found in 12. An ASSERT in a helper ends just the helper, so the calling test
            // still runs its next checks.
            ASSERT_NE(page.find(line + "\n"), std::string::npos) << line << " never; the page:\n"
                                                                 << page;
        }
    }

    std::string fetch(const std::string& token) {
        return http_exchange(port_,
                             "GET /api/v2/submissions/" + token + " HTTP/1.1\r\nhost: x\r\n\r\n")
            .body;
    }

    // Declared before service_, so the service object is destroyed first and the directory it
    // works in after it.
    TempDir dir_;
    int port_ = 0;
    int metrics_port_ = 0;
    std::unique_ptr<ServiceProcess> service_;
};

TEST_F(Callbacks, TheBodyIsTheDoneStateAndTheSignatureVerifies) {
    struct Case {
        const char* name;
        std::string secret;  // "": unset
    };
    const std::vector<Case> cases = {{"signed", "a shared secret"}, {"no secret: unsigned", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::string> env = {{"CALLBACK_ALLOW", "127.0.0.0/8"}};
        // An empty secret leaves the variable out altogether, rather than setting it to an empty
        // value.
        if (!c.secret.empty()) env["CALLBACK_SECRET"] = c.secret;
        start(env);
        Receiver receiver({Reply::ok});
        const std::string token =
            submit(echo_request("called", receiver.url("/results?contest=7")));
        until_callbacks(1, 0, 0);
        const auto requests = receiver.requests();
        ASSERT_EQ(requests.size(), 1u);
        const Received& got = requests[0];
        EXPECT_EQ(got.method, "POST");
        EXPECT_EQ(got.target, "/results?contest=7");
        EXPECT_EQ(got.headers.at("content-type"), "application/json");
        // Exactly what the state of the done submission reads.
        EXPECT_EQ(got.body, fetch(token));
        EXPECT_EQ(json::parse(got.body).at("state"), "done");
        // The body is compared as raw JSON text, where the newline that echo prints is a backslash
        // followed by an n.
        EXPECT_NE(got.body.find("called\\n"), std::string::npos) << got.body;
        // A fresh timestamp, which a receiver compares with its own clock.
        const long long timestamp = std::stoll(got.headers.at("x-zembo-timestamp"));
        const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
        // Two minutes either way leave room for a slow machine, yet would show a wrong unit such
        // as milliseconds.
        EXPECT_LE(std::llabs(now - timestamp), 120);
        if (c.secret.empty()) {
            // Only the signature is missing here; the timestamp header, read above for both cases,
            // is sent without a secret as well.
            EXPECT_FALSE(got.headers.contains("x-zembo-signature"));
            EXPECT_NE(service_->out().find("CALLBACK_SECRET is not set"), std::string::npos)
                << service_->out();
        } else {
            EXPECT_EQ(got.headers.at("x-zembo-signature"),
                      expected_signature(c.secret, got.headers.at("x-zembo-timestamp"), got.body));
            // Another secret, or another body, does not verify.
            EXPECT_NE(got.headers.at("x-zembo-signature"),
                      expected_signature("another", got.headers.at("x-zembo-timestamp"), got.body));
            EXPECT_NE(
                got.headers.at("x-zembo-signature"),
                expected_signature(c.secret, got.headers.at("x-zembo-timestamp"), got.body + " "));
        }
        // The next case starts another instance on the same state directory, so this one has to be
        // gone first.
        ASSERT_EQ(::kill(service_->pid(), SIGTERM), 0);
        service_->wait_exit();
    }
}

TEST_F(Callbacks, RetriesTimeOutsAndRedirects) {
    // Short times keep the failing cases quick: three attempts at a silent receiver take about 0.9
    // s plus the pauses. CALLBACK_ATTEMPTS is left unset, so the three requests expected below are
    // the service's default.
    start({{"CALLBACK_ALLOW", "127.0.0.0/8"},
           {"CALLBACK_SECRET", "s"},
           {"CALLBACK_TIMEOUT_MS", "300"},
           {"CALLBACK_BACKOFF_MS", "20"}});
    struct Case {
        const char* name;
        std::vector<Reply> replies;
        bool sent;
        int requests;  // the receiver saw, once the callback has ended
    };
    const std::vector<Case> cases = {
        {"a 500, then sent", {Reply::error, Reply::ok}, true, 2},
        {"500 at every attempt", {Reply::error}, false, 3},
        {"never answers: times out at every attempt", {Reply::never}, false, 3},
        {"a redirect is not followed", {Reply::redirect}, false, 1},
        {"a 404 is not tried again", {Reply::not_found}, false, 1},
    };
    // Running totals, because one service handles all the cases and its counters keep growing:
    // (sent, failed) goes (1,0), (1,1), (1,2), (1,3), (1,4).
    int sent = 0;
    int failed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Receiver receiver(c.replies);
        Receiver elsewhere({Reply::ok});
        receiver.redirect_to_ = elsewhere.url("/moved");
        submit(echo_request("x", receiver.url()));
        (c.sent ? sent : failed) += 1;
        until_callbacks(sent, failed, 0);
        // Compared for equality, after the counters show that the callback has ended: one attempt
        // too many fails as surely as one too few.
        EXPECT_EQ(receiver.requests().size(), static_cast<std::size_t>(c.requests));
        EXPECT_EQ(receiver.connections(), c.requests);
        // The redirect names this receiver, so following it would show here as a connection.
        EXPECT_EQ(elsewhere.connections(), 0);
    }
}

TEST_F(Callbacks, InternalTargetsAreRefusedBeforeAnyConnection) {
    Receiver receiver({Reply::ok});
    const std::string port = std::to_string(receiver.port());
    std::vector<std::string> urls = {
        "http://127.0.0.1:" + port + "/",
        "http://localhost:" + port + "/",
        "http://localhost.:" + port + "/",
        "http://[::1]:" + port + "/",
        "http://10.0.0.1:" + port + "/",
        "http://169.254.169.254/latest/meta-data/",
        "http://0x7f.1:" + port + "/",
        "http://2130706433:" + port + "/",
        "http://[::ffff:127.0.0.1]:" + port + "/",
        "https://127.0.0.1:" + port + "/",
    };
    // A name that resolves to a loopback or private address without a name server: one
    // of the machine's own hosts file (it is there on the machines that run this).
    std::ifstream hosts("/etc/hosts");
    for (std::string line; std::getline(hosts, line);) {
        std::istringstream fields(line);
        std::string address;
        std::string name;
        // A blank line leaves the address empty and a comment line starts with '#', so both fail
        // the test of the prefixes and are skipped.
        fields >> address;
        if (!(address.starts_with("127.") || address.starts_with("10.") ||
              address.starts_with("192.168."))) {
            continue;
        }
        while (fields >> name && name != "localhost" && !name.starts_with("#")) {
            urls.push_back("http://" + name + ":" + port + "/");
            break;
        }
        // The list above has ten entries, so the eleventh is the one name wanted from the file.
        if (urls.size() > 10) break;
    }
    EXPECT_GT(urls.size(), 10u)
        << "no name in /etc/hosts resolves to a loopback or private address";

    // CALLBACK_ALLOW is left unset: this is the service's behaviour by default.
    start({{"CALLBACK_SECRET", "s"}});
    json::array batch;
    for (const std::string& url : urls) batch.push_back(echo_request("x", url));
    const HttpResponse response =
        http_exchange(port_, post("/api/v2/submissions", json::serialize(batch)));
    ASSERT_EQ(response.status_line, "HTTP/1.1 202 Accepted") << response.body;
    // The refused count has to reach the number of URLs with nothing sent or failed. That covers
    // the targets which do not lead to this receiver, and so could not show in its connection
    // count.
    until_callbacks(0, 0, static_cast<int>(urls.size()));
    EXPECT_EQ(receiver.connections(), 0);
    EXPECT_NE(service_->out().find("169.254.169.254"), std::string::npos) << service_->out();

    // Allowed by the operator, the same receiver is reached.
    ASSERT_EQ(::kill(service_->pid(), SIGTERM), 0);
    service_->wait_exit();
    start({{"CALLBACK_SECRET", "s"}, {"CALLBACK_ALLOW", "127.0.0.0/8"}});
    // The same spelling that was refused above, so the allowed range is what makes the difference.
    // It also shows that the range is compared with the address the host stands for, not with its
    // text.
    submit(echo_request("x", "http://0x7f.1:" + port + "/"));
    // The counters begin at zero in the new process, so the refusals of the first instance are not
    // in them.
    until_callbacks(1, 0, 0);
    EXPECT_EQ(receiver.connections(), 1);
}

// A server certificate in `dir`: `name`.pem and `name`.key for `san`, signed by the CA
// there (ca.pem, made when missing), or by itself.
std::string make_certificate(const TempDir& dir, const std::string& name, const std::string& san,
                             bool by_ca) {
    const std::string cd = "cd " + dir.path().string() + " && ";
    // The steps are joined with &&, so the closing "made" is printed only if all of them succeed;
    // openssl's messages go to the same output and explain a failure. The CA is made once per
    // directory, so a single CA file serves all the certificates it signed.
    std::string command =
        cd +
        "( test -f ca.pem || openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key"
        " -out ca.pem -days 2 -subj /CN=test-ca ) 2>&1" +
        " && printf 'subjectAltName=" + san + "\\n' > " + name + ".ext" +
        " && openssl req -newkey rsa:2048 -nodes -keyout " + name + ".key -out " + name +
        ".csr -subj /CN=" + name + " 2>&1 && openssl x509 -req -in " + name + ".csr -days 2" +
        " -extfile " + name + ".ext -out " + name + ".pem " +
        (by_ca ? "-CA ca.pem -CAkey ca.key -CAcreateserial" : "-signkey " + name + ".key") +
        " 2>&1 && echo made";
    return shell_output(command);
}

TEST_F(Callbacks, HttpsIsVerifiedAgainstTheOperatorsCa) {
    TempDir certs;
    struct Case {
        const char* name;
        std::string san;
        bool by_ca;
        std::string host;  // of the URL; every receiver listens on 127.0.0.1
        bool sent;
    };
    const std::vector<Case> cases = {
        {"by name", "DNS:localhost,IP:127.0.0.1", true, "localhost", true},
        {"by address", "DNS:localhost,IP:127.0.0.1", true, "127.0.0.1", true},
        {"a certificate for another host", "DNS:judge.example.invalid", true, "127.0.0.1", false},
        {"a certificate for another host, by name", "IP:127.0.0.1", true, "localhost", false},
        {"a certificate no trusted CA signed", "DNS:localhost,IP:127.0.0.1", false, "localhost",
         false},
    };
    // All certificates are made before the service starts, because CALLBACK_CA_FILE has to exist
    // by then: a missing file stops the start-up, as the last test shows.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string made =
            make_certificate(certs, "server" + std::to_string(i), cases[i].san, cases[i].by_ca);
        ASSERT_NE(made.find("made"), std::string::npos) << made;
    }
    // With a single attempt a rejected certificate gives exactly one connection, so the same count
    // is expected in every case.
    start({{"CALLBACK_ALLOW", "127.0.0.0/8"},
           {"CALLBACK_SECRET", "s"},
           {"CALLBACK_CA_FILE", certs / "ca.pem"},
           {"CALLBACK_TIMEOUT_MS", "5000"},
           {"CALLBACK_ATTEMPTS", "1"}});
    int sent = 0;
    int failed = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string name = "server" + std::to_string(i);
        // Declared before the receiver, which keeps a pointer to it, and therefore destroyed after
        // it.
        asio::ssl::context tls(asio::ssl::context::tls_server);
        tls.use_certificate_chain_file(certs / (name + ".pem"));
        tls.use_private_key_file(certs / (name + ".key"), asio::ssl::context::pem);
        Receiver receiver({Reply::ok}, &tls);
        submit(echo_request("x",
                            "https://" + c.host + ":" + std::to_string(receiver.port()) + "/tls"));
        (c.sent ? sent : failed) += 1;
        until_callbacks(sent, failed, 0);
        EXPECT_EQ(receiver.connections(), 1);
        // A connection without a request means that the service gave up in the handshake: the
        // result was not sent to a server it could not verify.
        EXPECT_EQ(receiver.requests().size(), c.sent ? 1u : 0u);
        // The size is tested again because a failed EXPECT does not stop the test, and the index
        // below needs an element.
        if (c.sent && receiver.requests().size() == 1) {
            EXPECT_EQ(receiver.requests()[0].target, "/tls");
        }
    }
}

TEST_F(Callbacks, APendingCallbackOutlivesARestart) {
    // The first instance's only attempt is held unanswered; it stops before it ends.
    Receiver receiver({Reply::never, Reply::ok});
    // Ten minutes is far beyond kPatience, so the held attempt cannot time out during the test;
    // stopping the service is what interrupts it.
    const std::map<std::string, std::string> env = {{"CALLBACK_ALLOW", "127.0.0.0/8"},
                                                    {"CALLBACK_SECRET", "s"},
                                                    {"CALLBACK_TIMEOUT_MS", "600000"}};
    start(env);
    const std::string token = submit(echo_request("kept", receiver.url("/kept")));
    // Without this wait the service could be stopped before it tried the callback, and the test
    // would not cover an attempt cut short.
    receiver.until_connections(1);
    ASSERT_EQ(::kill(service_->pid(), SIGTERM), 0);
    service_->wait_exit();
    // Same settings and same state directory, while the receiver has stayed up on its port, so the
    // stored URL still leads to it.
    start(env);
    until_callbacks(1, 0, 0);
    const auto requests = receiver.requests();
    // The held request and the one after the restart. The second has index 1 in the receiver's
    // list, which is why it is answered with ok.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, "/kept");
    EXPECT_EQ(requests[1].body, requests[0].body);
    EXPECT_EQ(requests[1].body, fetch(token));
    // The store holds it sent, at its second instance's first attempt: no later start
    // sends it again.
    const std::string query = "sqlite3 " +
                              (dir_.path() / "state" / "submissions.sqlite3").string() +
                              " 'SELECT callback_state, callback_attempts FROM submissions'";
    // Polls because the counter can be seen before the row is updated. sqlite3 prints a row's
    // columns with '|' between them, so "2|1" also requires that the table holds a single
    // submission. The 1 shows that the interrupted attempt was not counted.
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    std::string row = shell_output(query);
    while (row != "2|1\n" && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        row = shell_output(query);
    }
    EXPECT_EQ(row, "2|1\n");
}

TEST_F(Callbacks, BadSettingsStopStartUp) {
    struct Case {
        const char* variable;
        const char* value;
        const char* says;
    };
    // Among the values are a prefix longer than the 32 bits of an IPv4 address, a list with empty
    // entries, a URL in place of a range, numbers out of range and a word in place of a number.
    const std::vector<Case> cases = {
        {"CALLBACK_ALLOW", "127.0.0.0/33", "CALLBACK_ALLOW"},
        {"CALLBACK_ALLOW", "10.0.0.0/8,,", "CALLBACK_ALLOW"},
        {"CALLBACK_ALLOW", "http://judge.internal/", "CALLBACK_ALLOW"},
        {"CALLBACK_CA_FILE", "/nonexistent/ca.pem", "CALLBACK_CA_FILE"},
        {"CALLBACK_TIMEOUT_MS", "0", "CALLBACK_TIMEOUT_MS"},
        {"CALLBACK_ATTEMPTS", "11", "CALLBACK_ATTEMPTS"},
        {"CALLBACK_BACKOFF_MS", "soon", "CALLBACK_BACKOFF_MS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
        // Built directly rather than with start(), which would wait for a service that is expected
        // to exit instead of becoming ready.
        ServiceProcess service(dir_.path(), {{"PORT", std::to_string(free_port())},
                                             {"STATE_DIR", (dir_.path() / "state").string()},
                                             {c.variable, c.value}});
        const Exit exit = service.wait_exit();
        EXPECT_EQ(exit.status, 1);
        // The message on standard error has to name the variable, so that an operator can tell
        // which setting stopped the service.
        EXPECT_NE(exit.err.find(c.says), std::string::npos) << exit.err;
    }
}

}  // namespace
}  // namespace zembo_test
