#include "box_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "exec/fd.hpp"

namespace zembo_box {

namespace {

using zembo_compiler::Fd;

bool plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

std::optional<std::string> first_not_empty(const std::vector<std::string>& folders) {
    for (const std::string& folder : folders) {
        DIR* dir = ::opendir(folder.c_str());
        if (dir == nullptr) return folder;
        bool empty = true;
        while (const dirent* entry = ::readdir(dir)) {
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
    for (const FileSpec& file : files) {
        if (!plain_name(file.name)) {
            return FileFault{ErrorCode::bad_file, "not a plain file name", file.name};
        }
        const std::string path = folder + "/" + file.name;
        // O_NOFOLLOW as well: nothing of the box's is there yet, but a name is never followed.
        const Fd fd(
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd) {
            const int error = errno;
            return FileFault{error == EEXIST ? ErrorCode::bad_file : ErrorCode::internal,
                             std::strerror(error), file.name};
        }
        std::string_view left = file.content;
        while (!left.empty()) {
            const ssize_t wrote = ::write(fd.get(), left.data(), left.size());
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) return FileFault{ErrorCode::internal, std::strerror(errno), file.name};
            left.remove_prefix(static_cast<std::size_t>(wrote));
        }
        if (owner && ::fchown(fd.get(), owner->uid, owner->gid) != 0) {
            return FileFault{ErrorCode::internal, std::strerror(errno), file.name};
        }
        // fchown clears nothing of 0644, but the umask may have: the mode is the rule's.
        if (::fchmod(fd.get(), 0644) != 0) {
            return FileFault{ErrorCode::internal, std::strerror(errno), file.name};
        }
    }
    return std::nullopt;
}

}  // namespace zembo_box
