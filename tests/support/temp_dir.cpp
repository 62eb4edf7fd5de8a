/*
 * Creates a uniquely named directory for each TempDir and deletes its tree in the destructor, and
 * writes and reads whole files in binary mode, so bytes pass unchanged. Failures to create or
 * write throw, while cleanup and reading stay silent.
 */
#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace zembo_test {
namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "zembo-test-XXXXXX").string();
    // mkdtemp() overwrites the trailing X's in place, so the string must be writable and
    // afterwards holds the created name.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    path_ = fs::canonical(pattern);
}

TempDir::~TempDir() {
    std::error_code ec;
    // Without the owner's rights the directory couldn't be listed or emptied. Errors land in `ec`,
    // since a destructor must not throw.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, std::string_view text) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes the buffer, so a late write error still shows in the stream state tested
    // next.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

void write_program(const fs::path& path, std::string_view text) {
    write_file(path, text);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace zembo_test
