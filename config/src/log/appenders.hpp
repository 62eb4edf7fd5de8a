// The default kinds of appenders: console, file and rolling_file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "log/components.hpp"
#include "log/encoder.hpp"
#include "log/file_writer.hpp"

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

// A file, opened when the appender is built (throws std::runtime_error when it cannot
// be); each record is encoded, written and flushed under the appender's lock.
class FileAppender final : public Appender {
public:
    FileAppender(std::filesystem::path path, bool append, std::unique_ptr<Encoder> encoder);
    void append(const Record& record) override;

private:
    std::mutex mutex_;
    FileWriter writer_;
    std::unique_ptr<Encoder> encoder_;
};

// A file appender whose policy is asked after every record and may rotate the file; the
// next record then opens the path again. Write, flush, policy and roll are one step.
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

}  // namespace zlog
