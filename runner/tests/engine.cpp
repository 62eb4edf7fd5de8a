#include "engine.hpp"

#include <dirent.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace zembo_compiler::testing {

void require_engine() {
    ASSERT_EQ(std::system("docker info >/dev/null 2>&1"), 0)
        << "the Docker engine cannot be reached (docker info failed)";
    ASSERT_EQ(
        std::system((std::string("docker image inspect ") + kImage + " >/dev/null 2>&1").c_str()),
        0)
        << "image " << kImage << " is missing";
}

std::string shell_output(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        std::array<char, 4096> buffer;
        std::size_t n = 0;
        while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
            out.append(buffer.data(), n);
        }
        ::pclose(pipe);
    }
    return out;
}

bool container_gone(const std::string& name) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string listed =
            shell_output("docker ps -a -q --filter name=^/" + name + "$ 2>&1");
        if (listed.empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

std::size_t count_proc_entries(const char* which) {
    std::size_t count = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::string("/proc/self/") + which)) {
        (void)entry;
        ++count;
    }
    return count;
}

std::size_t wait_for_threads_at_most(std::size_t threads) {
    std::size_t now = count_proc_entries("task");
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

RecordingDocker::RecordingDocker() {
    const std::string real = shell_output("command -v docker | tr -d '\\n'");
    char pattern[] = "/tmp/zembo-docker-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    {
        std::ofstream script(dir_ + "/docker");
        script << "#!/bin/sh\n"
               << "f=$(mktemp " << dir_ << "/call.XXXXXX)\n"
               << "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$f\"; done\n"
               << "exec " << real << " \"$@\"\n";
    }
    std::filesystem::permissions(dir_ + "/docker", std::filesystem::perms::owner_all);
    saved_path_ = std::getenv("PATH");
    wait_for_runs_to_end();
    ::setenv("PATH", (dir_ + ":" + saved_path_).c_str(), 1);
}

RecordingDocker::~RecordingDocker() {
    wait_for_runs_to_end();
    ::setenv("PATH", saved_path_.c_str(), 1);
    // Timers of the test's runs may still call the wrapper; it removes nothing of theirs.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::vector<std::vector<std::string>> RecordingDocker::calls() const {
    std::vector<std::vector<std::string>> calls;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
        if (entry.path().filename().string().rfind("call.", 0) != 0) continue;
        std::ifstream in(entry.path());
        std::vector<std::string> args;
        for (std::string line; std::getline(in, line);) args.push_back(line);
        calls.push_back(std::move(args));
    }
    return calls;
}

}  // namespace zembo_compiler::testing
