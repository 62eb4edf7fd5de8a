// Helpers shared by the logging facility tests.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/log.hpp"
#include "log/registry.hpp"
#include "support/temp_dir.hpp"

namespace zlog::test {

namespace fs = std::filesystem;

using zembo_test::read_file;
using zembo_test::TempDir;
using zembo_test::write_file;

// Collects the error-report lines ("zembo-log: ...") while it lives.
class ErrorCapture {
public:
    // set_error_sink returns the sink it replaces, and that one is kept for the destructor, so
    // nested captures must end in reverse order. The lambda holds `this`, so the object has to
    // stay at its address while installed.
    ErrorCapture() {
        previous_ = set_error_sink([this](std::string_view line) {
            std::lock_guard lock(mutex_);
            // The view is copied into a string, because its text need not outlive the call.
            lines_.emplace_back(line);
        });
    }
    // Runs before the members are destroyed, so the old sink is back in place before mutex_ and
    // lines_ go away.
    ~ErrorCapture() { set_error_sink(std::move(previous_)); }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    ErrorSink previous_;
};

// Newlines are dropped and a last line without one still counts: "a\n\nb" gives "a", "", "b",
// while empty text gives no lines.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// Records "<appender name>|<target>|<message>" of every record appended to a
// `memory` appender (kind registered by memory_registry()). `fail: true` makes it throw.
struct MemorySink {
    std::mutex mutex;
    std::vector<std::string> records;
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        // Copying out and emptying happen under one lock, so no record is lost or returned twice.
        return std::exchange(records, {});
    }
};

// One sink serves every MemoryAppender in the process, so records stay until take() and can carry
// over from an earlier test.
inline MemorySink& memory_sink() {
    static MemorySink sink;
    return sink;
}

class MemoryAppender final : public Appender {
public:
    MemoryAppender(std::string name, bool fail) : name_(std::move(name)), fail_(fail) {}
    void append(const Record& r) override {
        // Throws before touching the sink, so a failing appender leaves no record.
        if (fail_) throw std::runtime_error("memory appender " + name_ + " failed");
        std::lock_guard lock(memory_sink().mutex);
        memory_sink().records.push_back(name_ + "|" + std::string(r.target) + "|" +
                                        std::string(r.message));
    }

private:
    std::string name_;
    bool fail_;
};

inline Registry memory_registry() {
    Registry r = Registry::with_defaults();
    r.add_appender("memory", [](const yaml::Value& c, const Registry&) -> std::unique_ptr<Appender> {
        yaml::Fields f(c, {"name", "fail"});
        // `fail` is optional and counts as false when absent, whereas `name` goes through
        // require().
        const yaml::Value* fail = f.get("fail");
        return std::make_unique<MemoryAppender>(yaml::text(f.require("name")),
                                                fail ? yaml::boolean(*fail) : false);
    });
    return r;
}

inline Record make_record(Level level, std::string_view target, std::string_view message) {
    // The target is used twice, and the file and line are fixed so that expected output can spell
    // them out.
    return Record{level, target, message, target, "src/api/run.cpp", 42};
}

// Polls `pred` until it holds, up to `timeout`: a bound far past what the worker
// needs, which only a state that never comes reaches (a sanitized build on a
// loaded machine polls many times slower).
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

}  // namespace zlog::test
