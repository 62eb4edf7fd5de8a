// Leaving root for the steps' user, in a child the agent has forked.
#pragma once

#include "options.hpp"

namespace zembo_box {

// Becomes `user` for good: no supplementary groups, real, effective and saved ids set
// (which clears every capability: no PR_SET_KEEPCAPS), and no privileges gained on exec.
// Async-signal-safe. Returns 0 or errno.
int become_user(const Identity& user);

}  // namespace zembo_box
