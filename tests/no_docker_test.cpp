// No `docker` program on the service's search path: every run is answered
// with the system's reason, the service keeps serving, and the runs' timers
// end without leaving threads behind.
#include <gtest/gtest.h>

#include "reliability_support.hpp"
#include "service_process.hpp"

namespace zembo_test {
namespace {

using namespace std::chrono_literals;

const std::string kNoDocker =
    R"x({"code":1,"msg":"No such file or directory (os error 2)","data":null})x";

TEST(NoDocker, EveryRunIsAnsweredWithTheReason) {
    TempDir dir;
    TempDir empty_bin;
    prepare_workdir(dir.path());
    int port = free_port();
    ServiceProcess service(dir.path(),
                           {{"PORT", std::to_string(port)}, {"PATH", empty_bin.path().string()}});
    service.wait_ready(port);
    const std::size_t threads_before = settled_count(service.pid(), "task");
    const std::size_t fds_before = settled_fd_count(service.pid());

    int answered = 0;
    for (const std::string lang : {"bash", "python", "c", "bash", "bash"}) {
        SCOPED_TRACE(lang);
        HttpResponse response = http_exchange(port, post_run(run_body(lang, "echo hi")));
        EXPECT_EQ(response.status_line, "HTTP/1.1 200 OK");
        EXPECT_EQ(response.body, kNoDocker);
        answered += response.body == kNoDocker;
        EXPECT_TRUE(probe(port));
    }
    EXPECT_EQ(answered, 5);
    // The reason is also printed, once per run.
    std::string out = service.out();
    std::size_t printed = 0;
    for (auto at = out.find("error:No such file or directory (os error 2)\n");
         at != std::string::npos;
         at = out.find("error:No such file or directory (os error 2)\n", at + 1)) {
        ++printed;
    }
    EXPECT_EQ(printed, 5u) << out;
    // The timers still wake at the limit; their removal can't start either,
    // and says so. Then their threads are gone.
    EXPECT_TRUE(wait_until(
        [&] {
            std::string err = service.err();
            std::size_t n = 0;
            for (auto at = err.find("Failed to remove container "); at != std::string::npos;
                 at = err.find("Failed to remove container ", at + 1)) {
                ++n;
            }
            return n == 5;
        },
        60s))
        << service.err();
    EXPECT_TRUE(wait_until(
        [&] { return count_proc_entries(service.pid(), "task") <= threads_before; }, 30s));
    const std::size_t fds_after = settled_fd_count(service.pid());
    EXPECT_LE(fds_after, fds_before);
    std::printf(
        "[reliability] no docker: 5 runs sent, %d answered; fds %zu -> %zu, threads %zu -> "
        "%zu\n",
        answered, fds_before, fds_after, threads_before, settled_count(service.pid(), "task"));
    EXPECT_TRUE(process_alive(service.pid()));
    EXPECT_TRUE(probe(port));
}

}  // namespace
}  // namespace zembo_test
