// Message queues closed to a step. A box that serves more than one run empties its queues
// at each reset through /dev/mqueue; where the box has no such folder (gVisor's), the queues
// cannot be listed, so none may be made: mq_open fails with ENOSYS, as in a kernel built
// without them.
#pragma once

namespace zembo_box {

// Installs the filter on the calling process and all it starts; it cannot be lifted. Needs
// no privilege once PR_SET_NO_NEW_PRIVS is set. Async-signal-safe. Returns 0 or errno.
int deny_message_queues();

}  // namespace zembo_box
