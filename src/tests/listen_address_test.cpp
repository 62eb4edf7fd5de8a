// PORT and HOST forms, and the quota arithmetic of the worker count.
#include <gtest/gtest.h>

#include "http/listen_address.hpp"
#include "http/worker_count.hpp"

namespace zembo_code::http {
namespace {

// Checks the parsers of a port and of a socket address, whose variants hold the value at index 0
// and a refusal at index 1, and the functions that turn quota texts into a number of processors.
// Accepted addresses are written back with format_endpoint and compared as text.
TEST(ListenAddress, PortForms) {
    // A port of -1 marks a text that must be refused. Leading zeros do not count towards the
    // range, so a long row of zeros before 80 is still 80.
    const std::vector<std::pair<std::string, int>> cases = {
        {"8000", 8000}, {"08080", 8080}, {"+8080", 8080}, {"0", 0}, {"65535", 65535},
        {"000000000000000000000080", 80}, {"65536", -1}, {"-1", -1}, {"", -1}, {" 80", -1},
        {"80 ", -1}, {"8080.0", -1}, {"+", -1}, {"++80", -1}, {"0x50", -1}, {"99999999999999999999", -1},
    };
    for (const auto& [text, port] : cases) {
        SCOPED_TRACE(text);
        auto result = parse_port(text);
        if (port < 0) {
            EXPECT_EQ(result.index(), 1u);
        } else {
            ASSERT_EQ(result.index(), 0u);
            EXPECT_EQ(std::get<std::uint16_t>(result), port);
        }
    }
}

TEST(ListenAddress, SocketAddressForms) {
    // An empty second string marks a refusal. Accepted forms come back normalized, for example
    // FE80 in lower case; a zone must be a number, so %1 passes and %eth0 does not.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"127.0.0.1:8000", "127.0.0.1:8000"},
        {"0.0.0.0:1", "0.0.0.0:1"},
        {"255.255.255.255:80", "255.255.255.255:80"},
        {"10.0.0.100:80", "10.0.0.100:80"},
        {"[::1]:8000", "[::1]:8000"},
        {"[::1%1]:8000", "[::1%1]:8000"},
        {"[0:0:0:0:0:0:0:1]:80", "[::1]:80"},
        {"[::ffff:1.2.3.4]:80", "[::ffff:1.2.3.4]:80"},
        {"[FE80::1%2]:80", "[fe80::1%2]:80"},
        {"localhost:8000", ""},
        {"::1:8000", ""},
        {"127.000.0.1:8000", ""},
        {"127.0.0.01:8000", ""},
        {"127.0.0.1.1:80", ""},
        {"127.0.0:80", ""},
        {"256.0.0.1:80", ""},
        {":8000", ""},
        {"[::1%]:80", ""},
        {"[::1%eth0]:80", ""},
        {"[::1]]:80", ""},
        {"1.2.3.4:", ""},
    };
    for (const auto& [text, formatted] : cases) {
        SCOPED_TRACE(text);
        auto result = parse_socket_address(text);
        if (formatted.empty()) {
            EXPECT_EQ(result.index(), 1u);
        } else {
            ASSERT_EQ(result.index(), 0u);
            EXPECT_EQ(format_endpoint(std::get<0>(result)), formatted);
        }
    }
}

TEST(WorkerCount, QuotaInWholeProcessors) {
    EXPECT_EQ(quota_from_cpu_max("max 100000\n"), std::nullopt);
    // 150000 / 100000 is 1.5 and rounds down to 1, but 0.5 in the next line is raised to 1, so a
    // quota never yields zero workers here.
    EXPECT_EQ(quota_from_cpu_max("150000 100000\n"), 1u);
    EXPECT_EQ(quota_from_cpu_max("50000 100000\n"), 1u);
    EXPECT_EQ(quota_from_cpu_max("400000 100000\n"), 4u);
    EXPECT_EQ(quota_from_cfs("-1\n", "100000\n"), std::nullopt);
    EXPECT_EQ(quota_from_cfs("200000\n", "100000\n"), 2u);
    // The count depends on the machine, so only its lower bound can be checked.
    EXPECT_GE(worker_count(), 1u);
}

}  // namespace
}  // namespace zembo_code::http
