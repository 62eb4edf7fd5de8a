// When and how a rolling file is rotated: the default policy (compound), trigger (size)
// and rollers (delete, fixed_window).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "log/components.hpp"

namespace zlog {

// Asks its trigger after each record; when it fires, closes the file and runs the roller.
class CompoundPolicy final : public Policy {
public:
    CompoundPolicy(std::unique_ptr<Trigger> trigger, std::unique_ptr<Roller> roller)
        : trigger_(std::move(trigger)), roller_(std::move(roller)) {}
    void process(LogFile& file) const override;

private:
    std::unique_ptr<Trigger> trigger_;
    std::unique_ptr<Roller> roller_;
};

// Fires when the running length is greater than the limit.
class SizeTrigger final : public Trigger {
public:
    explicit SizeTrigger(std::uint64_t limit) : limit_(limit) {}
    bool is_triggered(const LogFile& file) const override { return file.len() > limit_; }

private:
    std::uint64_t limit_;
};

// Removes the log file.
class DeleteRoller final : public Roller {
public:
    void roll(const std::filesystem::path& file) const override;
};

// Keeps `count` archives named by the pattern with "{}" replaced by base .. base+count-1,
// the lowest number the newest: shifts each archive up by one, then moves the log file to
// the first. A count of 0 removes the log file.
class FixedWindowRoller final : public Roller {
public:
    // Throws std::runtime_error "pattern does not contain `{}`" or
    // "gzip compression requires the `gzip` feature".
    FixedWindowRoller(std::string pattern, std::uint32_t base, std::uint32_t count);
    void roll(const std::filesystem::path& file) const override;

private:
    std::string archive(std::uint64_t index) const;
    std::string pattern_;
    std::uint32_t base_;
    std::uint32_t count_;
};

}  // namespace zlog
