#include "log/log.hpp"

#include <cstdio>
#include <mutex>

#include "log/console_backend.hpp"

namespace zlog {
namespace {

std::atomic<std::shared_ptr<Backend>>& installed() {
    static std::atomic<std::shared_ptr<Backend>> backend{std::make_shared<ConsoleBackend>()};
    return backend;
}

}  // namespace

std::string_view level_name(Level level) noexcept {
    switch (level) {
        case Level::off: return "OFF";
        case Level::error: return "ERROR";
        case Level::warn: return "WARN";
        case Level::info: return "INFO";
        case Level::debug: return "DEBUG";
        case Level::trace: return "TRACE";
    }
    return "?";
}

void install(std::shared_ptr<Backend> backend, Level max_level) {
    // The level goes first: a record admitted by the new level finds at least
    // the new backend, never a half-installed one.
    set_max_level(max_level);
    installed().store(std::move(backend));
}

void set_max_level(Level max_level) noexcept {
    detail::g_max_level.store(static_cast<std::uint8_t>(max_level), std::memory_order_relaxed);
}

void submit(const Record& record) noexcept {
    std::shared_ptr<Backend> backend = installed().load();
    if (backend) backend->log(record);
}

void report_error(std::string_view text) noexcept {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::fprintf(stderr, "zembo-log: %.*s\n", static_cast<int>(text.size()), text.data());
    std::fflush(stderr);
}

}  // namespace zlog
