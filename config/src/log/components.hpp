// The kinds of components a logging configuration file is made of: appenders, filters,
// policies, triggers and rollers (encoders are in encoder.hpp). The registry that builds
// them by kind is in registry.hpp, the default kinds in appenders.hpp, threshold_filter.hpp
// and rolling.hpp.
#pragma once

#include <cstdint>
#include <filesystem>

#include "log/log.hpp"

namespace zlog {

// A named destination. append() writes one record, never interleaved with another
// one; it throws std::exception (what() = the error's text) when the write or a roll
// fails. Called from any thread.
class Appender {
public:
    virtual ~Appender() = default;
    virtual void append(const Record& record) = 0;
};

// What a filter says of a record: accept writes it at once, reject skips the appender,
// neutral asks the next filter (and writes it when none is left).
enum class FilterResponse { accept, neutral, reject };

// Decides, for one appender, whether a record is written. Called from any thread.
class Filter {
public:
    virtual ~Filter() = default;
    virtual FilterResponse filter(const Record& record) const = 0;
};

// The file that a policy looks after, as the rolling_file appender shows it.
class LogFile {
public:
    virtual ~LogFile() = default;
    virtual const std::filesystem::path& path() const = 0;
    // The running length: bytes written since the file was opened (plus its size then,
    // in append mode).
    virtual std::uint64_t len() const = 0;
    // Closes the file; the next record opens it again.
    virtual void close() = 0;
};

// Says when a rolling file is due to be rotated.
class Trigger {
public:
    virtual ~Trigger() = default;
    virtual bool is_triggered(const LogFile& file) const = 0;
};

// Rotates a log file: moves or removes it, and keeps its archives.
class Roller {
public:
    virtual ~Roller() = default;
    // Rotates the (closed) log file; throws on failure.
    virtual void roll(const std::filesystem::path& file) const = 0;
};

// Decides, after each record of a rolling file, whether and how the file is rotated.
class Policy {
public:
    virtual ~Policy() = default;
    // Asked after each record; may close the file and roll it. Throws on failure.
    virtual void process(LogFile& file) const = 0;
};

}  // namespace zlog
