// Writing a log file: a buffer flushed after every record, and the directories that the
// file and its archives need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace zlog {

// Creates the missing parent directories of `path`. Throws std::runtime_error with the
// system's error text.
void create_parent_dirs(const std::filesystem::path& path);

// A file written through a 1024-byte buffer, flushed after every record.
class FileWriter {
public:
    static constexpr std::size_t kBufferSize = 1024;
    // Creates missing parent directories, then opens (creating) the file for writing,
    // appending or truncating. Throws std::runtime_error.
    FileWriter(const std::filesystem::path& path, bool append);
    ~FileWriter();
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    void write(std::string_view data);
    void flush();
    // Size of the file when it was opened.
    std::uint64_t initial_size() const noexcept { return initial_size_; }

private:
    void write_all(std::string_view data);
    int fd_ = -1;
    std::string buffer_;
    std::uint64_t initial_size_ = 0;
};

}  // namespace zlog
