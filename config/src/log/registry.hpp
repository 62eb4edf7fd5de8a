// The registry of component kinds: which code builds a component of a given type and
// kind from the rest of its mapping in the logging configuration file.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "log/components.hpp"
#include "log/encoder.hpp"
#include "log/yaml_value.hpp"

namespace zlog {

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

}  // namespace zlog
