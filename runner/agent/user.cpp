#include "user.hpp"

#include <grp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>

namespace zembo_box {

int become_user(const Identity& user) {
    // Groups first: once the user is not root it cannot drop them.
    if (::setgroups(0, nullptr) != 0) return errno;
    if (::setresgid(user.gid, user.gid, user.gid) != 0) return errno;
    if (::setresuid(user.uid, user.uid, user.uid) != 0) return errno;
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
    return 0;
}

}  // namespace zembo_box
