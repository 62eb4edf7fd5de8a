// The ports the tests' services listen on: one a test process has claimed is
// given to no other test process while it lives, and not at once after it.
#include "service_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

namespace zembo_test {
namespace {

TEST(FreePort, AClaimedPortIsGivenToNoOtherProcessWhileItsClaimerLives) {
    int claimed[2], release[2];
    ASSERT_EQ(::pipe(claimed), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(claimed[0]);
        ::close(release[1]);
        const int port = free_port();
        (void)!::write(claimed[1], &port, sizeof port);
        char byte;
        (void)!::read(release[0], &byte, 1);  // holds its claim until the parent is done
        ::_exit(0);
    }
    ::close(claimed[1]);
    ::close(release[0]);
    int theirs = 0;
    ASSERT_EQ(::read(claimed[0], &theirs, sizeof theirs), static_cast<ssize_t>(sizeof theirs));

    // The child's claim lasts as long as the child: its port's lock is held.
    const std::string lock = "/tmp/zembo-test-ports/" + std::to_string(theirs);
    const int lock_fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lock_fd, 0) << lock;
    EXPECT_NE(::flock(lock_fd, LOCK_EX | LOCK_NB), 0) << "the claim of " << theirs << " has ended";
    ::close(lock_fd);

    std::set<int> ours;
    for (int i = 0; i < 5; ++i) ours.insert(free_port());
    EXPECT_EQ(ours.size(), 5u) << "a process got one port twice";
    EXPECT_EQ(ours.count(theirs), 0u) << "port " << theirs << " went to two processes";

    // None of them is one the kernel hands out for connections or port 0.
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int ephemeral_low = 0;
    ASSERT_TRUE(range >> ephemeral_low);
    ours.insert(theirs);
    for (int port : ours) EXPECT_LT(port, ephemeral_low);

    ::close(release[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // A port whose claimer has ended is not handed out again at once: a killed
    // service's containers, labelled with its address, may still run.
    EXPECT_NE(free_port(), theirs) << "port " << theirs << " came back at once";
}

}  // namespace
}  // namespace zembo_test
