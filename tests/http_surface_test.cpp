// The answers the service gives without reaching the run handler: the route
// table, the cross-origin layer, HEAD and the trailing-slash redirect.
#include <gtest/gtest.h>

#include "service_process.hpp"

namespace zembo_test {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Three separate entries rather than one comma-joined value: the vectors are compared element by
// element, so number, order and spelling all count.
const Headers kVary = {{"vary", "origin"},
                       {"vary", "access-control-request-method"},
                       {"vary", "access-control-request-headers"}};

// Takes `a` by value and appends to that copy, so a shared constant such as kVary can be passed on
// either side and stays unchanged. Nested calls fix the expected order:
// join({{"access-control-allow-origin", "*"}}, join(kVary, {{"allow", "POST"}})) gives the origin
// header, the three vary entries, then allow, five in all.
Headers join(Headers a, const Headers& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One service process serves every test of the suite, so a test must leave it able to answer the
// next one. The tests share nothing else but its port.
class HttpSurface : public ::testing::Test {
protected:
    // The order matters: the directory is prepared and the port chosen before the process starts,
    // since both are handed to it, and wait_ready comes last so that the first test doesn't race
    // the start.
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        prepare_workdir(dir_->path());
        port_ = free_port();
        service_ = new ServiceProcess(dir_->path(), {{"PORT", std::to_string(port_)}});
        service_->wait_ready(port_);
    }
    // The service goes first, because it was started on the directory that is deleted after it.
    static void TearDownTestSuite() {
        delete service_;
        delete dir_;
    }
    // Static because GoogleTest builds a new fixture object for each test, while these have to
    // last from SetUpTestSuite to TearDownTestSuite.
    static TempDir* dir_;
    static ServiceProcess* service_;
    static int port_;
};
TempDir* HttpSurface::dir_ = nullptr;
ServiceProcess* HttpSurface::service_ = nullptr;
int HttpSurface::port_ = 0;

struct Case {
    std::string name;
    // The raw bytes to send, including the blank line that ends the head.
    std::string request;
    std::string status_line;
    Headers headers;  // without content-length, date, connection
};

TEST_F(HttpSurface, RouteTableAndCrossOriginAnswers) {
    // This line and `acrm` each bring their own CRLF, so a request that ends its head with them
    // adds just one more "\r\n" for the blank line.
    const std::string origin = "origin: http://example.test\r\n";
    const std::string acrm = "access-control-request-method: DELETE\r\n";
    // A preflight gets its own origin echoed, where a plain request with an origin gets "*". The
    // route's allow header is no part of this list: the /api/run row joins it on, the /nothing row
    // expects the list as it is.
    const Headers preflight = join({{"access-control-allow-origin", "http://example.test"},
                                    {"access-control-allow-methods", "*"},
                                    {"access-control-allow-headers", "*"}},
                                   kVary);
    const std::vector<Case> cases = {
        {"GET /api/run", "GET /api/run HTTP/1.1\r\nhost: x\r\n\r\n", "HTTP/1.1 405 Method Not Allowed",
         {{"allow", "POST"}}},
        {"PUT /api/run", "PUT /api/run HTTP/1.1\r\nhost: x\r\ncontent-length: 0\r\n\r\n",
         "HTTP/1.1 405 Method Not Allowed", {{"allow", "POST"}}},
        {"DELETE /api/run", "DELETE /api/run HTTP/1.1\r\nhost: x\r\n\r\n",
         "HTTP/1.1 405 Method Not Allowed", {{"allow", "POST"}}},
        {"OPTIONS /api/run without origin", "OPTIONS /api/run HTTP/1.1\r\nhost: x\r\n\r\n",
         "HTTP/1.1 405 Method Not Allowed", {{"allow", "POST"}}},
        {"GET /api/run with origin", "GET /api/run HTTP/1.1\r\nhost: x\r\n" + origin + "\r\n",
         "HTTP/1.1 405 Method Not Allowed",
         join({{"access-control-allow-origin", "*"}}, join(kVary, {{"allow", "POST"}}))},
        {"preflight on /api/run",
         "OPTIONS /api/run HTTP/1.1\r\nhost: x\r\n" + origin + acrm + "\r\n", "HTTP/1.1 200 OK",
         join(preflight, {{"allow", "POST"}})},
        {"OPTIONS with origin, no request method, on /api/run",
         "OPTIONS /api/run HTTP/1.1\r\nhost: x\r\n" + origin + "\r\n", "HTTP/1.1 200 OK",
         {{"allow", "POST"}}},
        {"preflight elsewhere", "OPTIONS /nothing HTTP/1.1\r\nhost: x\r\n" + origin + acrm + "\r\n",
         "HTTP/1.1 200 OK", preflight},
        {"OPTIONS with origin elsewhere", "OPTIONS /x HTTP/1.1\r\nhost: x\r\n" + origin + "\r\n",
         "HTTP/1.1 200 OK", {}},
        {"OPTIONS elsewhere without origin", "OPTIONS /x HTTP/1.1\r\nhost: x\r\n\r\n",
         "HTTP/1.1 404 Not Found", {}},
        {"GET /", "GET / HTTP/1.1\r\nhost: x\r\n\r\n", "HTTP/1.1 404 Not Found", {}},
        {"GET /api", "GET /api HTTP/1.1\r\nhost: x\r\n\r\n", "HTTP/1.1 404 Not Found", {}},
        {"POST /run", "POST /run HTTP/1.1\r\nhost: x\r\ncontent-length: 0\r\n\r\n",
         "HTTP/1.1 404 Not Found", {}},
        {"GET /api/run//", "GET /api/run// HTTP/1.1\r\nhost: x\r\n\r\n", "HTTP/1.1 404 Not Found",
         {}},
        {"GET /API/run", "GET /API/run HTTP/1.1\r\nhost: x\r\n\r\n", "HTTP/1.1 404 Not Found", {}},
        {"escaped path is not decoded", "GET /api/%72un HTTP/1.1\r\nhost: x\r\n\r\n",
         "HTTP/1.1 404 Not Found", {}},
        {"GET /nothing with origin", "GET /nothing HTTP/1.1\r\nhost: x\r\n" + origin + "\r\n",
         "HTTP/1.1 404 Not Found", join({{"access-control-allow-origin", "*"}}, kVary)},
        {"POST /api/run/?x=1", "POST /api/run/?x=1 HTTP/1.1\r\nhost: x\r\ncontent-length: 0\r\n\r\n",
         "HTTP/1.1 308 Permanent Redirect", {{"location", "/api/run?x=1"}}},
        {"GET /api/run/ without query, origin ignored",
         "GET /api/run/ HTTP/1.1\r\nhost: x\r\n" + origin + "\r\n",
         "HTTP/1.1 308 Permanent Redirect", {{"location", "/api/run"}}},
        {"empty query kept", "GET /api/run/? HTTP/1.1\r\nhost: x\r\n\r\n",
         "HTTP/1.1 308 Permanent Redirect", {{"location", "/api/run?"}}},
        {"HTTP/1.0", "GET /x HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found", {}},
        // A target in absolute form is routed on its path.
        {"GET absolute /api/run", "GET http://127.0.0.1/api/run HTTP/1.1\r\nhost: x\r\n\r\n",
         "HTTP/1.1 405 Method Not Allowed", {{"allow", "POST"}}},
        {"absolute, scheme in capitals, port and query",
         "GET HTTP://127.0.0.1:8000/api/run?a=b HTTP/1.1\r\nhost: x\r\n\r\n",
         "HTTP/1.1 405 Method Not Allowed", {{"allow", "POST"}}},
        {"absolute https", "DELETE https://x/api/run HTTP/1.1\r\nhost: x\r\n\r\n",
         "HTTP/1.1 405 Method Not Allowed", {{"allow", "POST"}}},
        {"absolute with trailing slash and query",
         "POST http://x/api/run/?x=1 HTTP/1.1\r\nhost: x\r\ncontent-length: 0\r\n\r\n",
         "HTTP/1.1 308 Permanent Redirect", {{"location", "/api/run?x=1"}}},
        {"absolute with trailing slash", "GET http://x:1/api/run/ HTTP/1.1\r\nhost: x\r\n\r\n",
         "HTTP/1.1 308 Permanent Redirect", {{"location", "/api/run"}}},
        {"absolute without a path is /", "GET http://x HTTP/1.1\r\nhost: x\r\n\r\n",
         "HTTP/1.1 404 Not Found", {}},
        {"absolute without a path, with a query", "GET http://x?/api/run HTTP/1.1\r\n\r\n",
         "HTTP/1.1 404 Not Found", {}},
        {"absolute /api", "GET http://x/api HTTP/1.1\r\nhost: x\r\n\r\n",
         "HTTP/1.1 404 Not Found", {}},
        {"absolute /api/run//", "GET http://x/api/run// HTTP/1.1\r\n\r\n",
         "HTTP/1.1 404 Not Found", {}},
        {"other schemes are not ours", "GET ftp://x/api/run HTTP/1.1\r\nhost: x\r\n\r\n",
         "HTTP/1.1 404 Not Found", {}},
        {"absolute with origin", "GET http://x/nothing HTTP/1.1\r\n" + origin + "\r\n",
         "HTTP/1.1 404 Not Found", join({{"access-control-allow-origin", "*"}}, kVary)},
    };
    for (const auto& c : cases) {
        // The checks below don't stop the loop, so the trace is what tells which row failed.
        SCOPED_TRACE(c.name);
        HttpResponse response = http_exchange(port_, c.request);
        EXPECT_EQ(response.status_line, c.status_line);
        // The whole list is compared, so an unexpected extra header fails as surely as a missing
        // one.
        EXPECT_EQ(response.semantic_headers(), c.headers);
        EXPECT_EQ(response.body, "");
        EXPECT_EQ(response.header("content-length"), "0");
        EXPECT_TRUE(response.header("date").has_value());
    }
}

TEST_F(HttpSurface, HeadGetsTheHeadersWithoutABody) {
    HttpResponse response =
        http_exchange(port_, "HEAD /api/run HTTP/1.1\r\nhost: x\r\n\r\n", /*head=*/true);
    EXPECT_EQ(response.status_line, "HTTP/1.1 405 Method Not Allowed");
    // The extra parentheses keep the preprocessor from splitting the macro's arguments at the
    // comma inside the braces.
    EXPECT_EQ(response.semantic_headers(), (Headers{{"allow", "POST"}}));
    // Nothing but the next pipelined answer follows the head.
    std::string raw = exchange_until_close(
        port_, "HEAD /api/run HTTP/1.1\r\nhost: x\r\n\r\nGET /x HTTP/1.1\r\nconnection: close\r\n\r\n");
    // The first blank line ends the HEAD answer's head. The next answer must start right after its
    // 4 bytes, and 22 is the length of "HTTP/1.1 404 Not Found"; a stray body would shift the text
    // and fail the comparison.
    auto end = raw.find("\r\n\r\n");
    // Has to stop the test: npos + 4 wraps round to 3, and the substr below would then compare
    // unrelated text.
    ASSERT_NE(end, std::string::npos) << raw;
    EXPECT_EQ(raw.substr(end + 4, 22), "HTTP/1.1 404 Not Found");
}

// Each request earns a different status, so the positions of the three status lines show the order
// of the answers.
TEST_F(HttpSurface, KeepAliveCarriesPipelinedRequestsInOrder) {
    std::string raw = exchange_until_close(
        port_, "GET /a HTTP/1.1\r\nhost: x\r\n\r\n"
               "GET /api/run HTTP/1.1\r\nhost: x\r\n\r\n"
               "GET /api/run/ HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n");
    auto first = raw.find("HTTP/1.1 404 Not Found");
    auto second = raw.find("HTTP/1.1 405 Method Not Allowed");
    auto third = raw.find("HTTP/1.1 308 Permanent Redirect");
    // Only the third position needs its own check. npos is the largest value, so a missing first
    // answer fails the first comparison below and a missing second one fails the second.
    ASSERT_NE(third, std::string::npos) << raw;
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
    // Searching from the third status line on ties the header to the last answer, the one whose
    // request asked for the close.
    EXPECT_NE(raw.find("connection: close\r\n", third), std::string::npos);
}

TEST_F(HttpSurface, Http10ClosesUnlessAskedToKeepAlive) {
    std::string raw = exchange_until_close(port_, "GET /x HTTP/1.0\r\n\r\nGET /y HTTP/1.0\r\n\r\n");
    EXPECT_EQ(raw.find("HTTP/1.0 404 Not Found"), 0u) << raw;
    // Starting at 5 skips the status line found at 0, so a match could only be a second answer.
    EXPECT_EQ(raw.find("HTTP/1.0 404", 5), std::string::npos) << "one answer, then close";
    // The second request doesn't ask for keep-alive, so the connection ends after its answer.
    std::string kept = exchange_until_close(
        port_, "GET /x HTTP/1.0\r\nconnection: keep-alive\r\n\r\nGET /y HTTP/1.0\r\n\r\n");
    EXPECT_NE(kept.find("connection: keep-alive\r\n"), std::string::npos) << kept;
    EXPECT_NE(kept.find("HTTP/1.0 404", 5), std::string::npos) << kept;
}

// An unknown language is enough to show that the request got past routing: the refusal comes as
// code 2 in a 200 answer, not as the 404 or 405 a routing failure would give. No program has to
// run.
TEST_F(HttpSurface, AbsoluteFormReachesTheRunHandler) {
    const std::string body = R"({"lang":"klingon","code":"x"})";
    HttpResponse response = http_exchange(
        port_, "POST http://127.0.0.1/api/run HTTP/1.1\r\nhost: 127.0.0.1\r\n"
               "content-type: application/json\r\ncontent-length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(response.status_line, "HTTP/1.1 200 OK");
    // Compared as text, so the order of the keys and the absence of spaces count too.
    EXPECT_EQ(response.body, "{\"code\":2,\"msg\":\"暂时不支持该语言:klingon\",\"data\":null}");
}

// A request that can't be read as one is answered 400 and the connection ends.
TEST_F(HttpSurface, MalformedRequestsAreRefusedAndClosed) {
    // The fragment rows put "#" after the path, after the trailing slash, after the query and in
    // an absolute target. Those with a trailing slash must get 400 and not the 308 that the same
    // path gets without a fragment.
    const std::vector<std::string> requests = {
        "NOT A REQUEST\r\n\r\n",
        // A fragment is no part of any request target.
        "GET /api/run#x HTTP/1.1\r\nhost: x\r\n\r\n",
        "POST /api/run/#x?y=1 HTTP/1.1\r\nhost: x\r\ncontent-length: 0\r\n\r\n",
        "POST /api/run/?y=1#x HTTP/1.1\r\nhost: x\r\ncontent-length: 0\r\n\r\n",
        "GET http://x/api/run/#x HTTP/1.1\r\nhost: x\r\n\r\n",
    };
    for (const auto& request : requests) {
        SCOPED_TRACE(request);
        // The request that follows on the same connection gets no answer.
        std::string raw = exchange_until_close(port_, request + "GET /x HTTP/1.1\r\n\r\n");
        // Sent a second time on its own, to have the answer parsed into status, headers and body;
        // `raw` serves to count the answers.
        HttpResponse response = http_exchange(port_, request);
        EXPECT_EQ(response.status_line, "HTTP/1.1 400 Bad Request");
        EXPECT_EQ(response.semantic_headers(), Headers{});
        EXPECT_EQ(response.header("connection"), "close");
        EXPECT_EQ(response.body, "");
        EXPECT_TRUE(raw.starts_with("HTTP/1.1 400 Bad Request\r\n")) << raw;
        // Searching from 1 skips the refusal's own status line, so any match would be an answer to
        // the GET that followed.
        EXPECT_EQ(raw.find("HTTP/1.1", 1), std::string::npos) << raw;
    }
    // The service goes on serving.
    EXPECT_EQ(http_exchange(port_, "GET / HTTP/1.1\r\n\r\n").status_line, "HTTP/1.1 404 Not Found");
}

}  // namespace
}  // namespace zembo_test
