#include "log/log.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <optional>

#include "log/console_backend.hpp"

namespace zlog {
namespace {

// The current backend. The mutex guards only the copy and the exchange of the
// pointer, never a write: a record holds its own reference to the backend it started
// with, so a replaced configuration is destroyed (its appenders closed) when the last
// record routed through it is done. (A mutex rather than std::atomic<std::shared_ptr>,
// whose libstdc++ 12 lock ThreadSanitizer cannot see.)
class Installed {
public:
    std::shared_ptr<Backend> load() const {
        std::lock_guard lock(mutex_);
        return backend_;
    }
    void store(std::shared_ptr<Backend> backend) {
        {
            std::lock_guard lock(mutex_);
            backend_.swap(backend);
        }
        // The previous backend is released here, outside the lock.
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<Backend> backend_ = std::make_shared<ConsoleBackend>();
};

// Never destroyed: the reload thread is stopped and joined during static destruction
// at exit and may still install or report until then. (Files are flushed after every
// record, so nothing is lost by not closing them.)
Installed& installed() {
    static Installed* backend = new Installed;
    return *backend;
}

// Set once a configured backend went in through install_first.
std::atomic<bool> g_configured{false};

struct ErrorReport {
    std::mutex mutex;
    ErrorSink sink;
};

ErrorReport& error_report() {
    static ErrorReport* report = new ErrorReport;  // never destroyed, as installed()
    return *report;
}

struct ThreadState {
    std::optional<std::string> name;
    bool name_decided = false;
    std::map<std::string, std::string> mdc;
};

ThreadState& thread_state() {
    thread_local ThreadState state;
    return state;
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

bool install_first(std::shared_ptr<Backend> backend, Level max_level) {
    bool expected = false;
    if (!g_configured.compare_exchange_strong(expected, true)) return false;
    install(std::move(backend), max_level);
    return true;
}

void reset_for_tests() {
    install(std::make_shared<ConsoleBackend>(), Level::info);
    g_configured.store(false);
}

void set_max_level(Level max_level) noexcept {
    detail::g_max_level.store(static_cast<std::uint8_t>(max_level), std::memory_order_relaxed);
}

void submit(const Record& record) noexcept {
    std::shared_ptr<Backend> backend = installed().load();
    if (backend) backend->log(record);
}

ErrorSink set_error_sink(ErrorSink sink) {
    ErrorReport& report = error_report();
    std::lock_guard lock(report.mutex);
    std::swap(report.sink, sink);
    return sink;
}

void report_error(std::string_view text) noexcept {
    try {
        std::string line = "zembo-log: ";
        line.append(text);
        ErrorReport& report = error_report();
        std::lock_guard lock(report.mutex);
        if (report.sink) {
            report.sink(line);
            return;
        }
        line.push_back('\n');
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    } catch (...) {
        // Nothing sensible is left to do when even the report fails.
    }
}

void set_thread_name(std::string name) {
    ThreadState& state = thread_state();
    state.name = std::move(name);
    state.name_decided = true;
}

const std::string* thread_name() noexcept {
    ThreadState& state = thread_state();
    if (!state.name_decided) {
        state.name_decided = true;
        if (static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid()) state.name = "main";
    }
    return state.name ? &*state.name : nullptr;
}

namespace mdc {
void insert(std::string key, std::string value) {
    thread_state().mdc.insert_or_assign(std::move(key), std::move(value));
}
void remove(const std::string& key) { thread_state().mdc.erase(key); }
void clear() { thread_state().mdc.clear(); }
const std::string* get(const std::string& key) {
    auto& map = thread_state().mdc;
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}
std::vector<std::pair<std::string, std::string>> entries() {
    auto& map = thread_state().mdc;
    return {map.begin(), map.end()};
}
}  // namespace mdc

}  // namespace zlog
