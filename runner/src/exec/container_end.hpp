// A run answers as soon as its program has ended; its container ends (and its client is
// reaped) a little later, on a thread of its own. The thread that ran the run can wait
// for that before it takes another, so that runs in flight still count containers.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

namespace zembo_compiler {

// Shared by a run's teardown and whoever waits for it.
class ContainerEnd {
public:
    void mark_ended();
    void wait();
    bool ended();

private:
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
};

// Notes that a run made on the calling thread left its container's end to `end`.
void note_container_end(std::shared_ptr<ContainerEnd> end);

// Blocks until the containers of every run made on the calling thread so far have ended.
void wait_for_container_ends();

}  // namespace zembo_compiler
