// Where a callback may connect: the reserved ranges, CALLBACK_ALLOW's form, and URLs whose
// host hides a reserved address (numeric forms, mapped IPv6, rooted names), judged as the
// sender judges them: on the addresses the host resolves to. Only numeric hosts are
// resolved here (no name server is asked).
#include "submissions/callback_address.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <vector>

#include "submissions/intake.hpp"

namespace zembo_code::submissions {
namespace {

namespace ip = boost::asio::ip;

// Parses an allow list that a test needs to be good. A refused text fails the test without
// stopping it: the empty list is returned, since std::get on the other alternative would throw and
// hide the message.
CallbackAllow allow_of(const std::string& text) {
    auto parsed = parse_callback_allow(text);
    EXPECT_TRUE(std::holds_alternative<CallbackAllow>(parsed)) << text;
    return std::holds_alternative<CallbackAllow>(parsed) ? std::get<CallbackAllow>(parsed)
                                                         : CallbackAllow{};
}

TEST(CallbackAddress, ReservedRanges) {
    struct Case {
        const char* address;
        const char* range;  // nullptr: public
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", "loopback"},
        {"127.255.255.254", "loopback"},
        {"0.0.0.0", "this network"},
        {"10.1.2.3", "private"},
        {"172.16.0.1", "private"},
        {"172.31.255.255", "private"},
        {"172.32.0.1", nullptr},
        {"192.168.1.1", "private"},
        {"169.254.169.254", "link-local"},
        {"100.64.0.1", "shared address space"},
        {"100.128.0.1", nullptr},
        {"224.0.0.1", "multicast"},
        {"239.255.255.250", "multicast"},
        {"240.0.0.1", "reserved"},
        {"255.255.255.255", "reserved"},
        {"8.8.8.8", nullptr},
        {"11.0.0.1", nullptr},
        {"::", "unspecified"},
        {"::1", "loopback"},
        {"fc00::1", "unique local"},
        {"fd00:ec2::254", "unique local"},
        {"fe80::1", "link-local"},
        {"ff02::1", "multicast"},
        {"2001:4860:4860::8888", nullptr},
        // IPv6 forms carrying an IPv4 address are judged on it.
        {"::ffff:127.0.0.1", "loopback"},
        {"::ffff:169.254.169.254", "link-local"},
        {"::ffff:8.8.8.8", nullptr},
        {"::10.0.0.1", "private"},
        {"::127.0.0.1", "loopback"},
        {"64:ff9b::a9fe:a9fe", "link-local"},
        {"64:ff9b::192.168.0.1", "private"},
        {"64:ff9b::8.8.8.8", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const auto range = reserved_range(ip::make_address(c.address));
        if (c.range == nullptr) {
            // The message is evaluated only when the check fails, that is when `range` holds a
            // value, so the dereference never meets an empty one.
            EXPECT_FALSE(range) << *range;
        } else {
            // ASSERT, not EXPECT: the next line dereferences `range`. A failure here leaves the
            // whole test, so later rows are not tried.
            ASSERT_TRUE(range);
            EXPECT_EQ(*range, c.range);
        }
    }
}

// An empty text is a valid list, but an empty item beside a comma is not. A prefix length must be
// a whole number within the address family's width: 33 is refused for IPv4 and 129 for IPv6. An
// address may stand without a length, and a name may have capitals and a final dot, but no scheme,
// space, underscore or empty label.
TEST(CallbackAddress, AllowListForm) {
    struct Case {
        const char* text;
        bool taken;
    };
    const std::vector<Case> cases = {
        {"", true},
        {"127.0.0.0/8", true},
        {"127.0.0.0/8, ::1/128", true},
        {"10.0.0.5", true},
        {"fd00::/8,judge.internal", true},
        {"Judge.Internal.", true},
        {"0.0.0.0/0", true},
        {"127.0.0.0/33", false},
        {"::1/129", false},
        {"10.0.0.0/", false},
        {"10.0.0.0/8x", false},
        {"10.0.0.0/-1", false},
        {"127.0.0.0/8,", false},
        {",127.0.0.0/8", false},
        {"judge internal", false},
        {"http://judge.internal", false},
        {"judge_internal", false},
        {"a..b", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_callback_allow(c.text);
        EXPECT_EQ(std::holds_alternative<CallbackAllow>(parsed), c.taken);
        // A refusal carries its reason as a string, which must say something.
        if (auto* reason = std::get_if<std::string>(&parsed)) {
            EXPECT_FALSE(reason->empty());
        }
    }
}

// The sender's judgement on `url`: the host's known addresses, or its numeric resolution.
bool may_call(const std::string& url, const CallbackAllow& allow) {
    // A URL that does not parse counts as a failure of its own, so a row expecting false cannot
    // pass merely because its URL was bad.
    const auto target = callback_target(url);
    EXPECT_TRUE(target) << url;
    if (!target) return false;
    std::vector<ip::address> addresses;
    if (auto known = known_addresses(target->host)) {
        addresses = *known;
    } else {
        boost::asio::io_context io;
        ip::tcp::resolver resolver(io);
        boost::system::error_code ec;
        // With numeric_host the resolver only converts, and still reads short, hex and octal
        // forms. The port is a filler, as only addresses are kept. A failed conversion sets `ec`
        // instead of throwing and gives no results, so the host is judged on an empty list.
        auto results = resolver.resolve(target->host, "80", ip::resolver_base::numeric_host, ec);
        for (const auto& entry : results) addresses.push_back(entry.endpoint().address());
    }
    return std::holds_alternative<std::vector<ip::address>>(
        judge_addresses(target->host, addresses, allow));
}

TEST(CallbackAddress, UrlsAreJudgedOnTheirAddresses) {
    struct Case {
        const char* url;
        const char* allow;
        bool called;
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:9/", "", false},
        {"http://localhost:9/", "", false},
        {"http://LOCALHOST./", "", false},
        {"http://localhost.:9/", "", false},
        {"http://judge.localhost/", "", false},
        {"http://[::1]:9/", "", false},
        {"http://10.0.0.1/", "", false},
        {"http://169.254.169.254/latest/meta-data/", "", false},
        {"http://0x7f.1/", "", false},
        {"http://2130706433/", "", false},
        {"http://017700000001/", "", false},
        {"http://127.1/", "", false},
        {"http://0/", "", false},
        {"http://0xa9fea9fe/", "", false},
        {"http://[::ffff:127.0.0.1]/", "", false},
        {"http://[::ffff:7f00:1]/", "", false},
        {"http://[64:ff9b::7f00:1]/", "", false},
        {"http://[fe80::1]/", "", false},
        {"http://8.8.8.8/", "", true},
        {"https://[2001:4860:4860::8888]/", "", true},
        // The operator's allowances.
        {"http://127.0.0.1:9/", "127.0.0.0/8", true},
        {"http://localhost:9/", "127.0.0.0/8", true},
        {"http://0x7f.1/", "127.0.0.0/8", true},
        {"http://[::ffff:127.0.0.1]/", "127.0.0.0/8", true},
        {"http://[::1]/", "127.0.0.0/8", false},
        {"http://[::1]/", "::1/128", true},
        {"http://10.0.0.1/", "10.0.0.0/24", true},
        {"http://10.0.1.1/", "10.0.0.0/24", false},
        {"http://169.254.169.254/", "10.0.0.0/8", false},
        {"http://localhost/", "localhost", true},
        {"http://localhost./", "LOCALHOST", true},
    };
    for (const Case& c : cases) {
        // The allow list is part of the trace because the same URL comes back with different lists
        // and opposite results.
        SCOPED_TRACE(std::string(c.url) + " with `" + c.allow + "`");
        EXPECT_EQ(may_call(c.url, allow_of(c.allow)), c.called);
    }
}

TEST(CallbackAddress, OneRefusedAddressRefusesTheHost) {
    // The public address comes first, so a judgement that stopped at the first acceptable one
    // would be caught.
    const std::vector<ip::address> mixed = {ip::make_address("8.8.8.8"),
                                            ip::make_address("10.0.0.1")};
    const auto judged = judge_addresses("judge.example.invalid", mixed, CallbackAllow{});
    ASSERT_TRUE(std::holds_alternative<AddressRefusal>(judged));
    // The reason must name the address that caused the refusal, not just the host.
    EXPECT_NE(std::get<AddressRefusal>(judged).reason.find("10.0.0.1"), std::string::npos);
    // No addresses at all is a refusal too: a check that only looked for a bad address would let
    // an empty list through.
    EXPECT_TRUE(std::holds_alternative<AddressRefusal>(
        judge_addresses("judge.example.invalid", {}, CallbackAllow{})));
    // A name the operator allows may go anywhere its name resolves to.
    EXPECT_TRUE(std::holds_alternative<std::vector<ip::address>>(
        judge_addresses("Judge.Internal.", mixed, allow_of("judge.internal"))));
}

// What the URL leaves out is filled in: port 80 or 443 by scheme, and `/` for a missing path, also
// before a bare query, so `?x` becomes `/?x`. The scheme is matched in any case, and an IPv6 host
// loses its brackets.
TEST(CallbackAddress, UrlParts) {
    struct Case {
        const char* url;
        bool tls;
        const char* host;
        unsigned port;
        const char* target;
    };
    const std::vector<Case> cases = {
        {"http://h/", false, "h", 80, "/"},
        {"https://h", true, "h", 443, "/"},
        {"HTTPS://h:8443/a/b?c=d", true, "h", 8443, "/a/b?c=d"},
        {"http://[::1]:9?x", false, "::1", 9, "/?x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const auto target = callback_target(c.url);
        ASSERT_TRUE(target);
        EXPECT_EQ(target->tls, c.tls);
        EXPECT_EQ(target->host, c.host);
        EXPECT_EQ(target->port, c.port);
        EXPECT_EQ(target->target, c.target);
    }
}

}  // namespace
}  // namespace zembo_code::submissions
