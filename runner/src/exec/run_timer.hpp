// The time limit of one run: a timer thread that removes the run's container by name when
// the limit passes, unless the run ended first.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace zembo_compiler {

// Shared by a run and its timer thread; whichever lets go last frees it.
class RunTimer {
public:
    // The timer thread's body: waits up to `timeout` seconds. When the run has ended by
    // then it removes nothing; otherwise it marks the run timed out and then removes the
    // container `name`, which is what ends the run.
    void run(const std::string& name, std::int32_t timeout);

    // Called by the run once its container has ended: wakes the timer, which then removes
    // nothing. True when the limit was reached first, so the run timed out.
    bool finish();

    // Whether the limit has been reached, without ending the timer: a run that answers
    // before its container has ended asks this, and calls finish() once it has.
    bool fired();

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool fired_ = false;     // set by the timer only
    bool finished_ = false;  // set by the run only
};

// `docker rm -f name`, its output dropped; a diagnostic on stderr when it cannot start.
void remove_container(const std::string& name);

}  // namespace zembo_compiler
