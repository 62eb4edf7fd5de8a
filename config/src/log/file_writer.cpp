/*
 * Gathers small writes in a memory buffer and passes them to a POSIX file descriptor when the
 * buffer would overflow or on flush. The constructor opens the descriptor; the destructor writes
 * what is left and closes it. Failed writes throw, except in the destructor, which swallows them.
 */
#include "log/file_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "text/os_error.hpp"

namespace zlog {

namespace fs = std::filesystem;

void create_parent_dirs(const fs::path& path) {
    fs::path parent = path.parent_path();
    if (parent.empty()) return;
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) throw std::runtime_error(text::os_error_text(ec.value()));
}

FileWriter::FileWriter(const fs::path& path, bool append) {
    create_parent_dirs(path);
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    fd_ = ::open(path.c_str(), flags, 0666);
    if (fd_ < 0) throw std::runtime_error(text::os_error_text(errno));
    struct stat st {};
    if (append && ::fstat(fd_, &st) == 0) initial_size_ = static_cast<std::uint64_t>(st.st_size);
    buffer_.reserve(kBufferSize);
}

FileWriter::~FileWriter() {
    try {
        flush();
    } catch (...) {
    }
    if (fd_ >= 0) ::close(fd_);
}

void FileWriter::write_all(std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd_, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(text::os_error_text(errno));
        }
        // write() may accept fewer bytes than asked, so the loop goes on with the remainder.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

void FileWriter::write(std::string_view data) {
    // Flushing first keeps the order: 1024 bytes or more bypass the buffer, which must be empty by
    // then.
    if (buffer_.size() + data.size() > kBufferSize) flush();
    if (data.size() >= kBufferSize) {
        write_all(data);
    } else {
        buffer_.append(data);
    }
}

void FileWriter::flush() {
    if (buffer_.empty()) return;
    std::string pending;
    // Emptying the buffer before the write means that a failed write drops these bytes instead of
    // sending a part of them twice.
    pending.swap(buffer_);
    buffer_.reserve(kBufferSize);
    write_all(pending);
}

}  // namespace zlog
