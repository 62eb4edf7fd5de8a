// Child processes, draining their output, and detached threads, without a container engine.
#include "exec/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "exec/collect.hpp"
#include "exec/detached.hpp"
#include "text/os_error.hpp"

namespace zembo_compiler {
namespace {

struct Finished {
    std::string out;
    std::string err;
};

// Runs `argv` with `input`, collecting its output through the same path as a container
// run (collect, limit and all).
Finished run_argv(const std::vector<std::string>& argv, const std::string& input = "",
                  std::size_t limit = 1 << 20) {
    auto started = spawn_piped(argv);
    EXPECT_TRUE(std::holds_alternative<PipedChild>(started));
    if (!std::holds_alternative<PipedChild>(started)) return {};
    PipedChild& child = std::get<PipedChild>(started);
    if (!input.empty()) {
        EXPECT_EQ(::write(child.stdin_pipe.get(), input.data(), input.size()),
                  static_cast<ssize_t>(input.size()));
    }
    child.stdin_pipe.reset();
    auto collected = collect(child.stdout_pipe.get(), child.stderr_pipe.get(), limit, [] {});
    EXPECT_EQ(child.child.wait(), 0);
    EXPECT_TRUE(std::holds_alternative<Collected>(collected));
    if (!std::holds_alternative<Collected>(collected)) return {};
    return {std::get<Collected>(collected).out.bytes, std::get<Collected>(collected).err.bytes};
}

Finished run_sh(const std::string& script, const std::string& input = "") {
    return run_argv({"sh", "-c", script}, input);
}

TEST(Spawn, MissingProgramIsAnOsError) {
    auto started = spawn({"zembo-no-such-program", "x"}, StdioFds{0, 1, 2});
    ASSERT_TRUE(std::holds_alternative<int>(started));
    EXPECT_EQ(text::os_error_text(std::get<int>(started)), "No such file or directory (os error 2)");
}

// The service ignores SIGPIPE and its threads may block signals; none of that, and none of
// its descriptors, may reach a child.
TEST(Spawn, ChildGetsDefaultSigpipeEmptyMaskAndOnlyItsStreams) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigset_t old_mask;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask), 0);
    // Deliberately not close-on-exec, and far from the descriptors a child opens itself.
    const int null = ::open("/dev/null", O_RDONLY);
    const int stray = ::fcntl(null, F_DUPFD, 100);
    ::close(null);
    ASSERT_GE(stray, 100);

    // Run directly: a shell in between might reset its mask itself.
    const Finished status = run_argv({"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"});
    const Finished fds = run_argv({"ls", "-1", "/proc/self/fd"});

    ::close(stray);
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &previous, nullptr);

    EXPECT_NE(status.out.find("SigBlk:\t0000000000000000\n"), std::string::npos) << status.out;
    const auto ign = status.out.find("SigIgn:\t");
    ASSERT_NE(ign, std::string::npos) << status.out;
    const unsigned long long ignored = std::stoull(status.out.substr(ign + 8, 16), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << status.out;
    // ls itself holds 3: the directory it lists. The stray descriptor is not there.
    EXPECT_EQ(fds.out, "0\n1\n2\n3\n") << "stray was " << stray;
}

// A child that fills stderr before writing stdout (and before reading its input) would
// block forever against a reader that drains one stream after the other.
TEST(Collect, DrainsBothStreamsAtOnce) {
    const Finished big = run_sh(
        "head -c 300000 /dev/zero | tr '\\0' e >&2; head -c 300000 /dev/zero | tr '\\0' o; "
        "wc -c",
        std::string(20480, 'i'));
    EXPECT_EQ(big.err, std::string(300000, 'e'));
    EXPECT_EQ(big.out, std::string(300000, 'o') + "20480\n");
}

TEST(Collect, KeepsTheLimitAndDrainsTheRest) {
    auto started = spawn_piped(
        {"sh", "-c", "head -c 200000 /dev/zero | tr '\\0' o; echo short >&2; echo done >&2"});
    ASSERT_TRUE(std::holds_alternative<PipedChild>(started));
    PipedChild& child = std::get<PipedChild>(started);
    child.stdin_pipe.reset();
    int overflows = 0;
    auto collected =
        collect(child.stdout_pipe.get(), child.stderr_pipe.get(), 1000, [&] { ++overflows; });
    EXPECT_EQ(child.child.wait(), 0);
    ASSERT_TRUE(std::holds_alternative<Collected>(collected));
    const Collected& got = std::get<Collected>(collected);
    EXPECT_EQ(got.out.bytes, std::string(1000, 'o'));
    EXPECT_TRUE(got.out.truncated);
    // The child was never stuck: it went on to write stderr after the flood.
    EXPECT_EQ(got.err.bytes, "short\ndone\n");
    EXPECT_FALSE(got.err.truncated);
    EXPECT_EQ(overflows, 1);
}

TEST(Collect, ExactlyTheLimitIsNotTruncated) {
    auto started = spawn_piped({"sh", "-c", "printf 12345"});
    ASSERT_TRUE(std::holds_alternative<PipedChild>(started));
    PipedChild& child = std::get<PipedChild>(started);
    auto collected = collect(child.stdout_pipe.get(), child.stderr_pipe.get(), 5,
                             [] { ADD_FAILURE() << "no overflow expected"; });
    ASSERT_TRUE(std::holds_alternative<Collected>(collected));
    EXPECT_EQ(std::get<Collected>(collected).out.bytes, "12345");
    EXPECT_FALSE(std::get<Collected>(collected).out.truncated);
}

// The limit falls inside a character: the stream keeps the characters before it whole.
TEST(Collect, CutKeepsWholeCharacters) {
    struct Case {
        std::string script;
        std::size_t limit;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {R"(printf 'abcdefghi\344\270\255xyz')", 10, "abcdefghi", ""},
        {R"(printf 'abcdefghi\344\270\255xyz')", 11, "abcdefghi", ""},
        {R"(printf 'abcdefghi\344\270\255xyz')", 12, "abcdefghi\xE4\xB8\xAD", ""},
        {R"(printf 'a\360\237\230\200b' >&2)", 4, "", "a"},
        // Bytes that are no character's start stay: they are what the program wrote.
        {R"(printf 'abc\377xyz')", 4, "abc\xFF", ""},
        // Only a stream that was cut loses its end.
        {R"(printf 'ab\344')", 3, "ab\xE4", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script + " limit " + std::to_string(c.limit));
        const Finished got = run_argv({"sh", "-c", c.script}, "", c.limit);
        EXPECT_EQ(got.out, c.out);
        EXPECT_EQ(got.err, c.err);
    }
}

// A real failure to start a thread (no memory for its stack) is an answer, not a crash.
TEST(StartDetached, ReportsThreadsThatCannotStart) {
    pthread_attr_t saved;
    ASSERT_EQ(::pthread_getattr_default_np(&saved), 0);
    pthread_attr_t huge;
    ASSERT_EQ(::pthread_attr_init(&huge), 0);
    ASSERT_EQ(::pthread_attr_setstacksize(&huge, std::size_t{1} << 46), 0);
    ASSERT_EQ(::pthread_setattr_default_np(&huge), 0);

    bool ran = false;
    const auto failure = start_detached("timer", [&ran] { ran = true; });

    ::pthread_setattr_default_np(&saved);
    ::pthread_attr_destroy(&huge);
    ::pthread_attr_destroy(&saved);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->rfind("Failed to start the timer thread: ", 0), 0u) << *failure;
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace zembo_compiler
