// The logging facade: every module of the service writes its diagnostic records
// through these macros. A record is only built when the process-wide maximum
// level admits it, so a disabled debug record costs one relaxed atomic load.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace zlog {

// Ordered from the most to the least restrictive; a record passes when its
// level is less than or equal to the maximum.
enum class Level : std::uint8_t { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// Level name in capitals ("ERROR", "WARN", ...); "OFF" for off.
std::string_view level_name(Level level) noexcept;

// One log record as the backend receives it. Empty texts and line 0 mean unknown.
struct Record {
    Level level = Level::info;
    std::string_view target;
    std::string_view message;
    std::string_view module_path;
    std::string_view file;
    std::uint32_t line = 0;
};

// Where records go. Implementations must be thread safe and must not throw.
class Backend {
public:
    virtual ~Backend() = default;
    virtual void log(const Record& record) noexcept = 0;
};

// Installs `backend` as the process-wide destination and sets the maximum level.
// Records already being written finish with the backend they started with.
void install(std::shared_ptr<Backend> backend, Level max_level);

// Changes the maximum level without touching the backend.
void set_max_level(Level max_level) noexcept;

// Hands a record to the installed backend; never throws.
void submit(const Record& record) noexcept;

// Writes "<prefix>: <text>" as one line on stderr: the facility's error report.
void report_error(std::string_view text) noexcept;

// --- Extensions used by the configuration-file backend (config_file.hpp) ---

// Installs `backend` only if no configured backend has been installed through this
// function before (the temporary console backend does not count). Returns false and
// leaves everything unchanged otherwise.
bool install_first(std::shared_ptr<Backend> backend, Level max_level);

// Tests only: puts the temporary console backend back, max level info, and forgets
// that a configured backend was installed.
void reset_for_tests();

// Receives every error-report line ("zembo-log: <text>", without the line feed).
// The default sink writes the line and a line feed to stderr. Passing an empty
// function restores the default. Returns the previous sink (empty = default).
using ErrorSink = std::function<void(std::string_view line)>;
ErrorSink set_error_sink(ErrorSink sink);

// The calling thread's name as rendered by {T} and the JSON `thread` member.
// The process's main thread is called "main" unless renamed; other threads are
// unnamed (nullptr) until they call set_thread_name.
void set_thread_name(std::string name);
const std::string* thread_name() noexcept;

// The calling thread's diagnostic context (rendered by {X(key)} and the JSON `mdc`
// member). The service itself never stores anything in it.
namespace mdc {
void insert(std::string key, std::string value);
void remove(const std::string& key);
void clear();
// nullptr when the key is absent; valid until the context is changed.
const std::string* get(const std::string& key);
// All entries, ordered by key.
std::vector<std::pair<std::string, std::string>> entries();
}  // namespace mdc

namespace detail {
inline std::atomic<std::uint8_t> g_max_level{static_cast<std::uint8_t>(Level::info)};

template <typename... Args>
void emit(Level level, std::string_view target, std::string_view file, std::uint32_t line,
          fmt::format_string<Args...> format, Args&&... args) noexcept {
    try {
        std::string message = fmt::format(format, std::forward<Args>(args)...);
        submit(Record{level, target, message, target, file, line});
    } catch (const std::exception& e) {
        report_error(e.what());
    }
}
}  // namespace detail

inline Level max_level() noexcept {
    return static_cast<Level>(detail::g_max_level.load(std::memory_order_relaxed));
}

inline bool enabled(Level level) noexcept {
    return static_cast<std::uint8_t>(level) <= detail::g_max_level.load(std::memory_order_relaxed);
}

}  // namespace zlog

// ZLOG(level, target, format, args...): the arguments are not evaluated unless
// the level is enabled.
#define ZLOG(level, target, ...)                                                     \
    do {                                                                             \
        if (::zlog::enabled(level)) {                                                \
            ::zlog::detail::emit(level, target, __FILE__, __LINE__, __VA_ARGS__);    \
        }                                                                            \
    } while (0)

#define LOG_ERROR(target, ...) ZLOG(::zlog::Level::error, target, __VA_ARGS__)
#define LOG_WARN(target, ...) ZLOG(::zlog::Level::warn, target, __VA_ARGS__)
#define LOG_INFO(target, ...) ZLOG(::zlog::Level::info, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) ZLOG(::zlog::Level::debug, target, __VA_ARGS__)
#define LOG_TRACE(target, ...) ZLOG(::zlog::Level::trace, target, __VA_ARGS__)
