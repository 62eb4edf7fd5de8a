// The default kinds of components.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "log/components.hpp"

namespace zlog {

// stdout or stderr; the stream is locked for the record, which is encoded and flushed.
class ConsoleAppender final : public Appender {
public:
    enum class Target { stdout_, stderr_ };
    ConsoleAppender(Target target, std::unique_ptr<Encoder> encoder);
    void append(const Record& record) override;
    bool styled() const noexcept { return styled_; }

private:
    std::FILE* stream_;
    std::unique_ptr<Encoder> encoder_;
    bool styled_;  // the stream was a terminal when the appender was built
};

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

class FileAppender final : public Appender {
public:
    FileAppender(std::filesystem::path path, bool append, std::unique_ptr<Encoder> encoder);
    void append(const Record& record) override;

private:
    std::mutex mutex_;
    FileWriter writer_;
    std::unique_ptr<Encoder> encoder_;
};

class RollingFileAppender final : public Appender, private LogFile {
public:
    RollingFileAppender(std::filesystem::path path, bool append, std::unique_ptr<Encoder> encoder,
                        std::unique_ptr<Policy> policy);
    void append(const Record& record) override;

private:
    const std::filesystem::path& path() const override { return path_; }
    std::uint64_t len() const override { return len_; }
    void close() override { writer_.reset(); }
    void open();

    std::mutex mutex_;  // write, flush, trigger check and roll are one step
    std::filesystem::path path_;
    bool append_;
    std::unique_ptr<Encoder> encoder_;
    std::unique_ptr<Policy> policy_;
    std::optional<FileWriter> writer_;
    std::uint64_t len_ = 0;
};

class ThresholdFilter final : public Filter {
public:
    explicit ThresholdFilter(Level level) : level_(level) {}
    FilterResponse filter(const Record& record) const override;

private:
    Level level_;
};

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

class DeleteRoller final : public Roller {
public:
    void roll(const std::filesystem::path& file) const override;
};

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
