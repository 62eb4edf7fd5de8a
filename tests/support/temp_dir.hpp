// Temporary directories and whole files for tests of every tree.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zembo_test {

// A fresh directory under the system's temporary directory (its canonical
// path), removed with its content at destruction, even when a test took the
// owner's permissions away from it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The path of `name` inside the directory, as text.
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Writes `text` to `path` (replacing it), creating parent directories; throws
// when the file cannot be written.
void write_file(const std::filesystem::path& path, std::string_view text);

// write_file(), then makes `path` executable by everyone (a script standing in for a
// program).
void write_program(const std::filesystem::path& path, std::string_view text);

// The whole content of `path`; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace zembo_test
