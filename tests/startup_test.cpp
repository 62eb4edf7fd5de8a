// Start-up from the environment: PORT and HOST, the "listening on" record,
// and the stops with their messages and exit status.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>

#include "service_process.hpp"

namespace zembo_test {
namespace {

// Runs with neither PORT nor HOST set, so the machine's real port 8000 must be free. The service
// object is declared after the directory and so is destroyed before it, here and in the other
// tests.
TEST(Startup, DefaultsListenOn127001Port8000) {
    TempDir dir;
    // Passing false leaves lang/ out: the service starts and answers without it.
    prepare_workdir(dir.path(), false);
    ServiceProcess service(dir.path(), {});
    service.wait_ready(8000);
    // The record uses the default pattern: date, level, target, message.
    std::regex line(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+[+-]\d\d:\d\d INFO zembo_code - listening on 127\.0\.0\.1:8000\n$)");
    // regex_match must cover the whole of stdout, so a second record or any stray text fails the
    // test, not just a wrong first line.
    EXPECT_TRUE(std::regex_match(service.out(), line)) << service.out();
    EXPECT_EQ(http_exchange(8000, "GET / HTTP/1.1\r\n\r\n").status_line, "HTTP/1.1 404 Not Found");
}

// Each row starts a service of its own and checks two things: that a client reaches it at
// connect_host, and that the record shows the parsed form of the address. So "0{p}" and "+{p}" are
// logged as the bare number, and "[0:0:0:0:0:0:0:1]" as "[::1]", while the scope in "[::1%1]" is
// kept.
TEST(Startup, AcceptedPortAndHostForms) {
    struct Case {
        std::string port_text;  // "{p}" is replaced by a free port
        // An empty text here means that HOST is left unset, not set to an empty value.
        std::string host;
        std::string logged;  // "{p}" likewise
        // A wildcard address is no destination for a client, so those rows connect through
        // loopback.
        std::string connect_host;
    };
    std::vector<Case> cases = {
        {"0{p}", "", "127.0.0.1:{p}", "127.0.0.1"},
        {"+{p}", "", "127.0.0.1:{p}", "127.0.0.1"},
        {"{p}", "[::1]", "[::1]:{p}", "::1"},
        {"{p}", "[::1%1]", "[::1%1]:{p}", "::1"},
        {"{p}", "0.0.0.0", "0.0.0.0:{p}", "127.0.0.1"},
        {"{p}", "[0:0:0:0:0:0:0:1]", "[::1]:{p}", "::1"},
        {"{p}", "[::]", "[::]:{p}", "::1"},
    };
    // An IPv6 listener leaves IPv4 clients to the system's default. Where that
    // is dual-stack (bindv6only 0, Linux's default) "[::]" takes IPv4 clients
    // and an IPv4-mapped address binds.
    std::ifstream bindv6only("/proc/sys/net/ipv6/bindv6only");
    // Stays -1 when the file can't be opened, since reading from a failed stream leaves the
    // variable alone; the assertion then ends the test instead of guessing the setting.
    int v6only = -1;
    bindv6only >> v6only;
    ASSERT_TRUE(v6only == 0 || v6only == 1) << "net.ipv6.bindv6only unreadable";
    // With bindv6only 1 an IPv6 socket takes no IPv4 clients, so these two rows would fail for a
    // reason outside the service.
    if (v6only == 0) {
        cases.push_back({"{p}", "[::]", "[::]:{p}", "127.0.0.1"});
        cases.push_back({"{p}", "[::ffff:127.0.0.1]", "[::ffff:127.0.0.1]:{p}", "127.0.0.1"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port_text + " " + c.host);
        int port = free_port();
        // Puts the port in place of the three characters "{p}": with port 40123, "0{p}" becomes
        // "040123" and "[::1]:{p}" becomes "[::1]:40123". The text must hold "{p}", as replace
        // throws when find returns npos.
        auto fill = [&](std::string text) {
            auto at = text.find("{p}");
            return text.replace(at, 3, std::to_string(port));
        };
        TempDir dir;
        prepare_workdir(dir.path(), false);
        std::map<std::string, std::string> env{{"PORT", fill(c.port_text)}};
        // Setting HOST to "" would stop start-up, as BadSettingsStopStartUp shows, so the default
        // is tested by leaving it out.
        if (!c.host.empty()) env["HOST"] = c.host;
        ServiceProcess service(dir.path(), env);
        service.wait_ready(port, c.connect_host);
        // The closing line feed makes the match cover the whole port: 4012 isn't found in a record
        // that ends in 40123.
        EXPECT_NE(service.out().find("listening on " + fill(c.logged) + "\n"), std::string::npos)
            << service.out();
    }
}

TEST(Startup, PortZeroBindsAnEphemeralPortAndLogsZero) {
    TempDir dir;
    prepare_workdir(dir.path(), false);
    ServiceProcess service(dir.path(), {{"PORT", "0"}});
    // The whole line is waited for (the log may be read while it is written), up to a
    // minute: a sanitized service on a loaded machine starts slowly.
    const std::string line = "listening on 127.0.0.1:0\n";
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         service.out().find(line) == std::string::npos &&
         std::chrono::steady_clock::now() < until;) {
        usleep(25000);
    }
    EXPECT_NE(service.out().find(line), std::string::npos) << service.out();
}

TEST(Startup, BadSettingsStopStartUp) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string message;  // what stderr must contain
    };
    const std::vector<Case> cases = {
        {{{"PORT", "65536"}}, "PORT"},
        {{{"PORT", "-1"}}, "PORT"},
        {{{"PORT", ""}}, "PORT"},
        {{{"PORT", " 80"}}, "PORT"},
        {{{"PORT", "8080.0"}}, "PORT"},
        {{{"PORT", "+"}}, "PORT"},
        // PORT is read first: a bad PORT is reported even with a bad HOST.
        {{{"PORT", "x"}, {"HOST", "localhost"}}, "PORT"},
        {{{"HOST", "localhost"}}, "localhost:8000"},
        {{{"HOST", "::1"}}, "::1:8000"},
        {{{"HOST", "127.000.0.1"}}, "127.000.0.1:8000"},
        {{{"HOST", ""}}, ":8000"},
        {{{"HOST", "256.0.0.1"}}, "256.0.0.1:8000"},
        {{{"HOST", "[::1%x]"}}, "[::1%x]:8000"},
        // The box agent every run needs: a path that is none stops start-up.
        {{{"RUN_BOX_AGENT", "/nonexistent/zembo_box_agent"}},
         "RUN_BOX_AGENT: `/nonexistent/zembo_box_agent` is not an executable file"},
        {{{"RUN_BOX_AGENT", "/etc"}}, "RUN_BOX_AGENT: `/etc` is not an executable file"},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const auto& [k, v] : c.env) label += k + "='" + v + "' ";
        SCOPED_TRACE(label);
        TempDir dir;
        prepare_workdir(dir.path(), false);
        ServiceProcess service(dir.path(), c.env);
        Exit exit = service.wait_exit();
        EXPECT_NE(exit.status, 0);
        EXPECT_NE(exit.err.find(c.message), std::string::npos) << exit.err;
        EXPECT_EQ(exit.out.find("listening on"), std::string::npos) << exit.out;
    }
}

// Every numeric setting has a range; a value past it, however many digits it has, stops
// start-up with the setting's name and the value as given, before anything listens.
TEST(Startup, NumbersOutsideTheirRangeStopStartUp) {
    // Values that would wrap in a narrower type are included on purpose: 4294967296 is 2^32 and
    // would turn into 0 in 32 bits, which must not pass as a small number.
    const std::string huge = "18446744073709551615";  // the largest 64-bit value
    const std::string past = "18446744073709551616";  // one more: no 64-bit type holds it
    struct Case {
        std::string name;
        std::string value;
        std::string message;  // all of stderr, less its newline
    };
    // Most limits are tested at one past the top, such as 1025 for 1024, and some with a huge
    // value too. Zero and negative values have a wording of their own, so a change to either text
    // must be made here as well.
    const std::vector<Case> cases = {
        {"RUNS_IN_FLIGHT", huge, "RUNS_IN_FLIGHT: expected at most 1024 runs, got `" + huge + "`"},
        {"RUNS_IN_FLIGHT", "1025", "RUNS_IN_FLIGHT: expected at most 1024 runs, got `1025`"},
        {"RUNS_IN_FLIGHT", "0",
         "RUNS_IN_FLIGHT: expected a positive whole number of runs, got `0`"},
        {"RUNS_WAITING_LIMIT", huge,
         "RUNS_WAITING_LIMIT: expected at most 1000000 runs, got `" + huge + "`"},
        {"RUNS_WAITING_LIMIT", "1000001",
         "RUNS_WAITING_LIMIT: expected at most 1000000 runs, got `1000001`"},
        {"RUNS_WAITING_LIMIT", "-1",
         "RUNS_WAITING_LIMIT: expected a non-negative whole number of runs, got `-1`"},
        {"RUN_PIDS_LIMIT", "4194305",
         "RUN_PIDS_LIMIT: expected at most 4194304 processes, got `4194305`"},
        {"RUN_OUTPUT_LIMIT", huge,
         "RUN_OUTPUT_LIMIT: expected at most 1073741824 bytes, got `" + huge + "`"},
        {"RUN_TMPFS_SIZE", past,
         "RUN_TMPFS_SIZE: expected at most 1099511627776 bytes, got `" + past + "`"},
        {"RUN_OPEN_FILES", "1048577",
         "RUN_OPEN_FILES: expected at most 1048576 files, got `1048577`"},
        {"RUN_WARM_PER_SHAPE", "65",
         "RUN_WARM_PER_SHAPE: expected at most 64 containers, got `65`"},
        {"RUN_WARM_TOTAL", huge,
         "RUN_WARM_TOTAL: expected at most 1024 containers, got `" + huge + "`"},
        {"RUN_WARM_IDLE_SECONDS", "31536001",
         "RUN_WARM_IDLE_SECONDS: expected at most 31536000 seconds, got `31536001`"},
        {"RUN_WARM_IDLE_SECONDS", "4294967296",
         "RUN_WARM_IDLE_SECONDS: expected at most 31536000 seconds, got `4294967296`"},
        {"PORT", huge, "invalid PORT `" + huge + "`: number too large to fit in target type"},
        {"METRICS_PORT", "65536",
         "invalid METRICS_PORT `65536`: number too large to fit in target type"},
        {"METRICS_PORT", past,
         "invalid METRICS_PORT `" + past + "`: number too large to fit in target type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + "=" + c.value);
        TempDir dir;
        prepare_workdir(dir.path(), false);
        std::map<std::string, std::string> env{{c.name, c.value}};
        // Port 0 keeps the other rows off the default port 8000, so a busy port can't add an error
        // of its own. The PORT row is skipped because this would overwrite the value under test.
        if (c.name != "PORT") env["PORT"] = "0";
        ServiceProcess service(dir.path(), env);
        Exit exit = service.wait_exit();
        // Exactly 1, the service's own stop; a process killed by a signal would give -1.
        EXPECT_EQ(exit.status, 1);
        // The whole of stderr is compared, so an extra warning fails the row too.
        EXPECT_EQ(exit.err, c.message + "\n");
        EXPECT_EQ(exit.out, "");
    }
}

// The largest value of each range is taken: the service starts and answers. No run is
// asked for, so the warm pool starts no container.
TEST(Startup, NumbersAtTheTopOfTheirRangeAreTaken) {
    TempDir dir;
    prepare_workdir(dir.path(), false);
    int port = free_port();
    ServiceProcess service(dir.path(), {{"PORT", std::to_string(port)},
                                        {"RUNS_IN_FLIGHT", "1024"},
                                        {"RUNS_WAITING_LIMIT", "1000000"},
                                        {"RUN_PIDS_LIMIT", "4194304"},
                                        {"RUN_OUTPUT_LIMIT", "1073741824"},
                                        {"RUN_TMPFS_SIZE", "1099511627776"},
                                        {"RUN_OPEN_FILES", "1048576"},
                                        {"RUN_WARM_PER_SHAPE", "64"},
                                        {"RUN_WARM_TOTAL", "1024"},
                                        {"RUN_WARM_IDLE_SECONDS", "31536000"}});
    service.wait_ready(port);
    EXPECT_EQ(http_exchange(port, "GET / HTTP/1.1\r\n\r\n").status_line, "HTTP/1.1 404 Not Found");
    // Accepted values must not draw a warning either.
    EXPECT_EQ(service.err(), "");
}

// The service writes its listening record before it binds, so the record appears in stdout even
// though start-up then fails.
TEST(Startup, BindFailureStopsAfterTheListeningRecord) {
    // Hold a port so the service can't bind it.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so sin_port is 0 and the system picks a free port for the bind below.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // On Linux a listening socket keeps its address taken even from a socket that sets
    // SO_REUSEADDR, so the service's bind fails either way.
    ASSERT_EQ(::listen(fd, 1), 0);
    // getsockname reads this as the buffer's size and fills in the port that was picked.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::string port = std::to_string(ntohs(addr.sin_port));

    struct Case {
        std::string host;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", "error binding to 127.0.0.1:" + port + ": Address already in use (os error 98)\n"},
        {"192.0.2.1", "error binding to 192.0.2.1:" + port +
                          ": Cannot assign requested address (os error 99)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        TempDir dir;
        prepare_workdir(dir.path(), false);
        ServiceProcess service(dir.path(), {{"PORT", port}, {"HOST", c.host}});
        Exit exit = service.wait_exit();
        EXPECT_NE(exit.status, 0);
        EXPECT_EQ(exit.err, c.message);
        EXPECT_NE(exit.out.find("listening on " + c.host + ":" + port), std::string::npos);
    }
    ::close(fd);
}

}  // namespace
}  // namespace zembo_test

namespace zembo_test {
namespace {

// Pattern faults and huge widths render in place; neither stops start-up nor
// makes a record huge.
TEST(Startup, PatternWidthsAndEscapesInTheStartUpRecord) {
    TempDir dir;
    prepare_workdir(dir.path(), false);
    write_file(dir.path() / "logging.yaml",
               "appenders:\n"
               "  stdout:\n"
               "    kind: console\n"
               "    target: stdout\n"
               "    encoder:\n"
               "      kind: pattern\n"
               "      pattern: \"{l:>99999999999999999999}|{l:>4294967295.2}|{X(k)(x\\\\(y)}|"
               "{X(k)(x((y)}|{l:>6.2}|{l:<6.2}|{m}{n}\"\n"
               "root:\n"
               "  level: info\n"
               "  appenders: [stdout]\n");
    int port = free_port();
    ServiceProcess service(dir.path(), {{"PORT", std::to_string(port)}});
    service.wait_ready(port);
    // The whole record is waited for: a connection may come before it is all written.
    const std::string end = "listening on 127.0.0.1:" + std::to_string(port) + "\n";
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !service.out().ends_with(end) && std::chrono::steady_clock::now() < until;) {
        usleep(25000);
    }
    EXPECT_EQ(service.out(), "{ERROR: width too large}|" + std::string(1022, ' ') +
                                 "IN|x(y|x(y|    IN|IN    |" + end);
}

// First the configurations that must stop start-up, then the shipped one, which must start and
// stay quiet.
TEST(Startup, LoggingConfigurationDecidesStartUpAndDebugRecords) {
    struct Case {
        std::string name;
        std::optional<std::string> logging_yaml;  // nullopt: no file at all
    };
    const std::vector<Case> stops = {
        {"missing file", std::nullopt},
        {"unknown top-level key", "appenders: {}\nrooot: {}\n"},
        {"bad level", "root:\n  level: loud\n"},
        {"not YAML", "root: [\n"},
    };
    for (const auto& c : stops) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // prepare_workdir isn't called here, since it would supply a valid logging.yaml and hide
        // the fault under test.
        if (c.logging_yaml) write_file(dir.path() / "logging.yaml", *c.logging_yaml);
        ServiceProcess service(dir.path(), {{"PORT", std::to_string(free_port())}});
        Exit exit = service.wait_exit();
        EXPECT_EQ(exit.status, 1);
        // Only the prefix is fixed; the rest depends on what is wrong with the file.
        EXPECT_TRUE(exit.err.starts_with("failed to load the logging configuration `logging.yaml`: "))
            << exit.err;
        EXPECT_EQ(exit.out, "");
    }

    // The shipped file logs at info: a request's debug records are never written.
    TempDir dir;
    prepare_workdir(dir.path(), false);
    int port = free_port();
    ServiceProcess service(dir.path(), {{"PORT", std::to_string(port)}});
    service.wait_ready(port);
    // An unknown language makes the service handle a request without needing lang/, which this
    // directory lacks.
    HttpResponse response = http_exchange(port, post_run(R"({"lang":"klingon","code":"x"})"));
    EXPECT_EQ(response.body, "{\"code\":2,\"msg\":\"暂时不支持该语言:klingon\",\"data\":null}");
    EXPECT_EQ(service.out().find("lang:"), std::string::npos) << service.out();
    EXPECT_EQ(service.out().find("DEBUG"), std::string::npos) << service.out();
}

}  // namespace
}  // namespace zembo_test
