// The components of the logging configuration file: appenders, filters,
// policies, triggers and rollers, and the registry that builds them by kind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "log/encoder.hpp"
#include "log/log.hpp"
#include "log/yaml_value.hpp"

namespace zlog {

// A named destination. append() writes one record, never interleaved with another
// one; it throws std::exception (what() = the error's text) when the write or a roll
// fails. Called from any thread.
class Appender {
public:
    virtual ~Appender() = default;
    virtual void append(const Record& record) = 0;
};

enum class FilterResponse { accept, neutral, reject };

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

class Trigger {
public:
    virtual ~Trigger() = default;
    virtual bool is_triggered(const LogFile& file) const = 0;
};

class Roller {
public:
    virtual ~Roller() = default;
    // Rotates the (closed) log file; throws on failure.
    virtual void roll(const std::filesystem::path& file) const = 0;
};

class Policy {
public:
    virtual ~Policy() = default;
    // Asked after each record; may close the file and roll it. Throws on failure.
    virtual void process(LogFile& file) const = 0;
};

// Maps a component type and a kind to the code that builds the component from the
// rest of its mapping (the mapping without `kind`, and without `filters` for appenders).
// Builders throw yaml::Error for structural faults and std::exception otherwise.
class Registry {
public:
    template <typename T>
    using Builder = std::function<std::unique_ptr<T>(const yaml::Value& config, const Registry&)>;

    // Exactly the default kinds: appenders console, file, rolling_file; encoders
    // pattern, json; filter threshold; policy compound; trigger size; rollers delete,
    // fixed_window.
    static Registry with_defaults();

    void add_appender(std::string kind, Builder<Appender> builder);
    void add_encoder(std::string kind, Builder<Encoder> builder);
    void add_filter(std::string kind, Builder<Filter> builder);
    void add_policy(std::string kind, Builder<Policy> builder);
    void add_trigger(std::string kind, Builder<Trigger> builder);
    void add_roller(std::string kind, Builder<Roller> builder);

    // Each throws "no {type} deserializer for kind `{kind}` registered" for an unknown kind.
    std::unique_ptr<Appender> appender(const std::string& kind, const yaml::Value& config) const;
    std::unique_ptr<Encoder> encoder(const std::string& kind, const yaml::Value& config) const;
    std::unique_ptr<Filter> filter(const std::string& kind, const yaml::Value& config) const;
    std::unique_ptr<Policy> policy(const std::string& kind, const yaml::Value& config) const;
    std::unique_ptr<Trigger> trigger(const std::string& kind, const yaml::Value& config) const;
    std::unique_ptr<Roller> roller(const std::string& kind, const yaml::Value& config) const;

    // A component mapping with a `kind` key (`default_kind` when absent, required when
    // empty): builds it from the rest.
    std::unique_ptr<Encoder> encoder_from(const yaml::Value& mapping) const;
    std::unique_ptr<Policy> policy_from(const yaml::Value& mapping) const;
    std::unique_ptr<Trigger> trigger_from(const yaml::Value& mapping) const;
    std::unique_ptr<Roller> roller_from(const yaml::Value& mapping) const;

private:
    std::map<std::string, Builder<Appender>, std::less<>> appenders_;
    std::map<std::string, Builder<Encoder>, std::less<>> encoders_;
    std::map<std::string, Builder<Filter>, std::less<>> filters_;
    std::map<std::string, Builder<Policy>, std::less<>> policies_;
    std::map<std::string, Builder<Trigger>, std::less<>> triggers_;
    std::map<std::string, Builder<Roller>, std::less<>> rollers_;
};

// Replaces every "$ENV{NAME}" whose variable is set (and valid UTF-8) by its value.
std::string expand_env(std::string_view path);

// "<strerror> (os error N)".
std::string os_error(int err);

}  // namespace zlog
