// Clients that misbehave at the HTTP level: garbage, oversized headers and
// bodies, bodies that stop halfway, long pipelines, slow and idle
// connections by the thousand, clients that leave in the middle of a run.
// Every case checks that the service answers or closes that connection as
// an HTTP server should, that a request on another connection is served
// meanwhile, and that the process is still alive afterwards.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "reliability_support.hpp"
#include "service_process.hpp"

namespace zembo_test {
namespace {

using namespace std::chrono_literals;

// The cap is 8388608 bytes, or 800000 in hexadecimal. The body test places its cases around it:
// one byte over, one chunk of 900000 hexadecimal, a stream bounded at three times the cap, and a
// body of exactly this size.
constexpr std::size_t kBodyCap = 8 * 1024 * 1024;

// Each line in `headers` must bring its own CRLF, because the blank line that ends the header
// section is added right after it. No content-length is worked out here, so a caller can declare a
// length or coding that doesn't match `body`.
std::string post_with(const std::string& headers, const std::string& body) {
    return "POST /api/run HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n" + headers +
           "\r\n" + body;
}

class HostileHttp : public ::testing::Test {
protected:
    // The order matters: the working directory and the port must exist before the service is
    // started with them, and the baselines are taken after it is ready, so that what it opens
    // while starting up isn't counted as a leak later.
    void SetUp() override {
        prepare_workdir(dir_.path());
        port_ = free_port();
        // With RUN_WARM_PER_SHAPE at 0 the tests can count containers exactly: they expect none
        // after refused bodies and three after three runs, and a container started ahead of a
        // request would upset both counts.
        service_ = std::make_unique<ServiceProcess>(
            dir_.path(), std::map<std::string, std::string>{{"PORT", std::to_string(port_)},
                                                            {"PATH", docker_.path_env()},
                                                            {"RUN_WARM_PER_SHAPE", "0"}});
        service_->wait_ready(port_);
        fds_at_start_ = settled_fd_count(service_->pid());
        threads_at_start_ = settled_count(service_->pid(), "task");
    }

    // Once the last run's timer has ended, the service holds what it held at
    // the start.
    void TearDown() override {
        // The pid is taken from the current service, since a test may have replaced the one from
        // SetUp. Such a test must also renew both baselines, or the comparison below mixes two
        // processes.
        const pid_t pid = service_->pid();
        EXPECT_TRUE(process_alive(pid)) << "the service died";
        std::size_t fds = 0, threads = 0;
        EXPECT_TRUE(wait_until(
            [&] {
                // Both counts are written to the outer variables on each try, so the line printed
                // at the end shows the last values seen even when the wait fails. Holding less
                // than at the start is accepted.
                fds = settled_fd_count(pid);
                threads = settled_count(pid, "task");
                return fds <= fds_at_start_ && threads <= threads_at_start_;
            },
            30s));
        std::printf("[reliability] %s: service fds %zu -> %zu, threads %zu -> %zu\n",
                    ::testing::UnitTest::GetInstance()->current_test_info()->name(), fds_at_start_,
                    fds, threads_at_start_, threads);
    }

    // The service is alive and serves a request on a fresh connection.
    void expect_serving(const std::string& when) {
        // These are EXPECT checks, so a failure is recorded and the calling test goes on to its
        // own checks. `when` completes the failure message.
        EXPECT_TRUE(process_alive(service_->pid())) << "the service died " << when;
        EXPECT_TRUE(probe(port_)) << "no answer on another connection " << when;
    }

    // Waits until the service holds no more descriptors than `before`.
    void expect_fds_back_to(std::size_t before) {
        // `now` is set inside the condition and read in the message, which is built after the wait
        // has ended, so a failure reports the last count and not the first.
        std::size_t now = 0;
        EXPECT_TRUE(wait_until(
            [&] { return (now = count_proc_entries(service_->pid(), "fd")) <= before; }, 30s))
            << "descriptors: " << before << " before, " << now << " after";
    }

    // Members are destroyed in reverse order, so the service goes before the docker recorder and
    // the directory it was started with. Keep `service_` declared after both.
    TempDir dir_;
    DockerRecorder docker_;
    int port_ = 0;
    std::unique_ptr<ServiceProcess> service_;
    std::size_t fds_at_start_ = 0;
    std::size_t threads_at_start_ = 0;
};

TEST_F(HostileHttp, GarbageIsRefusedWith400AndTheConnectionClosed) {
    // Two entries hold NUL bytes and pass their length explicitly, 9 and 21. Built from the bare
    // literal, the string would stop at the first NUL: the binary case would be empty and the
    // other would be cut to "GET /a". Adjust the number when changing the text.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not a request line", "GARBAGE\r\n\r\n"},
        {"method only", "GET\r\n\r\n"},
        {"binary bytes", std::string("\x00\x01\x02\xff\xfe\r\n\r\n", 9)},
        {"unknown version", "GET / HTTP/9.9\r\n\r\n"},
        {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"},
        {"NUL in the target", std::string("GET /a\0b HTTP/1.1\r\n\r\n", 21)},
        {"bare LF line ends", "GET / HTTP/1.1\n\n"},
        {"header without a colon", "GET / HTTP/1.1\r\nbad header\r\n\r\n"},
        {"header line starting with a blank", "GET /x HTTP/1.1\r\n x: folded\r\n\r\n"},
        {"content-length not a number", post_with("content-length: abc\r\n", "")},
        {"negative content-length", post_with("content-length: -1\r\n", "")},
        {"content-length past 64 bits",
         post_with("content-length: 99999999999999999999999\r\n", "")},
        {"two different content-lengths",
         post_with("content-length: 1\r\ncontent-length: 2\r\n", "{}")},
        {"content-length and chunked",
         post_with("content-length: 5\r\ntransfer-encoding: chunked\r\n", "0\r\n\r\n")},
        // Taken as bodyless, the body would be read as the next request.
        {"transfer coding without chunked",
         post_with("transfer-encoding: gzip\r\n", "GET /smuggled HTTP/1.1\r\n\r\n")},
        {"chunked not the last coding",
         post_with("transfer-encoding: chunked, gzip\r\n", "0\r\n\r\n")},
        {"bad chunk size", post_with("transfer-encoding: chunked\r\n", "zz\r\n{}\r\n0\r\n\r\n")},
        {"chunk size past 64 bits",
         post_with("transfer-encoding: chunked\r\n", "ffffffffffffffffff\r\n")},
        {"garbage after a good request", "GET /x HTTP/1.1\r\nhost: x\r\n\r\nGARBAGE\r\n\r\n"},
    };
    for (const auto& [name, raw] : cases) {
        SCOPED_TRACE(name);
        // Each case needs a connection of its own, because the refusal it provokes ends the
        // connection.
        RawClient client(port_);
        ASSERT_TRUE(client.send(raw));
        auto first = client.read_response(30s);
        ASSERT_TRUE(first.has_value()) << "no answer";
        // This case gets two answers: the valid GET is answered with 404, then the garbage behind
        // it with 400. Reading the second into `first` lets the checks below apply to the refusal
        // in each case.
        if (name == "garbage after a good request") {
            EXPECT_EQ(first->status_line, "HTTP/1.1 404 Not Found");
            first = client.read_response(30s);
            ASSERT_TRUE(first.has_value()) << "no answer to the garbage";
        }
        EXPECT_EQ(first->status_line, "HTTP/1.1 400 Bad Request");
        EXPECT_EQ(first->header("connection"), "close");
        // Another client is served while this connection is still open on our side.
        expect_serving("during the case");
        // Whatever arrives between the refusal and the close is gathered in `rest`. If leftover
        // bytes were parsed as another request, as with the GET hidden in the gzip case, its
        // answer would show up here.
        std::string rest;
        EXPECT_TRUE(client.wait_closed(30s, &rest)) << "the connection stayed open";
        EXPECT_EQ(rest, "") << "nothing may follow the refusal";
    }
    expect_serving("after the garbage");
}

TEST_F(HostileHttp, OversizedHeadersGet431AndTheConnectionClosed) {
    std::string many_fields;
    // Each field is 14 to 17 bytes long, about 41 KB together, so this case passes the 16 KiB
    // limit by total size although no single field is large.
    for (int i = 0; i < 2500; ++i) many_fields += "x-field-" + std::to_string(i) + ": v\r\n";
    // The last entry has no blank line, so the service must refuse it by size alone, without
    // waiting for the end of the headers. The 17 KiB entries lie just above the limit.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"request line of 17 KiB", "GET /" + std::string(17 * 1024, 'a') + " HTTP/1.1\r\n\r\n"},
        {"2500 small fields", "GET /x HTTP/1.1\r\n" + many_fields + "\r\n"},
        {"one field of 17 KiB",
         "GET /x HTTP/1.1\r\nx-big: " + std::string(17 * 1024, 'b') + "\r\n\r\n"},
        {"1 MiB of headers",
         "GET /x HTTP/1.1\r\nx-big: " + std::string(1024 * 1024, 'b') + "\r\n\r\n"},
        {"headers that never end", "GET /x HTTP/1.1\r\nx-big: " + std::string(64 * 1024, 'b')},
    };
    for (const auto& [name, raw] : cases) {
        SCOPED_TRACE(name);
        RawClient client(port_);
        client.send(raw);  // the service may close before it has taken everything
        auto answer = client.read_response(30s);
        ASSERT_TRUE(answer.has_value()) << "no answer";
        EXPECT_EQ(answer->status_line, "HTTP/1.1 431 Request Header Fields Too Large");
        EXPECT_EQ(answer->header("connection"), "close");
        expect_serving("during the case");
        EXPECT_TRUE(client.wait_closed(30s)) << "the connection stayed open";
    }

    // The limit holds across reads: fields sent one at a time, each taken
    // before the next is sent, are refused once they pass 16 KiB in all.
    {
        SCOPED_TRACE("fields trickled in");
        RawClient client(port_);
        ASSERT_TRUE(client.send("GET /x HTTP/1.1\r\n"));
        std::size_t sent = 0;
        // The loop stops as soon as something can be read, which is normally the refusal. Fields
        // are 508 to 512 bytes here, so about 33 of them pass 16384 bytes. The 256 KiB bound ends
        // the loop if the service keeps accepting.
        while (sent < 256 * 1024 && !client.readable()) {
            std::string field =
                "x-t" + std::to_string(sent) + ": " + std::string(500, 'v') + "\r\n";
            // A failed send isn't a test failure: the service may already have closed its side,
            // and the answer is still looked for below.
            if (!client.send(field)) break;
            sent += field.size();
            // The pause gives the service time to read each field by itself. Sent without it, many
            // fields could arrive in one read, and the limit across reads would go untested.
            std::this_thread::sleep_for(2ms);
        }
        auto answer = client.read_response(30s);
        ASSERT_TRUE(answer.has_value()) << "no answer after " << sent << " bytes";
        EXPECT_EQ(answer->status_line, "HTTP/1.1 431 Request Header Fields Too Large");
        // Staying below the loop's bound shows that the refusal ended the loop and not the bound
        // itself.
        EXPECT_LT(sent, 256u * 1024) << "the headers were taken without limit";
        std::printf("[reliability] trickled header fields: 431 after %zu bytes\n", sent);
        EXPECT_TRUE(client.wait_closed(30s));
    }

    // Just under the limit is served.
    std::string fields;
    while (fields.size() < 15 * 1024) fields += "x-f" + std::to_string(fields.size()) + ": v\r\n";
    // The loop above stops at the first size of 15360 or more, and its last field adds 13 bytes at
    // most. With the request line and the blank line the headers stay below 15400 bytes, under the
    // limit of 16384. The 404 shows that they were accepted and the path was looked up, with over
    // a thousand fields.
    HttpResponse under = http_exchange(port_, "GET /x HTTP/1.1\r\n" + fields + "\r\n");
    EXPECT_EQ(under.status_line, "HTTP/1.1 404 Not Found");
    expect_serving("after the oversized headers");
}

TEST_F(HostileHttp, BodyPastTheCapIsRefusedWithoutReadingIt) {
    // This is the endpoint's own refusal of long code, sent with status 200. Getting it instead of
    // a 413 proves that the body passed the HTTP cap and was parsed.
    const std::string too_long = R"({"code":1,"msg":"提交的代码太长，最多允许400KB","data":null})";
    {
        SCOPED_TRACE("declared length past the cap, nothing of it sent");
        RawClient client(port_);
        // Declares 8388609 bytes and sends none, so an answer can come only from judging the
        // header. A service that waited for the body would run into the read time-out.
        ASSERT_TRUE(
            client.send(post_with("content-length: " + std::to_string(kBodyCap + 1) + "\r\n", "")));
        auto answer = client.read_response(30s);
        ASSERT_TRUE(answer.has_value()) << "the service waited for the body";
        EXPECT_EQ(answer->status_line, "HTTP/1.1 413 Payload Too Large");
        EXPECT_EQ(answer->body, "Failed to buffer the request body: length limit exceeded");
        EXPECT_EQ(answer->header("connection"), "close");
        expect_serving("with the refused connection open");
        EXPECT_TRUE(client.wait_closed(30s));
    }
    {
        SCOPED_TRACE("one chunk declared past the cap");
        RawClient client(port_);
        // The chunk size is hexadecimal: 900000 is 9437184 bytes, above the cap of 8388608. A
        // single byte of it follows, so the refusal has to come from the declared size.
        ASSERT_TRUE(client.send(post_with("transfer-encoding: chunked\r\n", "900000\r\n{")));
        auto answer = client.read_response(30s);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->status_line, "HTTP/1.1 413 Payload Too Large");
        expect_serving("with the refused connection open");
        EXPECT_TRUE(client.wait_closed(30s));
    }
    {
        // Without a declared length the cap is found while the body arrives:
        // a sender streams 64 KiB chunks until the service stops taking them.
        SCOPED_TRACE("small chunks adding up past the cap");
        RawClient client(port_);
        ASSERT_TRUE(client.send(post_with("transfer-encoding: chunked\r\n", "")));
        // Atomic because the sender thread adds to it while this thread may read it. It counts
        // body bytes, without the chunk framing.
        std::atomic<std::size_t> sent{0};
        // Sending needs its own thread: once the service stops reading, a send can block, and this
        // thread must be free to read the answer.
        std::thread sender([&] {
            // 10000 in hexadecimal is 65536 bytes, so 128 chunks reach the cap exactly and the
            // next one passes it. The loop gives up after 384 chunks, three times the cap.
            const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
            while (sent < 3 * kBodyCap && client.send(chunk)) sent += 0x10000;
        });
        auto answer = client.read_response(60s);
        // Ending the connection ends the sender.
        bool closed = client.wait_closed(60s);
        ::shutdown(client.fd(), SHUT_RDWR);
        // The join has to come before any ASSERT in this block. A failed ASSERT returns from the
        // test, and destroying a thread that is still joinable terminates the whole test process.
        // The shutdown above makes a blocked send fail, so the join can return.
        sender.join();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->status_line, "HTTP/1.1 413 Payload Too Large");
        EXPECT_TRUE(closed);
        // The count may pass the cap itself, because bytes sitting in socket buffers are counted
        // as sent though the service hasn't read them. Hence the loose bound of three times the
        // cap.
        EXPECT_LT(sent.load(), 3 * kBodyCap) << "the service kept reading past the cap";
        std::printf("[reliability] streamed chunks: 413 after %zu body bytes were sent\n",
                    sent.load());
    }
    {
        SCOPED_TRACE("exactly 8 MiB is read and reaches the endpoint");
        // The first body is built to measure the JSON around the code. If that took 40 bytes, the
        // body would be 8388648 long, the code would be cut to 8388568, and the second body would
        // be exactly 8388608. This works because the letter a needs no escaping in JSON.
        std::string body = run_body("bash", std::string(kBodyCap, 'a'));
        std::string code(kBodyCap - (body.size() - kBodyCap), 'a');
        body = run_body("bash", code);
        ASSERT_EQ(body.size(), kBodyCap);
        HttpResponse answer = http_exchange(
            port_, post_with("content-length: " + std::to_string(body.size()) + "\r\n", body));
        EXPECT_EQ(answer.status_line, "HTTP/1.1 200 OK");
        EXPECT_EQ(answer.body, too_long);
    }
    expect_serving("after the large bodies");
    EXPECT_TRUE(docker_.started().empty()) << "a refused body started a container";
}

TEST_F(HostileHttp, BodyThatStopsHalfway) {
    const std::string body = run_body("bash", "echo never");
    // Half of the bytes are sent under a header or chunk size that declares them all, so in both
    // framings the service is left waiting for the rest.
    const std::string half = body.substr(0, body.size() / 2);
    const std::string by_length =
        post_with("content-length: " + std::to_string(body.size()) + "\r\n", half);
    char size[16];
    // Chunk sizes are written in hexadecimal: a body of 60 bytes is announced as 3c.
    std::snprintf(size, sizeof size, "%zx", body.size());
    const std::string by_chunks =
        post_with("transfer-encoding: chunked\r\n", std::string(size) + "\r\n" + half);
    // Taken before any broken connection is opened, so that the wait after the loop can tell when
    // they have all been released.
    std::size_t fds_before = settled_fd_count(service_->pid());

    for (const auto& [name, raw] : std::vector<std::pair<std::string, std::string>>{
             {"content-length", by_length}, {"chunked", by_chunks}}) {
        SCOPED_TRACE(name);
        {
            SCOPED_TRACE("the client half-closes");
            RawClient client(port_);
            ASSERT_TRUE(client.send(raw));
            expect_serving("while the body is pending");
            // A half-close ends the client's sending but leaves its receiving side open. The
            // service learns that the body will not be completed and can still deliver the 400.
            client.shutdown_write();
            auto answer = client.read_response(30s);
            ASSERT_TRUE(answer.has_value());
            EXPECT_EQ(answer->status_line, "HTTP/1.1 400 Bad Request");
            EXPECT_EQ(answer->body, "Failed to buffer the request body: partial message");
            EXPECT_EQ(answer->header("connection"), "close");
            EXPECT_TRUE(client.wait_closed(30s));
        }
        {
            SCOPED_TRACE("the client disconnects");
            RawClient client(port_);
            ASSERT_TRUE(client.send(raw));
            expect_serving("while the body is pending");
            // After a full close no answer can be read, so this case is judged by the later
            // checks: descriptors back to the earlier count and no container started.
            client.close();
        }
    }
    // The abandoned connections are let go of, and nothing ran.
    expect_fds_back_to(fds_before);
    expect_serving("after the broken bodies");
    EXPECT_TRUE(docker_.started().empty());
}

TEST_F(HostileHttp, PipelinedRequestsAreAnsweredInOrder) {
    struct Expected {
        std::string status_line;
        std::string body;
    };
    // The two runs have different outputs, hello from the reversed input and 42 from 6 times 7, so
    // answers given in the wrong order can't pass unnoticed.
    const std::string python_body = run_body("python", "print(input()[::-1])", "olleh");
    const std::string bash_body = run_body("bash", "read a b; echo $((a * b))", "6 7");
    // This text is 15 characters long and lacks `code`. The parser notices at the closing brace,
    // which is why the expected message names column 15.
    const std::string bad_json = R"({"lang":"bash"})";
    std::string raw =
        "GET /a HTTP/1.1\r\nhost: x\r\n\r\n" +
        post_with("content-length: " + std::to_string(bash_body.size()) + "\r\n", bash_body) +
        "OPTIONS /api/run HTTP/1.1\r\nhost: x\r\norigin: http://page.test\r\n"
        "access-control-request-method: POST\r\n\r\n"
        "GET /api/run HTTP/1.1\r\nhost: x\r\n\r\n" +
        post_with("content-length: " + std::to_string(bad_json.size()) + "\r\n", bad_json) +
        post_with("transfer-encoding: chunked\r\n",
                  [&] {
                      // The body goes out as one chunk with its size in hexadecimal, then the zero
                      // chunk that ends it. The next request in the pipeline starts directly
                      // behind that.
                      char size[16];
                      std::snprintf(size, sizeof size, "%zx", python_body.size());
                      return std::string(size) + "\r\n" + python_body + "\r\n0\r\n\r\n";
                  }()) +
        "HEAD /api/run HTTP/1.1\r\nhost: x\r\n\r\n"
        "POST /api/run/?q=1 HTTP/1.1\r\nhost: x\r\ncontent-length: 0\r\n\r\n"
        "GET /last HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n";
    // One entry for each request in `raw`, in the same order. A request added to one needs its
    // entry in the other at the same place.
    const std::vector<Expected> expected = {
        {"HTTP/1.1 404 Not Found", ""},
        {"HTTP/1.1 200 OK", success_envelope("42\n")},
        {"HTTP/1.1 200 OK", ""},
        {"HTTP/1.1 405 Method Not Allowed", ""},
        {"HTTP/1.1 422 Unprocessable Entity",
         "Failed to parse the request body as JSON: missing field `code` at line 1 column 15"},
        {"HTTP/1.1 200 OK", success_envelope("hello\n")},
        {"HTTP/1.1 405 Method Not Allowed", ""},
        {"HTTP/1.1 308 Permanent Redirect", ""},
        {"HTTP/1.1 404 Not Found", ""},
    };
    RawClient client(port_);
    ASSERT_TRUE(client.send(raw));
    // The pipeline's answers haven't been read yet at this point, so this also shows that a busy
    // connection doesn't hold up another one.
    expect_serving("while the pipeline's runs go on");
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("answer " + std::to_string(i));
        auto answer = client.read_response(60s);
        ASSERT_TRUE(answer.has_value()) << "the pipeline lost its answer";
        EXPECT_EQ(answer->status_line, expected[i].status_line);
        EXPECT_EQ(answer->body, expected[i].body);
        // Counting from 0, answer 6 belongs to the HEAD request. The number must move with it if
        // requests are added before it.
        if (i == 6) {
            // HEAD: the headers of the 405 without a body; nothing else may slip in.
            EXPECT_EQ(answer->header("content-length"), "0");
        }
    }
    EXPECT_TRUE(client.wait_closed(30s)) << "connection: close was not honoured";

    // 500 requests in one write: 500 answers in order, then the close.
    {
        SCOPED_TRACE("500 pipelined requests");
        std::string many;
        // Even numbers send a PUT to the run path, which gives 405, and odd numbers a GET for an
        // unknown path, which gives 404. Because the two alternate, one lost or doubled answer
        // makes the following ones mismatch.
        for (int i = 0; i < 499; ++i) {
            many += (i % 2 ? "GET /n" + std::to_string(i) + " HTTP/1.1\r\nhost: x\r\n\r\n"
                           : "PUT /api/run HTTP/1.1\r\nhost: x\r\ncontent-length: 0\r\n\r\n");
        }
        many += "GET /end HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n";
        RawClient bulk(port_);
        ASSERT_TRUE(bulk.send(many));
        int answered = 0;
        // Reading goes on until no further answer comes, so extra answers are counted as well as
        // missing ones. The request numbered 499 asks for the close that ends the loop.
        while (auto answer = bulk.read_response(30s)) {
            std::string want = answered == 499 || answered % 2 ? "HTTP/1.1 404 Not Found"
                                                               : "HTTP/1.1 405 Method Not Allowed";
            EXPECT_EQ(answer->status_line, want) << "answer " << answered;
            ++answered;
        }
        EXPECT_EQ(answered, 500);
    }

    // A refusal that leaves a body unread ends the pipeline after its answer.
    {
        SCOPED_TRACE("415 in the middle");
        // The 415 is decided by the content type, with two body bytes and another GET still behind
        // it. Nothing may follow that answer, so the empty `rest` below shows that GET /b was not
        // answered.
        RawClient cut(port_);
        ASSERT_TRUE(
            cut.send("GET /a HTTP/1.1\r\nhost: x\r\n\r\n"
                     "POST /api/run HTTP/1.1\r\nhost: x\r\ncontent-type: text/plain\r\n"
                     "content-length: 2\r\n\r\n{}"
                     "GET /b HTTP/1.1\r\nhost: x\r\n\r\n"));
        auto first = cut.read_response(30s);
        auto second = cut.read_response(30s);
        ASSERT_TRUE(first && second);
        EXPECT_EQ(first->status_line, "HTTP/1.1 404 Not Found");
        EXPECT_EQ(second->status_line, "HTTP/1.1 415 Unsupported Media Type");
        EXPECT_EQ(second->header("connection"), "close");
        std::string rest;
        EXPECT_TRUE(cut.wait_closed(30s, &rest));
        EXPECT_EQ(rest, "");
    }
    expect_serving("after the pipelines");
}

TEST_F(HostileHttp, SlowAndIdleClientsAreCutOffWhileOthersAreServed) {
    // A: request headers at one byte a second (slowloris). B: a keep-alive
    // connection idle after its answer. C: connected, never sends. D: a body
    // at one byte a second. A, B and C end at the 30 s header/idle time-out,
    // D at the 60 s body time-out; meanwhile a probe goes every second.
    RawClient slow_headers(port_);
    RawClient idle_after_answer(port_);
    RawClient silent(port_);
    RawClient slow_body(port_);
    // This client completes one exchange first, so that it tests the idle time between requests
    // and not the wait for a first one.
    ASSERT_TRUE(idle_after_answer.send("GET /first HTTP/1.1\r\nhost: x\r\n\r\n"));
    auto first = idle_after_answer.read_response(30s);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->status_line, "HTTP/1.1 404 Not Found");
    // These 237 bytes contain no blank line, so the request would be incomplete even if all were
    // sent. At one byte a second they also outlast the 120 s loop.
    const std::string header_bytes =
        "GET /slow HTTP/1.1\r\nhost: x\r\nx-slow: " + std::string(200, 's');
    // The padding makes the body longer than 200 bytes, too long to finish within the 60 s body
    // time-out at one byte a second. JSON allows trailing spaces, so the body stays valid.
    const std::string body = run_body("bash", "echo slow") + std::string(200, ' ');
    // The headers go out complete in one piece, so that this connection meets the body time-out
    // and not the one for headers.
    ASSERT_TRUE(
        slow_body.send(post_with("content-length: " + std::to_string(body.size()) + "\r\n", "")));

    // Holds plain pointers to the clients and strings above, which must outlive the vector. A null
    // `bytes` means that the client sends nothing during the loop.
    struct Watched {
        const char* name;
        RawClient* client;
        const std::string* bytes;  // trickled one a second, or none
        std::size_t sent = 0;
        bool closed = false;
        std::string received;
    };
    std::vector<Watched> watched = {
        {"slow headers", &slow_headers, &header_bytes, 0, false, {}},
        {"idle after an answer", &idle_after_answer, nullptr, 0, false, {}},
        {"silent", &silent, nullptr, 0, false, {}},
        {"slow body", &slow_body, &body, 0, false, {}}};
    int probes = 0, probes_answered = 0;
    auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 120s) {
        bool all_closed = true;
        for (Watched& w : watched) {
            if (w.closed) continue;
            // A closed connection also counts as readable, so waiting for the close tells an
            // ending from plain data and collects any bytes sent before it.
            if (w.client->readable()) {
                std::string rest;
                w.closed = w.client->wait_closed(1s, &rest);
                w.received = rest;
                if (w.closed) continue;
            }
            if (w.bytes && w.sent < w.bytes->size()) {
                // A send that fails is taken as the service having ended the connection, which may
                // be noticed here before the check above sees it.
                if (!w.client->send(w.bytes->substr(w.sent, 1))) {
                    w.closed = true;
                    continue;
                }
                ++w.sent;
            }
            // Reached only by a connection that is still open, since each branch that finds one
            // closed continues with the next.
            all_closed = false;
        }
        if (all_closed) break;
        ++probes;
        if (probe(port_)) ++probes_answered;
        std::this_thread::sleep_for(1s);
    }
    for (const Watched& w : watched) {
        SCOPED_TRACE(w.name);
        EXPECT_TRUE(w.closed) << "still open after two minutes";
        if (w.bytes) {
            EXPECT_LT(w.sent, w.bytes->size()) << "it could finish its request";
        }
        // A time-out ends the connection without an answer.
        EXPECT_EQ(w.received, "");
    }
    // The slow body should keep the loop running for about 60 s, at a little over a second a
    // round. The floor of 25 leaves room for slow probes and still catches an early cut-off.
    EXPECT_GE(probes, 25) << "the slow clients were cut off too early to tell";
    EXPECT_EQ(probes_answered, probes) << "others were not served meanwhile";
    expect_serving("after the slow clients");
    std::printf(
        "[reliability] slow clients: %d probes sent, %d answered; bytes trickled: "
        "headers %zu, body %zu\n",
        probes, probes_answered, watched[0].sent, watched[3].sent);
}

TEST_F(HostileHttp, ThousandIdleConnectionsDoNotStopTheService) {
    // The test's own descriptors: 1,000 clients and their spare.
    rlimit own{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max < 1200) GTEST_SKIP() << "the hard limit on open files is below 1200";
    // Resource limits belong to the whole test process, so the original values are kept here and
    // put back at the end for the tests that follow.
    const rlimit saved = own;
    own.rlim_cur = own.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);

    // A service started with a soft limit of 256 raises it to the hard limit.
    service_.reset();
    // A child process inherits these limits, so the soft limit is lowered just for the start of
    // the service. The old service was ended first, which frees the port for the new one.
    rlimit low = own;
    low.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    service_ = std::make_unique<ServiceProcess>(
        dir_.path(), std::map<std::string, std::string>{{"PORT", std::to_string(port_)},
                                                        {"PATH", docker_.path_env()},
                                                        {"RUN_WARM_PER_SHAPE", "0"}});
    // Raised again right after the start, because this process needs over 1,000 descriptors for
    // its own clients.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
    service_->wait_ready(port_);
    auto [soft, hard] = open_files_limits(service_->pid());
    EXPECT_EQ(soft, hard) << "the service kept a soft limit below the hard one";
    EXPECT_EQ(hard, std::to_string(own.rlim_max));

    const pid_t pid = service_->pid();
    const std::size_t fds_before = settled_fd_count(pid);
    // The service is a new process, so the baselines from SetUp no longer apply. TearDown compares
    // against these values.
    fds_at_start_ = fds_before;
    threads_at_start_ = settled_count(pid, "task");
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 1000; ++i) idle.push_back(std::make_unique<RawClient>(port_));
    // All of them taken by the service, not left waiting in the listen queue.
    std::size_t fds_held = 0;
    EXPECT_TRUE(wait_until(
        [&] { return (fds_held = count_proc_entries(pid, "fd")) >= fds_before + 1000; }, 30s))
        << fds_held << " descriptors, " << fds_before << " before";

    expect_serving("with 1,000 idle connections");
    HttpResponse run = http_exchange(port_, post_run(run_body("bash", "echo $((1 + 1))")));
    EXPECT_EQ(run.body, success_envelope("2\n")) << "a run with 1,000 idle connections";
    // First, middle and last connection stand for the thousand. They have sent nothing since
    // connecting and fall under the 30 s limit for silent clients, so slower steps placed before
    // this loop could find them already closed.
    for (std::size_t i : {std::size_t{0}, std::size_t{499}, std::size_t{999}}) {
        SCOPED_TRACE("idle connection " + std::to_string(i));
        ASSERT_TRUE(idle[i]->send("GET /late HTTP/1.1\r\nhost: x\r\n\r\n"));
        auto answer = idle[i]->read_response(30s);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->status_line, "HTTP/1.1 404 Not Found");
    }
    idle.clear();
    expect_fds_back_to(fds_before);
    expect_serving("after the idle connections left");
    std::printf(
        "[reliability] 1000 idle connections: service fds %zu before, %zu held, %zu after\n",
        fds_before, fds_held, count_proc_entries(pid, "fd"));

    // Out of descriptors: with a limit just above what it holds, the service
    // can't accept the next clients; it pauses, goes on, and serves again once
    // they have left.
    rlimit tight{fds_before + 40, fds_before + 40};
    // Changes the limit of the running service from outside. If it held 20 descriptors, the limit
    // would be 60, leaving room for about 40 of the 200 clients. The hard limit is lowered too, so
    // an unprivileged service can't raise its soft limit back.
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);
    std::vector<std::unique_ptr<RawClient>> flood;
    for (int i = 0; i < 200; ++i) flood.push_back(std::make_unique<RawClient>(port_));
    // The clients must stay connected until the log shows the failure, since each one that leaves
    // gives a descriptor back.
    EXPECT_TRUE(wait_until(
        [&] { return service_->out().find("accept failed: ") != std::string::npos; }, 30s))
        << service_->out();
    flood.clear();
    EXPECT_TRUE(process_alive(pid));
    EXPECT_TRUE(wait_until([&] { return probe(port_); }, 60s, 1s)) << "no recovery";
    std::string out = service_->out();
    std::size_t pauses = 0;
    // Searching from one past the last match finds each log entry once. The count is printed for
    // information and not checked.
    for (auto at = out.find("accept failed: "); at != std::string::npos;
         at = out.find("accept failed: ", at + 1)) {
        ++pauses;
    }
    std::printf(
        "[reliability] out of descriptors: 200 clients against a limit of %zu, %zu "
        "accept pauses logged, served again afterwards\n",
        static_cast<std::size_t>(tight.rlim_cur), pauses);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

TEST_F(HostileHttp, ClientsThatLeaveInTheMiddleOfARun) {
    const std::size_t fds_before = settled_fd_count(service_->pid());
    // Waits until the engine was asked for the n-th container of this test.
    const auto wait_started = [&](std::size_t n) {
        return wait_until([&] { return docker_.started().size() >= n; }, 60s);
    };
    {
        SCOPED_TRACE("hangs up while its run prints 3 MiB");
        RawClient client(port_);
        // The sleep gives the client time to leave before the output starts. 3145728 zero bytes
        // are then turned into as many x characters, so the service collects 3 MiB for a client
        // that has gone.
        ASSERT_TRUE(client.send(
            post_run(run_body("bash", "sleep 1; head -c 3145728 /dev/zero | tr '\\0' x"))));
        // The hang-up must wait until the container was asked for. Closing earlier could end the
        // request before its run began, which is another case and would upset the count of three
        // below.
        ASSERT_TRUE(wait_started(1));
        client.close();
        expect_serving("while the abandoned run goes on");
    }
    {
        SCOPED_TRACE("hangs up while its run waits past the time limit");
        RawClient client(port_);
        ASSERT_TRUE(client.send(post_run(run_body("bash", "sleep 60"))));
        ASSERT_TRUE(wait_started(2));
        client.close();
        expect_serving("while the abandoned run goes on");
    }
    {
        SCOPED_TRACE("half-closes after its request and still reads the answer");
        RawClient client(port_);
        ASSERT_TRUE(client.send(post_run(run_body("bash", "sleep 1; echo kept"))));
        // The request is already complete when the sending side ends, so this must not be taken
        // for a client that has left, unlike the half-close in the middle of a body.
        client.shutdown_write();
        auto answer = client.read_response(60s);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->body, success_envelope("kept\n"));
        EXPECT_TRUE(client.wait_closed(30s));
    }
    // Each abandoned run still ends: its container goes, by itself or by its
    // timer at the limit, and the service holds nothing more than before.
    const std::vector<std::string> started = docker_.started();
    ASSERT_EQ(started.size(), 3u);
    EXPECT_TRUE(containers_gone(started, 60s)) << "a run's container never went";
    // Looked up by name, so containers that belong to something else on the same machine don't
    // affect the result.
    auto left = existing_containers();
    for (const std::string& name : started) EXPECT_EQ(left.count(name), 0u) << name;
    expect_fds_back_to(fds_before);
    expect_serving("after the abandoned runs");
}

}  // namespace
}  // namespace zembo_test
