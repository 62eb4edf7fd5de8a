#include "saved_state.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "box/fields.hpp"
#include "exec/fd.hpp"
#include "exec/pipe.hpp"
#include "user.hpp"

namespace zembo_box {

namespace {

using zembo_compiler::Fd;
using Clock = std::chrono::steady_clock;

// The saved state is a list of entries, parents before what they hold, each the folder's
// index, the path under it ("" for the folder itself), the mode bits and the modification
// time, then what the kind has: a file its size (64 bits) and bytes, a link its target.
// An entry of kind `end` closes the list.
enum class EntryKind : std::uint8_t { end = 0, folder = 1, file = 2, link = 3, fifo = 4 };

// The children write this much of the state at once.
constexpr std::size_t kChunk = 1 << 16;

// Where a child failed: errno and the path it was at.
struct ChildFault {
    int error = 0;
    std::string path;
};

int write_fully(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0) return errno;
        if (wrote == 0) return EIO;
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return 0;
}

// The names in a folder, "." and ".." aside, in order so that the state is the same for the
// same folders. `fd` stays open and is not moved.
int names_in(int fd, std::vector<std::string>& names) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return errno;
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
        const int error = errno;
        ::close(copy);
        return error;
    }
    ::rewinddir(dir);
    int error = 0;
    while (true) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            error = errno;
            break;
        }
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return error;
}

std::string joined(const std::string& under, const std::string& name) {
    return under.empty() ? name : under + "/" + name;
}

// Opens a folder of the walk. One its owner, the steps' user, may not read or enter is
// given that right first; the caller sets its mode again (needs_mode_back) once done.
bool needs_mode_back(const struct stat& st) {
    return (st.st_mode & (S_IRUSR | S_IXUSR)) != (S_IRUSR | S_IXUSR) && st.st_uid == ::geteuid();
}

Fd open_folder(int at, const char* name, const struct stat& st) {
    if (needs_mode_back(st)) ::fchmodat(at, name, (st.st_mode & 07777) | S_IRWXU, 0);
    return Fd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The walk of the saving child: writes the entries to `out` as it goes.
class Walker {
public:
    explicit Walker(int out) : out_(out) {}

    int folder(std::uint32_t root, const std::string& path, ChildFault& fault) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return fail(fault, path);
        if (!S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            return fail(fault, path);
        }
        header(EntryKind::folder, root, "", st);
        const Fd fd = open_folder(AT_FDCWD, path.c_str(), st);
        if (!fd) return fail(fault, path);
        const int error = walk(fd.get(), root, path, "", fault);
        if (needs_mode_back(st)) ::chmod(path.c_str(), st.st_mode & 07777);
        return error;
    }

    int finish(ChildFault& fault) {
        out_buffer_.u8(static_cast<std::uint8_t>(EntryKind::end));
        if (const int error = flush(true); error != 0) {
            fault = {error, ""};
            return error;
        }
        return 0;
    }

private:
    int fail(ChildFault& fault, std::string path) {
        fault = {errno, std::move(path)};
        return fault.error;
    }

    void header(EntryKind kind, std::uint32_t root, const std::string& path,
                const struct stat& st) {
        out_buffer_.u8(static_cast<std::uint8_t>(kind));
        out_buffer_.u32(root);
        out_buffer_.bytes(path);
        out_buffer_.u32(static_cast<std::uint32_t>(st.st_mode & 07777));
        out_buffer_.u64(static_cast<std::uint64_t>(st.st_mtim.tv_sec));
        out_buffer_.u32(static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
    }

    int flush(bool all) {
        if (!all && out_buffer_.size() < kChunk) return 0;
        const std::string bytes = out_buffer_.take();
        return write_fully(out_, bytes);
    }

    int walk(int fd, std::uint32_t root, const std::string& base, const std::string& under,
             ChildFault& fault) {
        std::vector<std::string> names;
        if (names_in(fd, names) != 0) return fail(fault, joined(base, under));
        for (const std::string& name : names) {
            const std::string path = joined(under, name);
            struct stat st {};
            if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                return fail(fault, joined(base, path));
            }
            int error = 0;
            if (S_ISDIR(st.st_mode)) {
                header(EntryKind::folder, root, path, st);
                const Fd sub = open_folder(fd, name.c_str(), st);
                if (!sub) return fail(fault, joined(base, path));
                error = walk(sub.get(), root, base, path, fault);
                if (needs_mode_back(st)) ::fchmodat(fd, name.c_str(), st.st_mode & 07777, 0);
            } else if (S_ISREG(st.st_mode)) {
                error = file(fd, name, root, path, st);
                if (error != 0) fault = {error, joined(base, path)};
            } else if (S_ISLNK(st.st_mode)) {
                std::string target(PATH_MAX + 1, '\0');
                const ssize_t got = ::readlinkat(fd, name.c_str(), target.data(), target.size());
                if (got < 0) return fail(fault, joined(base, path));
                target.resize(static_cast<std::size_t>(got));
                header(EntryKind::link, root, path, st);
                out_buffer_.bytes(target);
            } else if (S_ISFIFO(st.st_mode)) {
                header(EntryKind::fifo, root, path, st);
            }
            // Sockets (and devices, which the steps' user cannot make) are not kept.
            if (error == 0) error = flush(false);
            if (error != 0) {
                if (fault.error == 0) fault = {error, joined(base, path)};
                return error;
            }
        }
        return 0;
    }

    // A file: its header, then exactly the size it had, streamed.
    int file(int at, const std::string& name, std::uint32_t root, const std::string& path,
             const struct stat& st) {
        Fd fd(::openat(at, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        bool reopened = false;
        if (!fd && errno == EACCES && st.st_uid == ::geteuid()) {
            // A file its owner may not read: read with the owner's right back, then as it was.
            if (::fchmodat(at, name.c_str(), S_IRUSR, 0) != 0) return errno;
            fd = Fd(::openat(at, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            reopened = true;
        }
        const int opened = fd ? 0 : errno;
        if (reopened) ::fchmodat(at, name.c_str(), st.st_mode & 07777, 0);
        if (opened != 0) return opened;
        header(EntryKind::file, root, path, st);
        const auto size = static_cast<std::uint64_t>(st.st_size);
        out_buffer_.u64(size);
        std::array<char, kChunk> buffer;
        std::uint64_t left = size;
        while (left > 0) {
            const ssize_t got =
                ::read(fd.get(), buffer.data(), std::min<std::uint64_t>(left, buffer.size()));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return errno;
            // Nothing else runs: a file that ends before its size is not a file to keep.
            if (got == 0) return EIO;
            out_buffer_.raw(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
            left -= static_cast<std::uint64_t>(got);
            if (const int error = flush(false); error != 0) return error;
        }
        return 0;
    }

    int out_;
    Writer out_buffer_;
};

// The entries of the folder `fd` with whether each is a folder, read with getdents64 itself:
// the system calls of gVisor's ptrace platform are dear (about 0.1 ms each, measured), and
// opendir's checks add two per folder.
int list_entries(int fd, std::vector<std::pair<std::string, bool>>& entries) {
    static std::array<char, 1 << 15> buffer;
    while (true) {
        const long got = ::syscall(SYS_getdents64, fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno;
        if (got == 0) return 0;
        for (long at = 0; at < got;) {
            struct Head {
                ino64_t ino;
                off64_t off;
                unsigned short reclen;
                unsigned char type;
            };
            Head head;
            std::memcpy(&head, buffer.data() + at, sizeof head);
            const char* name = buffer.data() + at + offsetof(Head, type) + 1;
            at += head.reclen;
            const std::string_view view(name);
            if (view == "." || view == "..") continue;
            bool folder = head.type == DT_DIR;
            if (head.type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
                folder = S_ISDIR(st.st_mode);
            }
            entries.emplace_back(view, folder);
        }
    }
}

// Removes everything in the folder `name` of `at` (`where` on the way): a folder a step made
// unreadable, unwritable or unsearchable is given its owner's rights back, once, when
// something in it cannot be removed for want of them.
int empty_folder(int at, const char* name, const std::string& where, ChildFault& fault,
                 bool rights_given = false) {
    const Fd fd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    int error = fd ? 0 : errno;
    std::vector<std::pair<std::string, bool>> entries;
    if (error == 0) error = list_entries(fd.get(), entries);
    if (error != 0) fault = {error, where};
    for (std::size_t index = 0; error == 0 && index < entries.size(); ++index) {
        const auto& [entry, folder] = entries[index];
        const std::string path = where + "/" + entry;
        if (folder) {
            error = empty_folder(fd.get(), entry.c_str(), path, fault);
            if (error != 0) break;
        }
        if (::unlinkat(fd.get(), entry.c_str(), folder ? AT_REMOVEDIR : 0) != 0) {
            fault = {error = errno, path};
        }
    }
    const bool own_rights =
        error == EACCES && (fault.path == where || fault.path.rfind('/') == where.size());
    if (own_rights && !rights_given && ::fchmodat(at, name, S_IRWXU, 0) == 0) {
        fault = {};
        return empty_folder(at, name, where, fault, true);
    }
    return error;
}

timespec mtime_of(std::uint64_t seconds, std::uint32_t nanoseconds) {
    return timespec{static_cast<time_t>(seconds), static_cast<long>(nanoseconds)};
}

// A folder whose mode and time are set once what it holds is back.
struct FolderLater {
    std::uint32_t root;
    std::string path;
    std::uint32_t mode;
    timespec mtime;
};

// The restoring child: empties the folders, then writes the entries of `saved`.
int put_back(const std::vector<std::string>& folders, std::string_view saved, ChildFault& fault) {
    std::vector<Fd> roots;
    for (const std::string& folder : folders) {
        struct stat st {};
        if (::lstat(folder.c_str(), &st) != 0) {
            fault = {errno, folder};
            return fault.error;
        }
        if (!S_ISDIR(st.st_mode)) {
            fault = {ENOTDIR, folder};
            return fault.error;
        }
        // A step may have taken its own rights to a folder it owns (chmod 000 /box).
        if ((st.st_mode & S_IRWXU) != S_IRWXU && st.st_uid == ::geteuid()) {
            ::chmod(folder.c_str(), (st.st_mode & 07777) | S_IRWXU);
        }
        Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) {
            fault = {errno, folder};
            return fault.error;
        }
        if (const int error = empty_folder(AT_FDCWD, folder.c_str(), folder, fault); error != 0) {
            return error;
        }
        roots.push_back(std::move(fd));
    }

    Reader in(saved);
    std::vector<FolderLater> later;
    while (true) {
        std::uint8_t kind = 0;
        if (!in.u8(kind)) break;
        if (kind == static_cast<std::uint8_t>(EntryKind::end)) break;
        std::uint32_t root = 0;
        std::string_view path_view;
        std::uint32_t mode = 0;
        std::uint64_t seconds = 0;
        std::uint32_t nanoseconds = 0;
        in.u32(root);
        in.bytes_view(path_view);
        in.u32(mode);
        in.u64(seconds);
        if (!in.u32(nanoseconds) || root >= roots.size()) break;
        const std::string path(path_view);
        const int at = roots[root].get();
        const std::array<timespec, 2> times{timespec{0, UTIME_OMIT},
                                            mtime_of(seconds, nanoseconds)};
        int error = 0;
        switch (static_cast<EntryKind>(kind)) {
            case EntryKind::folder:
                // Made with its mode when that lets its owner fill it, else given it last.
                if (!path.empty() && ::mkdirat(at, path.c_str(),
                                               (mode & S_IRWXU) == S_IRWXU ? mode : S_IRWXU) != 0) {
                    error = errno;
                }
                later.push_back({root, path, mode, times[1]});
                break;
            case EntryKind::file: {
                std::uint64_t size = 0;
                std::string_view content;
                if (!in.u64(size) || !in.raw(size, content)) break;
                const Fd fd(::openat(at, path.c_str(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                     S_IRUSR | S_IWUSR));
                if (!fd) {
                    error = errno;
                    break;
                }
                error = write_fully(fd.get(), content);
                if (error == 0 &&
                    (::fchmod(fd.get(), mode) != 0 || ::futimens(fd.get(), times.data()) != 0)) {
                    error = errno;
                }
                break;
            }
            case EntryKind::link: {
                std::string target;
                if (!in.bytes(target)) break;
                if (::symlinkat(target.c_str(), at, path.c_str()) != 0 ||
                    ::utimensat(at, path.c_str(), times.data(), AT_SYMLINK_NOFOLLOW) != 0) {
                    error = errno;
                }
                break;
            }
            case EntryKind::fifo:
                if (::mkfifoat(at, path.c_str(), mode) != 0 ||
                    ::utimensat(at, path.c_str(), times.data(), AT_SYMLINK_NOFOLLOW) != 0) {
                    error = errno;
                }
                break;
            default:
                error = EINVAL;
        }
        if (error != 0) {
            fault = {error, folders[root] + "/" + path};
            return error;
        }
    }
    if (!in.done()) {
        fault = {EINVAL, "the saved state"};
        return EINVAL;
    }
    // Innermost first: a folder's time and a folder it may not write to come last.
    for (auto it = later.rbegin(); it != later.rend(); ++it) {
        const int at = roots[it->root].get();
        const std::array<timespec, 2> times{timespec{0, UTIME_OMIT}, it->mtime};
        if (it->path.empty()) {
            // The folder itself: only its owner may set its mode and time, and only then can
            // a step have changed them.
            struct stat st {};
            if (::fstat(at, &st) != 0 || st.st_uid != ::geteuid()) continue;
            if (::fchmod(at, it->mode) != 0 || ::futimens(at, times.data()) != 0) {
                fault = {errno, folders[it->root]};
                return fault.error;
            }
            continue;
        }
        const bool made_with_mode = (it->mode & S_IRWXU) == S_IRWXU;
        if (::utimensat(at, it->path.c_str(), times.data(), 0) != 0 ||
            (!made_with_mode && ::fchmodat(at, it->path.c_str(), it->mode, 0) != 0)) {
            fault = {errno, folders[it->root] + "/" + it->path};
            return fault.error;
        }
    }
    return 0;
}

// In a child: becomes `owner`, takes the state's part of the job, and reports a fault on
// `report` before it exits.
template <typename Work>
[[noreturn]] void child_run(const std::optional<Identity>& owner, int report, Work work) {
    ChildFault fault;
    int error = 0;
    if (owner) {
        error = become_user(*owner);
        if (error != 0) fault = {error, "the steps' user"};
    }
    // Changing user makes a process not dumpable already; this holds for the agent's own
    // user too (host tests run it unprivileged).
    if (error == 0 && ::prctl(PR_SET_DUMPABLE, 0) != 0) fault = {error = errno, "prctl"};
    // What the state says of modes is set as it is.
    ::umask(0);
    if (error == 0) error = work(fault);
    if (error != 0) {
        Writer out;
        out.u32(static_cast<std::uint32_t>(error));
        out.bytes(fault.path);
        [[maybe_unused]] const int ignored = write_fully(report, out.take());
    }
    ::_exit(error == 0 ? 0 : 1);
}

int wait_readable(int fd, Clock::time_point deadline) {
    while (true) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return ETIMEDOUT;
        pollfd polled{fd, POLLIN, 0};
        const int ready =
            ::poll(&polled, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
        if (ready > 0) return 0;
        if (ready < 0 && errno != EINTR) return errno;
    }
}

// Reads `fd` to its end into `into`, refusing past `most` bytes (then `over` is set).
int read_to_end(int fd, std::string& into, std::uint64_t most, Clock::time_point deadline,
                bool& over) {
    std::array<char, kChunk> buffer;
    while (true) {
        if (const int error = wait_readable(fd, deadline); error != 0) return error;
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got < 0) return errno;
        if (got == 0) return 0;
        if (into.size() + static_cast<std::size_t>(got) > most) {
            over = true;
            return 0;
        }
        into.append(buffer.data(), static_cast<std::size_t>(got));
    }
}

// What the child said, once it has ended.
std::optional<StateFault> reap_child(pid_t pid, int report, int read_error, bool killed,
                                     Clock::time_point deadline) {
    std::string said;
    bool over = false;
    if (!killed && read_error == 0) read_error = read_to_end(report, said, 4096, deadline, over);
    if (killed || read_error != 0) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (read_error != 0) {
        return StateFault{ErrorCode::internal, std::strerror(read_error), "the saved state"};
    }
    if (killed) return std::nullopt;
    Reader in(said);
    std::uint32_t error = 0;
    std::string path;
    if (!said.empty() && in.u32(error) && in.bytes(path) && in.done()) {
        return StateFault{ErrorCode::internal, std::strerror(static_cast<int>(error)),
                          std::move(path)};
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return StateFault{ErrorCode::internal, "the child that keeps the state ended badly",
                          "the saved state"};
    }
    return std::nullopt;
}

}  // namespace

std::variant<std::string, StateFault> save_state(const std::vector<std::string>& folders,
                                                 const std::optional<Identity>& owner,
                                                 std::uint64_t cap, Clock::time_point deadline) {
    auto data = zembo_compiler::make_pipe();
    auto report = zembo_compiler::make_pipe();
    if (auto* error = std::get_if<int>(&data)) {
        return StateFault{ErrorCode::internal, std::strerror(*error), "pipe"};
    }
    if (auto* error = std::get_if<int>(&report)) {
        return StateFault{ErrorCode::internal, std::strerror(*error), "pipe"};
    }
    zembo_compiler::Pipe& data_pipe = std::get<zembo_compiler::Pipe>(data);
    zembo_compiler::Pipe& report_pipe = std::get<zembo_compiler::Pipe>(report);
    const pid_t pid = ::fork();
    if (pid < 0) return StateFault{ErrorCode::internal, std::strerror(errno), "fork"};
    if (pid == 0) {
        data_pipe.read.reset();
        report_pipe.read.reset();
        const int out = data_pipe.write.get();
        child_run(owner, report_pipe.write.get(), [&](ChildFault& fault) {
            Walker walker(out);
            for (std::size_t at = 0; at < folders.size(); ++at) {
                const int error = walker.folder(static_cast<std::uint32_t>(at), folders[at], fault);
                if (error != 0) return error;
            }
            return walker.finish(fault);
        });
    }
    data_pipe.write.reset();
    report_pipe.write.reset();
    std::string saved;
    bool over = false;
    const int read_error = read_to_end(data_pipe.read.get(), saved, cap, deadline, over);
    // Past the cap the child is ended where it is: the state is not kept at all.
    data_pipe.read.reset();
    if (auto fault = reap_child(pid, report_pipe.read.get(), read_error, over, deadline)) {
        return std::move(*fault);
    }
    if (over) {
        return StateFault{ErrorCode::saved_too_large,
                          "the writable folders hold more than the state the box keeps",
                          std::to_string(cap)};
    }
    return saved;
}

std::string empty_state() { return std::string(1, static_cast<char>(EntryKind::end)); }

std::optional<StateFault> restore_state(const std::vector<std::string>& folders,
                                        const std::optional<Identity>& owner,
                                        const std::string& saved, Clock::time_point deadline) {
    auto report = zembo_compiler::make_pipe();
    if (auto* error = std::get_if<int>(&report)) {
        return StateFault{ErrorCode::internal, std::strerror(*error), "pipe"};
    }
    zembo_compiler::Pipe& report_pipe = std::get<zembo_compiler::Pipe>(report);
    const pid_t pid = ::fork();
    if (pid < 0) return StateFault{ErrorCode::internal, std::strerror(errno), "fork"};
    if (pid == 0) {
        report_pipe.read.reset();
        // The child has the saved state in its copy of the agent's memory.
        child_run(owner, report_pipe.write.get(),
                  [&](ChildFault& fault) { return put_back(folders, saved, fault); });
    }
    report_pipe.write.reset();
    return reap_child(pid, report_pipe.read.get(), 0, false, deadline);
}

}  // namespace zembo_box
