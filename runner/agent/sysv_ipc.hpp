// The System V IPC objects of the box (shared memory, semaphore sets, message queues): a
// run's objects outlive its processes, so a box that serves another run removes them.
//
// They are listed from /proc/sysvipc; where it is not (gVisor's kernel), the kernel's index
// is walked with the *_STAT commands, and the *_INFO counts say whether any is left.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "options.hpp"

namespace zembo_box {

// Removes every object `owner` (when set; else the agent's own user) owns or created, in a
// child that is that user: the agent, without CAP_IPC_OWNER, may remove none of them.
// Gives errno when the child could not run or did not end by `deadline`.
int remove_ipc_objects(const std::optional<Identity>& owner,
                       std::chrono::steady_clock::time_point deadline);

// The first object left that `owner` owns or created, or, when `all` is set, any object at
// all (a box's IPC namespace is its own); its kind and id, as "shm 3". Nothing when none.
std::optional<std::string> ipc_object_left(const std::optional<Identity>& owner, bool all);

}  // namespace zembo_box
