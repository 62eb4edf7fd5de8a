/*
 * Finds the agent's binary by trying paths in turn until one is a regular file this process may
 * execute. An override path is tried alone; otherwise candidates gives the order, and
 * default_box_agent keeps the first answer for the life of the process.
 */
#include "exec/box_agent.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace zembo_compiler {

namespace {

constexpr const char* kAgentName = "zembo_box_agent";

// A path that cannot be examined counts as no, as the error is dropped.
bool executable_file(const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::is_regular_file(path, ignored) && ::access(path.c_str(), X_OK) == 0;
}

std::vector<std::filesystem::path> candidates() {
    std::vector<std::filesystem::path> paths;
    std::error_code failed;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", failed);
    // A service at /opt/x/service looks for /opt/x/zembo_box_agent; if the link cannot be read
    // this place is skipped.
    if (!failed) paths.push_back(self.parent_path() / kAgentName);
#ifdef ZEMBO_BUILD_TREE_AGENT
    paths.emplace_back(ZEMBO_BUILD_TREE_AGENT);
#endif
    paths.emplace_back(kInstalledBoxAgent);
    return paths;
}

}  // namespace

std::string find_box_agent(const char* override_path) {
    if (override_path != nullptr) {
        // The docker engine resolves the mount's source from its own working directory.
        std::error_code failed;
        const std::filesystem::path path = std::filesystem::absolute(override_path, failed);
        if (failed || !executable_file(path)) {
            throw std::runtime_error(
                fmt::format("RUN_BOX_AGENT: `{}` is not an executable file", override_path));
        }
        return path.string();
    }
    std::string looked;
    for (const std::filesystem::path& path : candidates()) {
        if (executable_file(path)) return path.string();
        looked += looked.empty() ? "" : ", ";
        looked += path.string();
    }
    throw std::runtime_error(
        fmt::format("the box agent {} was not found (looked for {}); RUN_BOX_AGENT may name it",
                    kAgentName, looked));
}

const std::string& default_box_agent() {
    // Initialised once even when threads race. Catching the exception matters: one that left the
    // initialiser would make the next call search again, whereas the empty string is kept.
    static const std::string found = [] {
        try {
            return find_box_agent(nullptr);
        } catch (const std::runtime_error&) {
            return std::string();
        }
    }();
    return found;
}

}  // namespace zembo_compiler
