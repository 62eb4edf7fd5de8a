/*
 * Writes each record as one line to stdout with local time, microseconds and zone offset. The line
 * is formatted first, and only the write and flush are done under the lock.
 */
#include "log/console_backend.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace zlog {

void ConsoleBackend::log(const Record& record) noexcept {
    try {
        auto now = std::chrono::system_clock::now();
        std::time_t seconds = std::chrono::system_clock::to_time_t(now);
        auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          now.time_since_epoch()).count() % 1000000;
        std::tm local{};
        localtime_r(&seconds, &local);
        char stamp[40];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
        char zone[8];
        std::strftime(zone, sizeof zone, "%z", &local);
        // %z gives an offset such as +0200, split here into +02 and 00 to print +02:00; 42
        // microseconds print as 000042.
        std::string line = fmt::format("{}.{:06}{}:{} {} {} - {}\n", stamp, micros,
                                       std::string_view(zone, 3), std::string_view(zone + 3, 2),
                                       level_name(record.level), record.target, record.message);
        // Being static, it is shared by all ConsoleBackend objects, which write to the same
        // stdout.
        static std::mutex mutex;
        std::lock_guard lock(mutex);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    } catch (...) {
        report_error("console backend failed to write a record");
    }
}

}  // namespace zlog
