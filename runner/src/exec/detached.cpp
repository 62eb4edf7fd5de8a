/*
 * Starts a thread and lets it go, handing a failed start back as text.
 */
#include "exec/detached.hpp"

#include <fmt/format.h>

#include <mutex>
#include <system_error>
#include <thread>

namespace zembo_compiler {

namespace {

std::mutex g_failing_mutex;
std::string g_failing_role;

bool should_fail(std::string_view role) {
    std::lock_guard lock(g_failing_mutex);
    return !g_failing_role.empty() && g_failing_role == role;
}

}  // namespace

std::optional<std::string> start_detached(std::string_view role, std::function<void()> body) {
    try {
        if (should_fail(role)) {
            // Thrown inside the try, so a simulated failure takes the same path to the caller as a
            // real one.
            throw std::system_error(
                std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        // The catch covers only the start: an exception that escapes body on the new thread ends
        // the process.
        std::thread(std::move(body)).detach();
        return std::nullopt;
    } catch (const std::system_error& e) {
        return fmt::format("Failed to start the {} thread: {}", role, e.what());
    }
}

void fail_thread_starts_for_testing(std::string_view role) {
    std::lock_guard lock(g_failing_mutex);
    g_failing_role = role;
}

}  // namespace zembo_compiler
