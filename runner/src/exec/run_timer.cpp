#include "exec/run_timer.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>

#include "exec/process.hpp"
#include "text/os_error.hpp"

namespace zembo_compiler {

void RunTimer::run(const std::string& name, std::int32_t timeout) {
    {
        std::unique_lock lock(mutex_);
        if (wake_.wait_for(lock, std::chrono::seconds(timeout), [this] { return finished_; })) {
            // The container ended in time and "--rm" has removed it: a removal would only
            // cost the engine work for nothing.
            return;
        }
        // Set before the removal: the removal is what lets the run stop waiting, so the
        // run always sees the mark of a run that reached its limit.
        fired_ = true;
    }
    remove_container(name);
}

bool RunTimer::finish() {
    bool fired = false;
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
        fired = fired_;
    }
    wake_.notify_one();
    return fired;
}

bool RunTimer::fired() {
    std::lock_guard lock(mutex_);
    return fired_;
}

void remove_container(const std::string& name) {
    if (const int error = run_quietly({"docker", "rm", "-f", name}); error != 0) {
        fmt::print(stderr, "Failed to remove container {}: {}\n", name, text::os_error_text(error));
    }
}

}  // namespace zembo_compiler
