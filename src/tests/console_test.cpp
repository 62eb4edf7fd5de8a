// A console's messages that need no service: the client's messages after the run request,
// and the close that follows each kind of refusal.
#include "api/console.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <variant>

namespace zembo_code::api {
namespace {

TEST(ReadConsoleMessage, TakesInputItsEndAndTheListedSignals) {
    struct Case {
        const char* text;
        ConsoleMessage message;
    };
    const Case cases[] = {
        {R"({"type":"stdin","data":"Ada\n"})", ConsoleInput{"Ada\n"}},
        {R"({"type":"stdin","data":""})", ConsoleInput{""}},
        {R"({"data":"x","type":"stdin","other":[1]})", ConsoleInput{"x"}},
        {R"({"type":"stdin_end"})", ConsoleInputEnd{}},
        {R"({"type":"signal","signal":"SIGINT"})", ConsoleSignal{SIGINT}},
        {R"({"type":"signal","signal":"SIGTERM"})", ConsoleSignal{SIGTERM}},
        {R"({"type":"signal","signal":"SIGKILL"})", ConsoleSignal{SIGKILL}},
        {R"({"type":"signal","signal":"SIGUSR2"})", ConsoleSignal{SIGUSR2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = read_console_message(c.text);
        ASSERT_TRUE(std::holds_alternative<ConsoleMessage>(read))
            << std::get<V2Refusal>(read).message;
        const ConsoleMessage& message = std::get<ConsoleMessage>(read);
        ASSERT_EQ(message.index(), c.message.index());
        if (const auto* input = std::get_if<ConsoleInput>(&message)) {
            EXPECT_EQ(input->data, std::get<ConsoleInput>(c.message).data);
        }
        if (const auto* signal = std::get_if<ConsoleSignal>(&message)) {
            EXPECT_EQ(signal->number, std::get<ConsoleSignal>(c.message).number);
        }
    }
}

TEST(ReadConsoleMessage, RefusesWhatIsNotOne) {
    struct Case {
        const char* text;
        RunEnd end;
        const char* names;  // a part of the message
    };
    const Case cases[] = {
        {"{", RunEnd::malformed_json, "JSON"},
        {"[]", RunEnd::bad_member, "object"},
        {R"({"data":"x"})", RunEnd::bad_member, "`type`"},
        {R"({"type":1})", RunEnd::bad_member, "`type`"},
        {R"({"type":"stdout","data":"x"})", RunEnd::bad_member, "`stdin`"},
        {R"({"type":"stdin"})", RunEnd::bad_member, "`data`"},
        {R"({"type":"stdin","data":null})", RunEnd::bad_member, "`data`"},
        {R"({"type":"signal"})", RunEnd::bad_member, "SIGINT"},
        {R"({"type":"signal","signal":"SIGSTOP"})", RunEnd::bad_member, "SIGINT"},
        {R"({"type":"signal","signal":2})", RunEnd::bad_member, "SIGINT"},
        {R"({"type":"signal","signal":"sigint"})", RunEnd::bad_member, "SIGINT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = read_console_message(c.text);
        ASSERT_TRUE(std::holds_alternative<V2Refusal>(read));
        const V2Refusal& refusal = std::get<V2Refusal>(read);
        EXPECT_EQ(refusal.end, c.end);
        EXPECT_NE(refusal.message.find(c.names), std::string::npos) << refusal.message;
    }
}

TEST(ConsoleCloseOf, FollowsTheKind) {
    struct Case {
        RunEnd end;
        std::uint16_t code;
    };
    const Case cases[] = {
        {RunEnd::line_full, 1013},
        {RunEnd::runner_failed, 1011},
        {RunEnd::engine_unavailable, 1011},
        {RunEnd::bad_template, 1011},
        {RunEnd::time_limit, 1011},
        {RunEnd::bad_member, 1008},
        {RunEnd::malformed_json, 1008},
        {RunEnd::input_too_long, 1008},
        {RunEnd::unsupported_language, 1008},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.end));
        const ConsoleClose close = console_close_of(V2Refusal{c.end, "why"});
        EXPECT_EQ(close.code, c.code);
        EXPECT_EQ(close.reason, "why");
    }
}

TEST(ConsoleCloseOf, ShortensALongReasonToWholeCharacters) {
    struct Case {
        std::string message;
        std::string reason;
    };
    const std::string han = "\xE4\xB8\xAD";  // three bytes
    std::string forty_one;
    for (int i = 0; i < 41; ++i) forty_one += han;  // 123 bytes
    // Built in steps: g++ 12 at -O3 takes a literal plus a temporary for an overlapping copy.
    std::string a_forty_one = "a";
    a_forty_one += forty_one;
    std::string a_forty = "a";
    a_forty += forty_one.substr(0, 120);
    const Case cases[] = {
        {std::string(123, 'a'), std::string(123, 'a')},
        {std::string(200, 'a'), std::string(123, 'a')},
        {forty_one, forty_one},
        {a_forty_one, a_forty},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.size());
        EXPECT_EQ(console_close_of(V2Refusal{RunEnd::bad_member, c.message}).reason, c.reason);
    }
}

TEST(PrepareConsole, RefusesTestsBeforeAnyTemplate) {
    auto refused = prepare_console(R"({"lang":"bash","code":"cat","tests":[{"input":"a"}]})");
    ASSERT_TRUE(std::holds_alternative<V2Refusal>(refused));
    EXPECT_EQ(std::get<V2Refusal>(refused).end, RunEnd::bad_member);
    EXPECT_NE(std::get<V2Refusal>(refused).message.find("`tests`"), std::string::npos);
}

}  // namespace
}  // namespace zembo_code::api
