#include "sysv_ipc.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

#include "user.hpp"

namespace zembo_box {

namespace {

using Clock = std::chrono::steady_clock;

enum class Kind { shm, sem, msg };

struct KindInfo {
    Kind kind;
    const char* name;
    // Columns of /proc/sysvipc/<name>, counted from 0: the id, the owner and the creator.
    int uid_column;
    int cuid_column;
};

constexpr std::array<KindInfo, 3> kKinds = {{
    {Kind::shm, "shm", 7, 9},
    {Kind::sem, "sem", 4, 6},
    {Kind::msg, "msg", 7, 9},
}};

// Indices walked past the highest the kernel reports, where there is no /proc/sysvipc:
// gVisor's report of its highest index has been seen one short. Whatever the walk misses
// is still counted by ipc_object_left, and the box is then not given again.
constexpr int kWalkPast = 32;

struct Object {
    int id;
    uid_t uid;
    uid_t cuid;
};

// The objects of a kind as /proc/sysvipc lists them, or nothing when it is not there.
std::optional<std::vector<Object>> listed(const KindInfo& kind) {
    std::ifstream file(std::string("/proc/sysvipc/") + kind.name);
    if (!file) return std::nullopt;
    std::vector<Object> objects;
    std::string line;
    std::getline(file, line);  // the header
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::vector<long long> values;
        for (long long value; fields >> value;) values.push_back(value);
        if (static_cast<int>(values.size()) <= kind.cuid_column) continue;
        objects.push_back({static_cast<int>(values[1]), static_cast<uid_t>(values[kind.uid_column]),
                           static_cast<uid_t>(values[kind.cuid_column])});
    }
    return objects;
}

int remove(Kind kind, int id) {
    switch (kind) {
        case Kind::shm:
            return ::shmctl(id, IPC_RMID, nullptr);
        case Kind::sem:
            return ::semctl(id, 0, IPC_RMID);
        case Kind::msg:
            return ::msgctl(id, IPC_RMID, nullptr);
    }
    return -1;
}

// The highest index in use (the *_INFO commands' answer) and how many objects exist.
struct Counts {
    int highest = -1;
    int in_use = 0;
};

Counts counts(Kind kind) {
    Counts got;
    switch (kind) {
        case Kind::shm: {
            shm_info info{};
            got.highest = ::shmctl(0, SHM_INFO, reinterpret_cast<shmid_ds*>(&info));
            got.in_use = info.used_ids;
            break;
        }
        case Kind::sem: {
            seminfo info{};
            got.highest = ::semctl(0, 0, SEM_INFO, &info);
            got.in_use = info.semusz;
            break;
        }
        case Kind::msg: {
            msginfo info{};
            got.highest = ::msgctl(0, MSG_INFO, reinterpret_cast<msqid_ds*>(&info));
            got.in_use = info.msgpool;
            break;
        }
    }
    return got;
}

// The id at `index` of the kernel's table, or -1: *_STAT_ANY first, which needs no right to
// read the object (a run may have taken its own), then *_STAT.
int id_at(Kind kind, int index) {
    switch (kind) {
        case Kind::shm: {
            shmid_ds ds{};
            const int id = ::shmctl(index, SHM_STAT_ANY, &ds);
            return id >= 0 ? id : ::shmctl(index, SHM_STAT, &ds);
        }
        case Kind::sem: {
            semid_ds ds{};
            const int id = ::semctl(index, 0, SEM_STAT_ANY, &ds);
            return id >= 0 ? id : ::semctl(index, 0, SEM_STAT, &ds);
        }
        case Kind::msg: {
            msqid_ds ds{};
            const int id = ::msgctl(index, MSG_STAT_ANY, &ds);
            return id >= 0 ? id : ::msgctl(index, MSG_STAT, &ds);
        }
    }
    return -1;
}

// In the child, as the objects' user: removes what it may. Objects of other users refuse
// (EPERM), and are not this reset's: the check after it judges them.
void remove_all(uid_t self) {
    for (const KindInfo& kind : kKinds) {
        if (const auto objects = listed(kind)) {
            for (const Object& object : *objects) {
                if (object.uid == self || object.cuid == self) remove(kind.kind, object.id);
            }
            continue;
        }
        // No list: the table is walked. gVisor's *_STAT has answered 0 where the id equals
        // the index, and refuses an object its user may not read (it has no *_STAT_ANY), so
        // the index is tried as an id as well: every object of the box is the steps' user's.
        const int highest = counts(kind.kind).highest;
        for (int index = 0; index <= std::max(highest, 0) + kWalkPast; ++index) {
            const int id = id_at(kind.kind, index);
            if (id < 0 || remove(kind.kind, id) != 0) remove(kind.kind, index);
        }
    }
}

}  // namespace

int remove_ipc_objects(const std::optional<Identity>& owner, Clock::time_point deadline) {
    const pid_t pid = ::fork();
    if (pid < 0) return errno;
    if (pid == 0) {
        if (owner && become_user(*owner) != 0) ::_exit(1);
        ::prctl(PR_SET_DUMPABLE, 0);
        remove_all(::geteuid());
        ::_exit(0);
    }
    // The child makes a few system calls per object; the box's deadline bounds it.
    int status = 0;
    while (true) {
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid) break;
        if (got < 0 && errno != EINTR) return errno;
        if (Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return ETIMEDOUT;
        }
        ::poll(nullptr, 0, 1);
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : EPERM;
}

std::optional<std::string> ipc_object_left(const std::optional<Identity>& owner, bool all) {
    const uid_t user = owner ? owner->uid : ::geteuid();
    for (const KindInfo& kind : kKinds) {
        if (const auto objects = listed(kind)) {
            for (const Object& object : *objects) {
                if (all || object.uid == user || object.cuid == user) {
                    return std::string(kind.name) + " " + std::to_string(object.id);
                }
            }
            continue;
        }
        if (const Counts got = counts(kind.kind); got.in_use > 0) {
            return std::string(kind.name) + " (" + std::to_string(got.in_use) + " in use)";
        }
    }
    return std::nullopt;
}

}  // namespace zembo_box
