// The time limit of one run: a timer thread that removes the run's container by name when
// the limit passes, unless the run ended first.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "exec/fd.hpp"

namespace zembo_compiler {

// Shared by a run and its timer thread; whichever lets go last frees it.
class RunTimer {
public:
    // The timer thread's body: waits up to `timeout` seconds. When the run has ended by
    // then it removes nothing; otherwise it marks the run timed out and then removes the
    // container `name`, which is what ends the run. An engine that does not answer ends
    // neither the container nor its client: when the run has not ended `client_grace` after
    // the removal began, the client given to guard_client() is killed, so that the run ends
    // at its limit all the same. The removal is given `removal_most` to end, then killed.
    void run(const std::string& name, std::int32_t timeout,
             std::chrono::milliseconds client_grace = std::chrono::seconds(5),
             std::chrono::milliseconds removal_most = std::chrono::seconds(60));

    // The `docker` client of the run's container, a child of this process not yet reaped.
    // The timer holds it by a pidfd, so a later kill can reach no other process.
    void guard_client(pid_t pid);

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
    Fd client_;              // a pidfd of the container's client, once it runs
};

// `docker rm -f name`, its output dropped; a diagnostic on stderr when it cannot start.
void remove_container(const std::string& name);

}  // namespace zembo_compiler
