// The environment file as the service sees it: found in a parent directory,
// never overriding the environment, applied up to a malformed line, ignored
// when it can't be read as UTF-8 — and start-up goes on in every case.
#include <gtest/gtest.h>

#include "service_process.hpp"

namespace zembo_test {
namespace {

struct Case {
    std::string name;
    std::string env_file;  // written to <root>/.env; "{p}" is the test's port
    bool dir_named_env_in_workdir = false;
    std::string listening;  // expected address; "{p}" likewise
    std::string connect_host = "127.0.0.1";
};

std::string fill(std::string text, int port) {
    for (auto at = text.find("{p}"); at != std::string::npos; at = text.find("{p}")) {
        text.replace(at, 3, std::to_string(port));
    }
    return text;
}

TEST(EnvFile, StartUpUsesTheNearestFileAndNeverOverrides) {
    std::string utf16;
    for (char c : std::string("RUN_OUTPUT_LIMIT=abc\nHOST=[::1]\n")) {
        utf16 += c;
        utf16 += '\0';
    }
    const std::vector<Case> cases = {
        {"file in a parent directory", "HOST=[::1]\n", false, "[::1]:{p}", "::1"},
        {"directory named .env skipped", "HOST=[::1]\n", true, "[::1]:{p}", "::1"},
        {"PORT from the environment wins", "PORT=1\nHOST=[::1]\n", false, "[::1]:{p}", "::1"},
        // A fourth line that would stop start-up is never read.
        {"malformed third line", "HOST=[::1]\nexport A=1\nnot an assignment\nRUN_OUTPUT_LIMIT=abc\n",
         false, "[::1]:{p}", "::1"},
        {"UTF-16 file sets nothing", "\xff\xfe" + utf16, false, "127.0.0.1:{p}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int port = free_port();
        TempDir root;
        auto workdir = root.path() / "a" / "b";
        std::filesystem::create_directories(workdir);
        prepare_workdir(workdir, false);
        write_file(root.path() / "a" / ".env", fill(c.env_file, port));
        if (c.dir_named_env_in_workdir) std::filesystem::create_directory(workdir / ".env");
        ServiceProcess service(workdir, {{"PORT", std::to_string(port)}});
        service.wait_ready(port, c.connect_host);
        EXPECT_NE(service.out().find("listening on " + fill(c.listening, port) + "\n"),
                  std::string::npos)
            << service.out() << service.err();
        EXPECT_EQ(service.err(), "");
    }
}

TEST(EnvFile, SettingsFromTheFileAreValidated) {
    int port = free_port();
    TempDir root;
    prepare_workdir(root.path(), false);
    write_file(root.path() / ".env", "RUN_PIDS_LIMIT=lots\n");
    ServiceProcess service(root.path(), {{"PORT", std::to_string(port)}});
    Exit exit = service.wait_exit();
    EXPECT_EQ(exit.status, 1);
    EXPECT_NE(exit.err.find("RUN_PIDS_LIMIT"), std::string::npos) << exit.err;
}

}  // namespace
}  // namespace zembo_test
