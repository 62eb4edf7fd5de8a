/*
 * Each thread keeps its own list of container ends still to come. Another thread may mark an end,
 * and the thread that noted it blocks until then.
 */
#include "exec/container_end.hpp"

#include <utility>
#include <vector>

namespace zembo_compiler {

namespace {

std::vector<std::shared_ptr<ContainerEnd>>& pending() {
    thread_local std::vector<std::shared_ptr<ContainerEnd>> ends;
    return ends;
}

}  // namespace

void ContainerEnd::mark_ended() {
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    // A waiter tests done_ under the same mutex, so it cannot miss this wake-up between its test
    // and its sleep.
    ended_.notify_all();
}

void ContainerEnd::wait() {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [this] { return done_; });
}

bool ContainerEnd::ended() {
    std::lock_guard lock(mutex_);
    return done_;
}

void note_container_end(std::shared_ptr<ContainerEnd> end) {
    // A thread that never waits (a test calling runs in turn) keeps only what is pending.
    std::erase_if(pending(), [](const auto& noted) { return noted->ended(); });
    pending().push_back(std::move(end));
}

void wait_for_container_ends() {
    std::vector<std::shared_ptr<ContainerEnd>> ends = std::move(pending());
    // A moved-from vector has no promised contents, so it is emptied explicitly.
    pending().clear();
    for (const auto& end : ends) end->wait();
}

}  // namespace zembo_compiler
