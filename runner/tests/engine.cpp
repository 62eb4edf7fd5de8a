#include "engine.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/shell.hpp"

namespace zembo_compiler::testing {

void require_engine() {
    // A failed ASSERT returns from this function only; the caller's own code carries on.
    ASSERT_EQ(std::system("docker info >/dev/null 2>&1"), 0)
        << "the Docker engine cannot be reached (docker info failed)";
    ASSERT_EQ(
        std::system((std::string("docker image inspect ") + kImage + " >/dev/null 2>&1").c_str()),
        0)
        << "image " << kImage << " is missing";
}

bool container_gone(const std::string& name) {
    // A loaded machine's engine may take many seconds to remove a container: only
    // one that stays far longer is a fault.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (true) {
        const std::string listed =
            zembo_test::shell_output("docker ps -a -q --filter name=^/" + name + "$ 2>&1");
        if (listed.empty()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

std::size_t count_proc_entries(const char* which) {
    std::size_t count = 0;
    // For "fd", the descriptor that the iterator itself holds open is counted too; it cancels out
    // when two counts are compared.
    for (const auto& entry :
         std::filesystem::directory_iterator(std::string("/proc/self/") + which)) {
        (void)entry;
        ++count;
    }
    return count;
}

std::size_t wait_for_threads_at_most(std::size_t threads) {
    std::size_t now = count_proc_entries("task");
    // 300 sleeps of 100 ms give up after about 30 s, so the result may still exceed `threads` and
    // callers have to compare it.
    for (int attempt = 0; attempt < 300 && now > threads; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        now = count_proc_entries("task");
    }
    return now;
}

namespace {

// The threads of this process when no run is in flight, counted before any test runs.
// ThreadSanitizer's runtime starts a helper thread with the process's first thread: let
// that happen first.
const std::size_t idle_threads = [] {
    std::thread([] {}).join();
    return count_proc_entries("task");
}();

}  // namespace

void wait_for_runs_to_end() { wait_for_threads_at_most(idle_threads); }

ScopedPath::ScopedPath(const std::string& value) {
    const char* saved = std::getenv("PATH");
    saved_ = saved ? saved : "";
    wait_for_runs_to_end();
    ::setenv("PATH", value.c_str(), 1);
}

ScopedPath::~ScopedPath() {
    wait_for_runs_to_end();
    ::setenv("PATH", saved_.c_str(), 1);
}

}  // namespace zembo_compiler::testing
