// The logging configuration: the file's model as parsed from its YAML text, the
// configuration built from that model with a registry of component kinds, and the routing
// of records through the logger tree.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "log/components.hpp"
#include "log/grammar.hpp"
#include "log/log.hpp"
#include "log/registry.hpp"
#include "log/yaml_value.hpp"

namespace zlog {

struct RawFilter {
    std::string kind;
    yaml::Value config;  // the mapping without `kind`
};

struct RawAppender {
    std::string name;
    std::string kind;
    std::vector<RawFilter> filters;
    yaml::Value config;  // the mapping without `kind` and `filters`
};

struct RawLogger {
    std::string name;
    Level level = Level::debug;
    std::vector<std::string> appenders;
    bool additive = true;
};

struct RawConfig {
    std::optional<Duration> refresh_rate;
    Level root_level = Level::debug;
    std::vector<std::string> root_appenders;
    std::vector<RawAppender> appenders;  // document order
    std::vector<RawLogger> loggers;      // document order
};

// Parses the file's text into the model: the top level, the root and the loggers in
// full, of each appender only its `kind` and `filters` (the rest stays a mapping for the
// registry). Throws yaml::Error (what() names line and column) on a structural fault,
// which fails the whole load.
RawConfig parse_config(const std::string& text);

// A logger name is valid when it is not empty and every run of colons in it is
// exactly two long and followed by another character.
bool valid_logger_name(std::string_view name) noexcept;

// One built configuration: the process-wide backend while it is current.
class Configuration final : public Backend {
public:
    struct AppenderEntry {
        std::string name;
        std::unique_ptr<Appender> appender;
        std::vector<std::unique_ptr<Filter>> filters;
    };
    struct Node {
        Level level = Level::debug;
        std::vector<std::size_t> appenders;  // indexes into appenders()
        std::map<std::string, Node, std::less<>> children;
    };

    Configuration(std::vector<AppenderEntry> appenders, Node root, Level max_level);

    void log(const Record& record) noexcept override;

    // The most verbose level of the root and of all loggers.
    Level max_level() const noexcept { return max_level_; }
    // The logger that a record of `target` is routed to (for tests).
    const Node& logger_for(std::string_view target) const noexcept;
    // The appender names of a logger's list, in order (for tests).
    std::vector<std::string> appender_names(const Node& node) const;

private:
    std::vector<AppenderEntry> appenders_;
    Node root_;
    Level max_level_;
};

// Builds the appenders and their filters with `registry`, then assembles the logger tree.
// Never fails: an appender or filter that cannot be built, a reference to an appender that
// was not built and a logger with an invalid name are each reported with report_error and
// left out.
std::shared_ptr<Configuration> build_config(const RawConfig& raw, const Registry& registry);

}  // namespace zlog
