#include "box_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "exec/fd.hpp"
#include "exec/pipe.hpp"
#include "user.hpp"

namespace zembo_box {

namespace {

using zembo_compiler::Fd;

bool plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Writes the files in order; on failure gives errno, and the failed file's index in `failed`.
// A name that is not plain is EINVAL.
int write_each(const std::string& folder, const std::vector<FileSpec>& files, std::size_t& failed) {
    for (failed = 0; failed < files.size(); ++failed) {
        const FileSpec& file = files[failed];
        if (!plain_name(file.name)) return EINVAL;
        const std::string path = folder + "/" + file.name;
        // O_NOFOLLOW as well: nothing of the box's is there yet, but a name is never followed.
        const Fd fd(
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd) return errno;
        std::string_view left = file.content;
        while (!left.empty()) {
            const ssize_t wrote = ::write(fd.get(), left.data(), left.size());
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote < 0) return errno;
            if (wrote == 0) return EIO;
            left.remove_prefix(static_cast<std::size_t>(wrote));
        }
        // The umask may have cleared bits of 0644: the mode is the rule's.
        if (::fchmod(fd.get(), 0644) != 0) return errno;
    }
    return 0;
}

FileFault fault_of(int error, std::string name) {
    // A name refused, or one that exists: the job's fault. Anything else is the box's.
    const bool job = error == EINVAL || error == EEXIST;
    return FileFault{job ? ErrorCode::bad_file : ErrorCode::internal,
                     error == EINVAL ? "not a plain file name" : std::strerror(error),
                     std::move(name)};
}

}  // namespace

std::optional<std::string> first_not_empty(const std::vector<std::string>& folders) {
    for (const std::string& folder : folders) {
        DIR* dir = ::opendir(folder.c_str());
        if (dir == nullptr) return folder;
        bool empty = true;
        while (true) {
            errno = 0;
            const dirent* entry = ::readdir(dir);
            if (entry == nullptr) {
                // A folder that cannot be read is not known to be empty.
                if (errno != 0) empty = false;
                break;
            }
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..") {
                empty = false;
                break;
            }
        }
        ::closedir(dir);
        if (!empty) return folder;
    }
    return std::nullopt;
}

std::optional<FileFault> write_files(const std::string& folder, const std::vector<FileSpec>& files,
                                     const std::optional<Identity>& owner) {
    // Most jobs bring none: then no child is started for them (a fork costs gVisor's box
    // milliseconds).
    if (files.empty()) return std::nullopt;
    if (!owner) {
        std::size_t failed = 0;
        const int error = write_each(folder, files, failed);
        if (error == 0) return std::nullopt;
        return fault_of(error, failed < files.size() ? files[failed].name : std::string());
    }
    auto made = zembo_compiler::make_pipe();
    if (auto* error = std::get_if<int>(&made)) return fault_of(*error, {});
    zembo_compiler::Pipe& report = std::get<zembo_compiler::Pipe>(made);
    const pid_t pid = ::fork();
    if (pid < 0) return fault_of(errno, {});
    if (pid == 0) {
        // The agent has one thread: the child may allocate. It reports errno and the index
        // of the file, or nothing when all went well.
        std::array<std::uint64_t, 2> result{0, 0};
        int error = become_user(*owner);
        std::size_t failed = 0;
        if (error == 0) error = write_each(folder, files, failed);
        result = {static_cast<std::uint64_t>(error), failed};
        if (error != 0) {
            [[maybe_unused]] const ssize_t ignored =
                ::write(report.write.get(), result.data(), sizeof result);
        }
        ::_exit(error == 0 ? 0 : 1);
    }
    report.write.reset();
    std::array<std::uint64_t, 2> result{0, 0};
    ssize_t got;
    do {
        got = ::read(report.read.get(), result.data(), sizeof result);
    } while (got < 0 && errno == EINTR);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof result)) {
        const std::size_t failed = result[1];
        return fault_of(static_cast<int>(result[0]),
                        failed < files.size() ? files[failed].name : std::string());
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fault_of(ECHILD, {});
    return std::nullopt;
}

}  // namespace zembo_box
