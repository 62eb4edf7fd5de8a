/*
 * Rotates a log file once its trigger fires, either by deleting it or by moving it into a numbered
 * set of archives. The policy closes the file before the roller touches it, and the roller works
 * on the path alone. Failures leave as std::runtime_error, though a missing source is tolerated
 * when moving and not when deleting.
 */
#include "log/rolling.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "log/file_writer.hpp"
#include "text/debug_quote.hpp"
#include "text/os_error.hpp"

namespace zlog {

namespace fs = std::filesystem;

namespace {

void remove_file(const fs::path& file) {
    if (::unlink(file.c_str()) != 0) throw std::runtime_error(text::os_error_text(errno));
}

// rename; a missing source is skipped; other failures copy, then remove the source.
void move_file(const fs::path& src, const fs::path& dst) {
    if (::rename(src.c_str(), dst.c_str()) == 0) return;
    // A missing destination directory gives ENOENT as well, which is why roll creates the
    // directories before it moves anything.
    if (errno == ENOENT) return;
    std::error_code ec;
    // Covers cases such as a move between file systems, where rename cannot work. Overwriting
    // matches what rename does to an existing target.
    fs::copy_file(src, dst, fs::copy_options::overwrite_existing, ec);
    // The source goes only after a complete copy, so a failed copy does not lose it.
    if (!ec) fs::remove(src, ec);
    if (ec) throw std::runtime_error(text::os_error_text(ec.value()));
}

}  // namespace

void CompoundPolicy::process(LogFile& file) const {
    if (trigger_->is_triggered(file)) {
        // Must come before the roll: on POSIX an open descriptor follows a renamed or unlinked
        // file, so later writes would miss the new log.
        file.close();
        roller_->roll(file.path());
    }
}

void DeleteRoller::roll(const fs::path& file) const { remove_file(file); }

FixedWindowRoller::FixedWindowRoller(std::string pattern, std::uint32_t base, std::uint32_t count)
    : pattern_(std::move(pattern)), base_(base), count_(count) {
    if (pattern_.find("{}") == std::string::npos) {
        throw std::runtime_error("pattern does not contain `{}`");
    }
    // Looks at the last extension only: "a.{}.gz" is refused, "a.gz.{}" is accepted.
    if (fs::path(pattern_).extension() == ".gz") {
        throw std::runtime_error("gzip compression requires the `gzip` feature");
    }
}

// Replaces every "{}", so "old/{}/a.{}.log" with index 2 gives "old/2/a.2.log".
std::string FixedWindowRoller::archive(std::uint64_t index) const {
    std::string out;
    std::string number = std::to_string(index);
    std::size_t pos = 0;
    for (;;) {
        std::size_t hit = pattern_.find("{}", pos);
        if (hit == std::string::npos) {
            out.append(pattern_, pos);
            return out;
        }
        out.append(pattern_, pos, hit - pos);
        out += number;
        pos = hit + 2;
    }
}

void FixedWindowRoller::roll(const fs::path& file) const {
    if (count_ == 0) {
        remove_file(file);
        return;
    }
    std::string dst0 = archive(base_);
    create_parent_dirs(dst0);
    // When "{}" is in the directory part, each archive has its own directory, and the one made for
    // dst0 is not enough.
    bool parent_varies = fs::path(pattern_).parent_path().string().find("{}") != std::string::npos;
    std::uint64_t base = base_;
    // Runs from the top down so that no archive is overwritten before it has moved. With base 1
    // and count 3 it moves 2 to 3, then 1 to 2, and the old 3 is replaced. With count 1 the body
    // does not run. The 64-bit index keeps base + count from wrapping.
    for (std::uint64_t i = base + count_ - 1; i-- > base;) {
        std::string dst = archive(i + 1);
        if (parent_varies) create_parent_dirs(dst);
        move_file(archive(i), dst);
    }
    try {
        move_file(file, dst0);
    } catch (...) {
        std::string line = fmt::format("err compressing: {}, dst: {}\n",
                                       text::debug_quote(file.string()), text::debug_quote(dst0));
        ::flockfile(stdout);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
        ::funlockfile(stdout);
        throw;
    }
}

}  // namespace zlog
