// GET /api/v2/connect against the real engine, under runc and (the .gvisor twin) gVisor:
// output that arrives while the program runs, input while it waits for it, its end, signals,
// a client that goes away, the run's limits, and the refusals with their close codes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service_process.hpp"

namespace zembo_test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A message the service sent, and when it came.
struct Received {
    json::object message;
    // Taken after the message has been read and parsed, so it tells when the client took the
    // message, which is later than its arrival if the test was busy elsewhere.
    Clock::time_point at;
};

// A console's client: Beast's synchronous WebSocket client on loopback.
class ConsoleClient {
public:
    // Connecting and the handshake use the throwing overloads, so a constructed client is an open
    // console; a refused connection or upgrade ends the test with an exception.
    explicit ConsoleClient(int port) : ws_(io_) {
        tcp::resolver resolver(io_);
        asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
        // A service that never answers fails the test instead of holding it.
        timeval wait{120, 0};
        ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        ws_.handshake("127.0.0.1:" + std::to_string(port), "/api/v2/connect");
        // Everything sent from here on goes out as text messages, the kind the service takes JSON
        // in.
        ws_.text(true);
    }

    void send(const json::object& message) { send_text(json::serialize(message)); }
    void send_text(const std::string& text) {
        // The error is dropped on purpose: the service may close while a test is still sending, as
        // the refusals make it do. What happened is then learned from the reads, which still
        // deliver the error message and the close.
        boost::system::error_code ec;
        ws_.write(asio::buffer(text), ec);
    }
    void send_binary(const std::string& bytes) {
        // The mode belongs to the stream and not to one write, so it is set back to text
        // afterwards; otherwise each later send() would go out as binary too.
        ws_.binary(true);
        boost::system::error_code ec;
        ws_.write(asio::buffer(bytes), ec);
        ws_.text(true);
    }

    // The next message, or nothing once the service has closed (close_code() and close_text() then
    // say how).
    std::optional<Received> next() {
        // A read appends one whole message to its buffer, so a new buffer for each call keeps
        // messages apart.
        beast::flat_buffer buffer;
        boost::system::error_code ec;
        ws_.read(buffer, ec);
        // Any read error counts as the end, not just a close from the service. If the connection
        // broke without a close frame, close_code() is 0 and an expected code such as 1000 does
        // not match.
        if (ec) {
            closed_ = true;
            return std::nullopt;
        }
        // Text that is not JSON, or JSON that is not an object, throws here and fails the test.
        Received received{json::parse(beast::buffers_to_string(buffer.data())).as_object(),
                          Clock::now()};
        // output(), first() and messages() look at this record alone, so they know nothing of a
        // message until next() has read it.
        messages_.push_back(received);
        return received;
    }

    // Reads until the service's messages of `stream` ("stdout"/"stderr") hold `text`; false
    // when the connection closed first.
    bool wait_for_output(const std::string& text, const char* stream = "stdout") {
        // What was read earlier is searched before blocking for more, and the joined text is
        // searched each time, so a text spread over messages ("Hello, " and then "Ada!") is still
        // found. Only messages of the step "run" count. When a read was needed, messages().back()
        // is the one that completed the text.
        while (output(stream).find(text) == std::string::npos) {
            if (!next()) return false;
        }
        return true;
    }

    // Reads everything until the service closes.
    void read_to_close() {
        // The flag keeps a client that has already seen the close from reading the finished
        // connection again.
        while (!closed_ && next()) {
        }
    }

    // What the service's messages of `stream` and `step` said, joined.
    std::string output(const char* stream = "stdout", const char* step = "run") const {
        std::string text;
        for (const Received& received : messages_) {
            // The type is tested first because at() throws on a missing member: messages of other
            // types need have neither `step` nor `data`.
            if (received.message.at("type") == stream && received.message.at("step") == step) {
                text += received.message.at("data").as_string();
            }
        }
        return text;
    }

    // The first message of `type`, if any came.
    std::optional<Received> first(const char* type) const {
        for (const Received& received : messages_) {
            if (received.message.at("type") == type) return received;
        }
        return std::nullopt;
    }

    // The service's close: its code and its reason.
    int close_code() const { return ws_.reason().code; }
    std::string close_text() const {
        return std::string(ws_.reason().reason.data(), ws_.reason().reason.size());
    }
    const std::vector<Received>& messages() const { return messages_; }

    // Closes as a client that leaves does: the close handshake, or the connection dropped.
    void close() {
        boost::system::error_code ec;
        // This sends the close frame and then waits for the service's own, discarding any message
        // still on its way; those never reach messages_.
        ws_.close(websocket::close_code::normal, ec);
    }
    void drop() {
        boost::system::error_code ec;
        // Closes the socket beneath the WebSocket, so no close frame is sent and the service sees
        // nothing but the connection ending.
        ws_.next_layer().close(ec);
    }

private:
    // Must stay declared before ws_, which is built on it and has to be destroyed before it.
    asio::io_context io_;
    websocket::stream<tcp::socket> ws_;
    std::vector<Received> messages_;
    // Set by next() alone; close() and drop() leave it false.
    bool closed_ = false;
};

json::object run_request(const std::string& lang, const std::string& code) {
    return json::object{{"lang", lang}, {"code", code}};
}

json::object stdin_message(const std::string& data) {
    return json::object{{"type", "stdin"}, {"data", data}};
}

class Console : public ::testing::Test {
protected:
    // Each test calls this itself, once it knows its settings, and before it makes a client. The
    // map is taken by value because PORT is added to it, replacing any PORT the caller gave.
    void start(std::map<std::string, std::string> env = {}) {
        prepare_workdir(dir_.path());
        port_ = free_port();
        env["PORT"] = std::to_string(port_);
        service_ = std::make_unique<ServiceProcess>(dir_.path(), std::move(env));
        service_->wait_ready(port_);
    }

    // The run's end message, checked to be the last before the close 1000 "done".
    json::object expect_done(ConsoleClient& client) {
        // Reading up to the close also means that output() is complete when this returns, which is
        // why callers compare whole outputs after it and not before.
        client.read_to_close();
        EXPECT_EQ(client.close_code(), static_cast<int>(websocket::close_code::normal));
        EXPECT_EQ(client.close_text(), "done");
        if (client.messages().empty() || client.messages().back().message.at("type") != "end") {
            ADD_FAILURE() << "no end message last";
            // The function returns a value, so it cannot use an ASSERT macro to stop the test. The
            // empty object does it instead: the caller's first end.at() throws.
            return {};
        }
        return client.messages().back().message;
    }

    // Members are destroyed in reverse order, so the service goes before the directory it was
    // started in.
    TempDir dir_;
    int port_ = 0;
    std::unique_ptr<ServiceProcess> service_;
};

TEST_F(Console, OutputArrivesWhileTheProgramRuns) {
    start();
    struct Case {
        const char* lang;
        const char* code;
    };
    // The Python and C programs flush after the first line because their libraries may hold output
    // back until exit; that would hide whether the service passes it on at once.
    const Case cases[] = {
        {"python", "import time\nprint('first', flush=True)\ntime.sleep(2)\nprint('second')"},
        {"bash", "echo first\nsleep 2\necho second"},
        {"c",
         "#include <stdio.h>\n#include <unistd.h>\n"
         "int main(void) { puts(\"first\"); fflush(stdout); sleep(2); puts(\"second\"); }"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lang);
        ConsoleClient client(port_);
        client.send(run_request(c.lang, c.code));
        ASSERT_TRUE(client.wait_for_output("first"));
        // The message that completed "first" is the last one read so far, so this is when that
        // line reached the client.
        const Clock::time_point first = client.messages().back().at;
        const json::object end = expect_done(client);
        const auto ended = client.messages().back().at;
        // The program sleeps 2 seconds between its lines; the 500 ms of slack covers a first line
        // that is itself slow to arrive. Output held back until the end would bring the two times
        // almost together.
        EXPECT_GE(ended - first, std::chrono::milliseconds(1500));
        EXPECT_EQ(client.output(), "first\nsecond\n");
        EXPECT_EQ(end.at("step"), "run");
        EXPECT_EQ(end.at("exit_code"), 0) << json::serialize(end);
        EXPECT_EQ(end.at("timed_out"), false);
    }
}

TEST_F(Console, ACharacterIsNeverSplitBetweenMessages) {
    start();
    struct Case {
        const char* name;
        const char* code;
        const char* output;
    };
    // The bytes E4 B8 AD are one character in UTF-8, and EF BF BD is the replacement character. FF
    // can begin no character, so it is replaced; E4 B8 with nothing after it becomes one
    // replacement, not two.
    const Case cases[] = {
        // Written in two pieces with a pause between: the first piece's byte waits for the rest.
        {"a character over two writes", "printf 'a\\xe4'; sleep 0.5; printf '\\xb8\\xad\\n'",
         "a\xE4\xB8\xAD\n"},
        {"an invalid byte", "printf 'a\\xff b\\n'", "a\xEF\xBF\xBD b\n"},
        {"a character the program never ends", "printf 'a\\xe4\\xb8'", "a\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleClient client(port_);
        client.send(run_request("bash", c.code));
        expect_done(client);
        // The joined text shows a split: halves sent in separate messages would come out as
        // replacements, or would fail the read, since Beast rejects text messages that are not
        // valid UTF-8.
        EXPECT_EQ(client.output(), c.output);
    }
}

TEST_F(Console, ConsolesCountUnderTheirOwnLabel) {
    // Chosen before the start because the service gets it through its environment and the test
    // needs it again to fetch the page.
    const int metrics_port = free_port();
    start({{"METRICS_PORT", std::to_string(metrics_port)}});
    {
        ConsoleClient client(port_);
        client.send(run_request("bash", "echo hi"));
        expect_done(client);
    }
    {
        ConsoleClient client(port_);
        // An unknown language is refused without an end message, so expect_done() does not fit
        // here. The run counts as "error".
        client.send(run_request("nolang", "x"));
        client.read_to_close();
    }
    const std::string page =
        metrics_page_with(metrics_port, {"zembo_runs_total{api=\"console\",outcome=\"ran\"} 1",
                                         "zembo_runs_total{api=\"console\",outcome=\"error\"} 1"});
    EXPECT_NE(page.find("zembo_runs_total{api=\"console\",outcome=\"ran\"} 1"), std::string::npos)
        << page;
    EXPECT_NE(page.find("zembo_runs_total{api=\"console\",outcome=\"error\"} 1"),
              std::string::npos);
    // The console's run must not also be counted under the HTTP APIs, whose counters are expected
    // on the page at 0.
    for (const char* api : {"v1", "v2"}) {
        EXPECT_NE(page.find(std::string("zembo_runs_total{api=\"") + api + "\",outcome=\"ran\"} 0"),
                  std::string::npos)
            << api;
    }
}

TEST_F(Console, AnExchangeOfPromptAnswerAndReply) {
    start();
    struct Case {
        const char* lang;
        const char* code;
    };
    const Case cases[] = {
        {"python", "name = input('Your name? ')\nprint('Hello, ' + name + '!')"},
        {"c",
         "#include <stdio.h>\n#include <string.h>\n"
         "int main(void) { char name[64]; printf(\"Your name? \"); fflush(stdout);\n"
         "  if (!fgets(name, sizeof name, stdin)) return 1; name[strcspn(name, \"\\n\")] = 0;\n"
         "  printf(\"Hello, %s!\\n\", name); return 0; }"},
        {"bash", "printf 'Your name? '\nread -r name\necho \"Hello, $name!\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lang);
        ConsoleClient client(port_);
        client.send(run_request(c.lang, c.code));
        // The prompt comes before any answer is given: the program waits on its input.
        ASSERT_TRUE(client.wait_for_output("Your name? "));
        // The newline is what completes the line each program is reading. No stdin_end follows, so
        // the program has to get its answer while its input is still open.
        client.send(stdin_message("Ada\n"));
        ASSERT_TRUE(client.wait_for_output("Hello, Ada!\n"));
        const json::object end = expect_done(client);
        EXPECT_EQ(client.output(), "Your name? Hello, Ada!\n");
        EXPECT_EQ(end.at("exit_code"), 0) << json::serialize(end);
    }
}

TEST_F(Console, InputInManySmallMessagesAndItsEnd) {
    start();
    struct Case {
        const char* name;
        const char* lang;
        const char* code;
        std::string first_input;  // the run request's `input`
        std::vector<std::string> pieces;
        std::string output;
    };
    std::vector<std::string> letters;
    // The constructor (1, c) makes a string of one character, so the twelve characters of the
    // line, newline included, become twelve messages.
    for (char c : std::string("hello world\n")) letters.emplace_back(1, c);
    std::vector<std::string> lines;
    std::string numbered;
    // The messages and the expected replies are built together, so "7\n" is answered by "got 7\n".
    for (int i = 1; i <= 100; ++i) {
        lines.push_back(std::to_string(i) + "\n");
        numbered += "got " + std::to_string(i) + "\n";
    }
    // Each program reads until its input ends. In the C case the request's "abc" and the messages
    // "de" and "f" have to arrive as one input of 6 bytes, so losing or repeating a piece changes
    // the count.
    const Case cases[] = {
        {"a line in one-letter messages, read to its end", "python",
         "import sys\ndata = sys.stdin.read()\nprint(len(data), repr(data))", "", letters,
         "12 'hello world\\n'\n"},
        {"a hundred lines read as they come", "bash",
         "while read -r line; do echo \"got $line\"; done\necho eof", "", lines,
         numbered + "eof\n"},
        {"the request's input first, then more",
         "c",
         "#include <stdio.h>\nint main(void) { long n = 0; while (getchar() != EOF) ++n;\n"
         "  printf(\"%ld\\n\", n); return 0; }",
         "abc",
         {"de", "f"},
         "6\n"},
        {"no input at all, then its end", "bash", "wc -c", "", {}, "0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleClient client(port_);
        json::object request = run_request(c.lang, c.code);
        if (!c.first_input.empty()) request["input"] = c.first_input;
        client.send(request);
        // Sent without waiting for a sign of the program, so pieces may arrive before it runs, for
        // C even during its build, and must be kept in order. The longest case sends 102 messages
        // with its request and stdin_end, below the 200 a second that the service accepts.
        for (const std::string& piece : c.pieces) client.send(stdin_message(piece));
        // Without this the programs would go on waiting for input and no end message would come.
        client.send(json::object{{"type", "stdin_end"}});
        const json::object end = expect_done(client);
        EXPECT_EQ(client.output(), c.output);
        EXPECT_EQ(end.at("exit_code"), 0) << json::serialize(end);
    }
}

TEST_F(Console, ASignalReachesAProgramThatHandlesIt) {
    start();
    struct Case {
        const char* lang;
        const char* code;
        const char* handled;
    };
    const Case cases[] = {
        // It says it is ready inside the `try`: a signal right after the line would
        // otherwise come before the handler's block begins.
        {"python",
         "import sys, time\n"
         "try:\n    print('ready', flush=True)\n    while True: time.sleep(0.1)\n"
         "except KeyboardInterrupt:\n    print('interrupted')\n    sys.exit(3)",
         "interrupted\n"},
        // It waits in the `wait` builtin, which a trapped signal ends at once. (A loop of
        // foreground `sleep`s would lose the signal now and then: a shell that gets SIGINT
        // while a child it waits for exits normally takes it as handled by the child.)
        {"bash", "trap 'echo trapped; exit 3' INT\necho ready\nsleep 30 & wait", "trapped\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lang);
        ConsoleClient client(port_);
        client.send(run_request(c.lang, c.code));
        // A signal sent before this line could arrive before the program has set up its handling.
        ASSERT_TRUE(client.wait_for_output("ready\n"));
        client.send(json::object{{"type", "signal"}, {"signal", "SIGINT"}});
        const json::object end = expect_done(client);
        EXPECT_EQ(client.output(), std::string("ready\n") + c.handled);
        // The handlers themselves exit with 3, so this code shows that the handler ran to its end
        // and the program was not simply killed by the signal.
        EXPECT_EQ(end.at("exit_code"), 3) << json::serialize(end);
    }
    // SIGKILL is not handled: the program ends by it.
    ConsoleClient client(port_);
    client.send(run_request("bash", "echo ready\nsleep 30"));
    ASSERT_TRUE(client.wait_for_output("ready\n"));
    client.send(json::object{{"type", "signal"}, {"signal", "SIGKILL"}});
    const json::object end = expect_done(client);
    // 9 is the number of SIGKILL: the end names the signal that ended the program.
    EXPECT_EQ(end.at("signal"), 9) << json::serialize(end);
}

TEST_F(Console, AClientThatLeavesEndsItsRunsContainer) {
    // No box waits ahead: the run's container is the only one the instance has.
    start({{"RUN_WARM_TOTAL", "0"}});
    for (const bool handshake : {true, false}) {
        SCOPED_TRACE(handshake ? "a close handshake" : "the connection dropped");
        ConsoleClient client(port_);
        client.send(run_request("bash", "echo started\nsleep 60"));
        ASSERT_TRUE(client.wait_for_output("started\n"));
        // The engine may list the container as running a moment after its program wrote.
        std::vector<std::string> boxes;
        // The list is fetched before the clock is looked at, so `boxes` holds the latest answer
        // even when the time runs out.
        for (const auto until = Clock::now() + std::chrono::seconds(10);
             (boxes = running_boxes(port_)).size() != 1 && Clock::now() < until;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Without a container seen here, the check that it has gone would pass with nothing
        // proved.
        ASSERT_EQ(boxes.size(), 1u);
        // Taken before leaving, because close() waits for the service's answer and that time
        // belongs to the measurement.
        const auto left = Clock::now();
        if (handshake) {
            client.close();
        } else {
            client.drop();
        }
        // The state, waited for with a generous bound; the time it took is reported.
        const auto bound = left + std::chrono::seconds(10);
        // The program sleeps for 60 seconds, so a container that is gone within 10 did not go
        // because its program had finished.
        while (!running_boxes(port_).empty() && Clock::now() < bound) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - left);
        RecordProperty(handshake ? "gone_after_close_ms" : "gone_after_drop_ms",
                       static_cast<int>(took.count()));
        std::printf("container gone %lld ms after the client left\n",
                    static_cast<long long>(took.count()));
        EXPECT_TRUE(running_boxes(port_).empty());
    }
}

TEST_F(Console, TheRunsLimitsHoldAsForTheSecondApi) {
    start({{"RUN_OUTPUT_LIMIT", "10000"}});
    {
        SCOPED_TRACE("the time limit");
        ConsoleClient client(port_);
        json::object request = run_request("bash", "echo before\nsleep 30");
        // One second against a program that sleeps for 30. Reaching the limit is still an ordinary
        // end: an end message and the close 1000 "done", with a null exit code because the program
        // never exited by itself.
        request["timeout"] = 1;
        client.send(request);
        const json::object end = expect_done(client);
        EXPECT_EQ(client.output(), "before\n");
        EXPECT_EQ(end.at("timed_out"), true) << json::serialize(end);
        EXPECT_EQ(end.at("exit_code"), nullptr);
        EXPECT_GE(end.at("time_ms").as_int64(), 1000);
    }
    struct Cap {
        const char* name;
        const char* code;
        const char* stream;
    };
    // Neither program stops by itself, so the end message comes only if the service ends the run
    // at the cap.
    const Cap caps[] = {
        {"stdout past its cap", "yes", "stdout"},
        // Three-byte characters across the cap: the cut one is not sent.
        {"stderr past its cap, cut inside a character",
         "while :; do printf '\xE4\xB8\xAD' >&2; done", "stderr"},
    };
    for (const Cap& cap : caps) {
        SCOPED_TRACE(cap.name);
        ConsoleClient client(port_);
        client.send(run_request("bash", cap.code));
        const json::object end = expect_done(client);
        const std::string output = client.output(cap.stream);
        EXPECT_LE(output.size(), 10000u);
        // The output must nearly fill the cap: a run cut far too early would satisfy the upper
        // bound alone.
        EXPECT_GE(output.size(), 9000u);
        EXPECT_EQ(end.at("truncated"), true) << json::serialize(end);
        if (std::string(cap.stream) == "stderr") {
            // 10000 is 3 * 3333 + 1, so the cap falls one byte into a character and at most 9999
            // bytes can be whole ones. The cut character is left out, not replaced as a program's
            // own unfinished character is.
            EXPECT_EQ(output.size() % 3, 0u);
            EXPECT_EQ(output.find("\xEF\xBF\xBD"), std::string::npos);
        }
    }
}

TEST_F(Console, AFailedBuildEndsWithTheBuildsFacts) {
    start();
    ConsoleClient client(port_);
    client.send(run_request("c", "int main(void) { return undeclared; }"));
    // A failed build is a result and not a refusal, so it too closes with 1000 "done"; the step
    // tells it from a run.
    const json::object end = expect_done(client);
    EXPECT_EQ(end.at("step"), "build") << json::serialize(end);
    EXPECT_NE(end.at("exit_code"), 0);
    EXPECT_NE(client.output("stderr", "build").find("undeclared"), std::string::npos);
    // No output under the step "run" shows that nothing was started after the failed build.
    EXPECT_EQ(client.output("stdout", "run") + client.output("stderr", "run"), "");
}

TEST_F(Console, RefusalsCloseWithTheirCodeAndReason) {
    start();
    struct Case {
        const char* name;
        std::vector<std::string> texts;  // sent in order; the first is the run request
        const char* kind;
        websocket::close_code code;
        const char* reason;  // a part of it
    };
    // A valid run that lasts 30 seconds, so the messages after it meet a console that is still
    // open. The program never reads its input, so the total has to be counted on what was sent.
    const std::string waits = json::serialize(run_request("bash", "sleep 30"));
    const std::string piece(65536, 'x');
    std::vector<std::string> too_much{waits};
    // Sixteen pieces of 65536 bytes make exactly 1048576, the limit; the seventeenth goes over it.
    for (int i = 0; i < 17; ++i) too_much.push_back(json::serialize(stdin_message(piece)));
    std::vector<std::string> too_fast{waits};
    // 300 messages sent back to back pass the 200 a second, while their 300 bytes stay far below
    // the input's total.
    for (int i = 0; i < 300; ++i) too_fast.push_back(json::serialize(stdin_message("x")));
    const Case cases[] = {
        {"no JSON", {"{"}, "malformed_json", websocket::close_code::policy_error, "JSON"},
        {"no language",
         {"{\"code\":\"x\"}"},
         "bad_member",
         websocket::close_code::policy_error,
         "lang"},
        {"an unknown language",
         {json::serialize(run_request("nolang", "x"))},
         "unknown_language",
         websocket::close_code::policy_error,
         "nolang"},
        {"tests",
         {"{\"lang\":\"bash\",\"code\":\"cat\",\"tests\":[{\"input\":\"a\"}]}"},
         "bad_member",
         websocket::close_code::policy_error,
         "tests"},
        {"a time limit over the template's",
         {"{\"lang\":\"bash\",\"code\":\"cat\",\"timeout\":100000}"},
         "bad_member",
         websocket::close_code::policy_error,
         "timeout"},
        {"an unknown message type",
         {waits, "{\"type\":\"nope\"}"},
         "bad_member",
         websocket::close_code::policy_error,
         "type"},
        {"an unknown signal",
         {waits, "{\"type\":\"signal\",\"signal\":\"SIGSTOP\"}"},
         "bad_member",
         websocket::close_code::policy_error,
         "SIGINT"},
        {"input over its total", too_much, "too_large", websocket::close_code::policy_error,
         "input over 1048576 bytes"},
        {"messages over their rate", too_fast, "bad_member", websocket::close_code::policy_error,
         "more than 200 messages in a second"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleClient client(port_);
        // The service may close before the last of these is written; send_text() ignores the
        // failed writes, and the refusal is read below.
        for (const std::string& text : c.texts) client.send_text(text);
        client.read_to_close();
        const auto error = client.first("error");
        // An assertion that stops the test, because the next line dereferences the value.
        ASSERT_TRUE(error);
        EXPECT_EQ(error->message.at("kind"), c.kind) << json::serialize(error->message);
        EXPECT_EQ(client.close_code(), static_cast<int>(c.code));
        EXPECT_NE(client.close_text().find(c.reason), std::string::npos) << client.close_text();
        // A close frame carries at most 125 bytes, two of them the code, which leaves 123 for the
        // reason.
        EXPECT_LE(client.close_text().size(), 123u);
        EXPECT_FALSE(client.first("end"));
    }
    {
        SCOPED_TRACE("a binary message");
        ConsoleClient client(port_);
        // The content is a valid run request, so the kind of message is the one thing left to
        // refuse.
        client.send_binary(waits);
        client.read_to_close();
        EXPECT_EQ(client.close_code(), static_cast<int>(websocket::close_code::policy_error));
        EXPECT_EQ(client.close_text(), "messages must be JSON text");
    }
}

TEST_F(Console, WithoutAnUpgradeThereIsNoConsole) {
    start();
    struct Case {
        const char* request;
        const char* status_line;
        const char* header;
        const char* value;
    };
    const Case cases[] = {
        {"GET /api/v2/connect HTTP/1.1\r\nhost: x\r\n\r\n", "HTTP/1.1 426 Upgrade Required",
         "upgrade", "websocket"},
        {"POST /api/v2/connect HTTP/1.1\r\nhost: x\r\ncontent-length: 0\r\n\r\n",
         "HTTP/1.1 405 Method Not Allowed", "allow", "GET"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        // The requests are sent as plain HTTP because ConsoleClient always asks for the upgrade
        // and throws when it is refused.
        const HttpResponse response = http_exchange(port_, c.request);
        EXPECT_EQ(response.status_line, c.status_line);
        EXPECT_EQ(response.header(c.header), c.value);
    }
}

TEST_F(Console, AFullLineIsTryAgainLater) {
    // One run at a time and no places to wait, so a second request cannot be queued and has to be
    // refused.
    start({{"RUNS_IN_FLIGHT", "1"}, {"RUNS_WAITING_LIMIT", "0"}});
    ConsoleClient running(port_);
    running.send(run_request("bash", "echo started\nsleep 30"));
    // The first run must be seen running before the second client asks, or the second could take
    // the only place.
    ASSERT_TRUE(running.wait_for_output("started\n"));
    ConsoleClient refused(port_);
    refused.send(run_request("bash", "echo never"));
    refused.read_to_close();
    const auto error = refused.first("error");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message.at("kind"), "line_full");
    // A code of its own, unlike the policy error of a bad request: the same request may succeed
    // later.
    EXPECT_EQ(refused.close_code(), static_cast<int>(websocket::close_code::try_again_later));
    // Leaving ends the run, which would otherwise sleep on for its 30 seconds.
    running.close();
}

TEST_F(Console, ConnectionsWithoutARunRequestAreReleasedUnstarted) {
    const int metrics_port = free_port();
    start({{"CONNECT_FIRST_MESSAGE_SECONDS", "2"},
           {"RUN_WARM_TOTAL", "0"},
           {"METRICS_PORT", std::to_string(metrics_port)}});
    constexpr int kConnections = 100;
    // Held by pointer because a client contains an io_context, which can be neither copied nor
    // moved when the vector grows.
    std::vector<std::unique_ptr<ConsoleClient>> clients;
    for (int i = 0; i < kConnections; ++i) {
        clients.push_back(std::make_unique<ConsoleClient>(port_));
    }
    // Each is closed for its silence: the close is the state waited for.
    for (auto& client : clients) {
        client->read_to_close();
        EXPECT_EQ(client->close_code(), static_cast<int>(websocket::close_code::policy_error));
        EXPECT_EQ(client->close_text(), "no run request within 2 seconds of the upgrade");
        ASSERT_TRUE(client->first("error"));
    }
    // With no boxes kept warm, any container found here would have been started for one of the
    // silent connections.
    EXPECT_TRUE(running_boxes(port_).empty());
    const std::string page = metrics_page(metrics_port);
    // A connection that never asked for a run is counted under none of these outcomes, not even as
    // refused or dropped.
    for (const char* outcome : {"ran", "time_limit", "error", "refused", "dropped"}) {
        const std::string line =
            std::string("zembo_runs_total{api=\"console\",outcome=\"") + outcome + "\"} 0";
        EXPECT_NE(page.find(line), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace zembo_test
