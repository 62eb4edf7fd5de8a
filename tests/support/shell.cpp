#include "support/shell.hpp"

#include <array>
#include <cstdio>
#include <utility>

namespace zembo_test {

namespace {

// What `command` wrote, and its status as pclose() gives it (-1 when it did not start).
std::pair<std::string, int> run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {out, -1};
    std::array<char, 4096> buffer;
    std::size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        out.append(buffer.data(), n);
    }
    return {out, ::pclose(pipe)};
}

}  // namespace

std::string shell_output(const std::string& command) { return run(command).first; }

std::optional<std::string> shell_output_if_ok(const std::string& command) {
    auto [out, status] = run(command);
    if (status != 0) return std::nullopt;
    return out;
}

}  // namespace zembo_test
