#include "support/docker_recorder.hpp"

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "support/shell.hpp"

namespace zembo_test {
namespace fs = std::filesystem;

namespace {

// Separates the arguments of one call on its line: no argument holds it.
constexpr char kSeparator = '\x1f';

}  // namespace

DockerRecorder::DockerRecorder() {
    std::string real = shell_output("command -v docker");
    while (!real.empty() && (real.back() == '\n' || real.back() == ' ')) real.pop_back();
    if (real.empty()) throw std::runtime_error("no docker client on PATH");
    const fs::path script = dir_.path() / "docker";
    // The line is built first and written by one printf: with O_APPEND the
    // lines of concurrent calls don't mix.
    write_program(script,
                  "#!/bin/sh\n"
                  "sep=$(printf '\\037')\n"
                  "line=\n"
                  "for a in \"$@\"; do line=\"$line$a$sep\"; done\n"
                  "printf '%s\\n' \"$line\" >> '" +
                      (dir_.path() / "calls").string() + "'\nexec '" + real + "' \"$@\"\n");
}

std::string DockerRecorder::path_env() const {
    const char* path = std::getenv("PATH");
    return dir_.path().string() + ":" + (path ? path : "/usr/bin:/bin");
}

std::vector<std::vector<std::string>> DockerRecorder::calls() const {
    std::vector<std::vector<std::string>> calls;
    const std::string text = read_file(dir_.path() / "calls");
    // A call may be writing its line as the record is read: only whole lines
    // (ended by their line feed) are calls yet.
    std::istringstream lines(text.substr(0, text.rfind('\n') + 1));
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> args;
        std::size_t start = 0;
        for (std::size_t end; (end = line.find(kSeparator, start)) != std::string::npos;
             start = end + 1) {
            args.push_back(line.substr(start, end - start));
        }
        calls.push_back(std::move(args));
    }
    return calls;
}

std::vector<std::string> DockerRecorder::started() const {
    std::vector<std::string> names;
    for (const auto& call : calls()) {
        // The name counts only directly after "run"; the size check comes first because a call
        // without arguments is an empty list.
        if (call.size() >= 2 && call[0] == "run" && call[1].starts_with("--name=")) {
            names.push_back(call[1].substr(std::string_view("--name=").size()));
        }
    }
    return names;
}

std::vector<std::string> DockerRecorder::removed() const {
    std::vector<std::string> names;
    for (const auto& call : calls()) {
        if (call.size() < 3 || call[0] != "rm" || call[1] != "-f") continue;
        std::string joined;
        // One entry for each call: "rm -f a b" gives "a b".
        for (std::size_t i = 2; i < call.size(); ++i) joined += (i > 2 ? " " : "") + call[i];
        names.push_back(joined);
    }
    return names;
}

}  // namespace zembo_test
