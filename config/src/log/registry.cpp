/*
 * Turns a kind name and a settings mapping into a built component, using one table of builder
 * functions per component type. The lookup methods find the builder and call it with the registry
 * itself, so a builder can ask for the components nested in its own settings. A rolling_file
 * appender, for instance, asks for its policy, and the compound policy then asks for its trigger
 * and roller. Kinds must be added before a configuration that uses them is built, and a fault at
 * any depth leaves as an exception through all the outer builders.
 */
#include "log/registry.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "log/appenders.hpp"
#include "log/expand_env.hpp"
#include "log/json_encoder.hpp"
#include "log/pattern_encoder.hpp"
#include "log/rolling.hpp"
#include "log/threshold_filter.hpp"

namespace zlog {

namespace fs = std::filesystem;

namespace {

// Shared by the six lookup methods, so that an unknown kind is reported alike for each component
// type; `type` serves only as the word in that message.
template <typename T, typename Map>
std::unique_ptr<T> build(const Map& map, const char* type, const std::string& kind,
                         const yaml::Value& config, const Registry& registry) {
    auto it = map.find(kind);
    if (it == map.end()) {
        // A plain std::runtime_error rather than yaml::fail, in keeping with the split in the
        // header between structural faults and others.
        throw std::runtime_error(
            fmt::format("no {} deserializer for kind `{}` registered", type, kind));
    }
    // Handing over the registry is what lets a builder resolve nested components. An empty
    // std::function stored under the kind would throw std::bad_function_call here.
    return it->second(config, registry);
}

// Reads `kind` from a component mapping, then builds from the rest.
template <typename T, typename Build>
std::unique_ptr<T> from_mapping(const yaml::Value& mapping, const char* default_kind, Build build_fn) {
    // A default kind does not make a bare scalar acceptable: `encoder: json` fails here, while
    // `encoder: {kind: json}` passes.
    if (mapping.type != yaml::Value::Type::mapping) yaml::invalid_type(mapping, "a map");
    std::string kind;
    bool found = false;
    for (const auto& [k, v] : mapping.entries) {
        // The loop does not stop at a match, so if `kind` occurred twice the later value would
        // win. Keys that are not scalars are passed over.
        if (k.is_scalar() && k.scalar == "kind") {
            kind = yaml::text(v);
            found = true;
        }
    }
    if (!found) {
        // A null default marks the kind as required. This call must not return, because the next
        // line would build a string from the null pointer.
        if (default_kind == nullptr) yaml::fail(mapping, "missing field `kind`");
        kind = default_kind;
    }
    // `kind` is taken out first because builders list just their own keys, and `kind` is not among
    // them.
    return build_fn(kind, yaml::without(mapping, {"kind"}));
}

// Environment expansion happens here, on the text, before it becomes a path; both file appenders
// get their path this way.
fs::path env_path(const yaml::Fields& f) { return fs::path(expand_env(yaml::text(f.require("path")))); }

// A missing `append` means true, so existing log content is kept unless the configuration says
// otherwise.
bool append_flag(const yaml::Fields& f) {
    const yaml::Value* v = f.get("append");
    return v ? yaml::boolean(*v) : true;
}

// Two defaults meet here: without an `encoder` key the default pattern is used directly, while an
// `encoder` mapping without `kind` goes through the registry as kind "pattern".
std::unique_ptr<Encoder> encoder_or_default(const yaml::Fields& f, const Registry& r) {
    const yaml::Value* v = f.get("encoder");
    if (v) return r.encoder_from(*v);
    return std::make_unique<PatternEncoder>();
}

}  // namespace

// Adding a kind that is already present replaces its builder, so a default can be overridden after
// with_defaults. The same holds for the other add methods.
void Registry::add_appender(std::string kind, Builder<Appender> b) { appenders_[std::move(kind)] = std::move(b); }
void Registry::add_encoder(std::string kind, Builder<Encoder> b) { encoders_[std::move(kind)] = std::move(b); }
void Registry::add_filter(std::string kind, Builder<Filter> b) { filters_[std::move(kind)] = std::move(b); }
void Registry::add_policy(std::string kind, Builder<Policy> b) { policies_[std::move(kind)] = std::move(b); }
void Registry::add_trigger(std::string kind, Builder<Trigger> b) { triggers_[std::move(kind)] = std::move(b); }
void Registry::add_roller(std::string kind, Builder<Roller> b) { rollers_[std::move(kind)] = std::move(b); }

// The kind arrives separately from the settings here, so no default applies; the _from methods are
// the ones that read it out of the mapping.
std::unique_ptr<Appender> Registry::appender(const std::string& kind, const yaml::Value& c) const {
    return build<Appender>(appenders_, "appender", kind, c, *this);
}
std::unique_ptr<Encoder> Registry::encoder(const std::string& kind, const yaml::Value& c) const {
    return build<Encoder>(encoders_, "encoder", kind, c, *this);
}
std::unique_ptr<Filter> Registry::filter(const std::string& kind, const yaml::Value& c) const {
    return build<Filter>(filters_, "filter", kind, c, *this);
}
std::unique_ptr<Policy> Registry::policy(const std::string& kind, const yaml::Value& c) const {
    return build<Policy>(policies_, "policy", kind, c, *this);
}
std::unique_ptr<Trigger> Registry::trigger(const std::string& kind, const yaml::Value& c) const {
    return build<Trigger>(triggers_, "trigger", kind, c, *this);
}
std::unique_ptr<Roller> Registry::roller(const std::string& kind, const yaml::Value& c) const {
    return build<Roller>(rollers_, "roller", kind, c, *this);
}

std::unique_ptr<Encoder> Registry::encoder_from(const yaml::Value& m) const {
    return from_mapping<Encoder>(m, "pattern", [&](const std::string& k, const yaml::Value& rest) { return encoder(k, rest); });
}
std::unique_ptr<Policy> Registry::policy_from(const yaml::Value& m) const {
    return from_mapping<Policy>(m, "compound", [&](const std::string& k, const yaml::Value& rest) { return policy(k, rest); });
}
// Triggers and rollers have no default kind, unlike encoders and policies, so leaving out `kind`
// is an error.
std::unique_ptr<Trigger> Registry::trigger_from(const yaml::Value& m) const {
    return from_mapping<Trigger>(m, nullptr, [&](const std::string& k, const yaml::Value& rest) { return trigger(k, rest); });
}
std::unique_ptr<Roller> Registry::roller_from(const yaml::Value& m) const {
    return from_mapping<Roller>(m, nullptr, [&](const std::string& k, const yaml::Value& rest) { return roller(k, rest); });
}

// The builders capture nothing and use the registry passed to them at call time. The returned
// object can therefore be moved or copied freely, and kinds added later are found by nested
// lookups too.
Registry Registry::with_defaults() {
    Registry r;
    r.add_appender("console", [](const yaml::Value& c, const Registry& reg) -> std::unique_ptr<Appender> {
        yaml::Fields f(c, {"target", "encoder"});
        ConsoleAppender::Target target = ConsoleAppender::Target::stdout_;
        if (const yaml::Value* t = f.get("target")) {
            std::string name = yaml::text(*t);
            if (name == "stderr") {
                target = ConsoleAppender::Target::stderr_;
            } else if (name != "stdout") {
                // The fault is raised on the `target` value itself, not on the whole mapping. The
                // match is exact, so "Stderr" is rejected.
                yaml::fail(*t, fmt::format("unknown variant `{}`, expected `stdout` or `stderr`", name));
            }
        }
        return std::make_unique<ConsoleAppender>(target, encoder_or_default(f, reg));
    });
    r.add_appender("file", [](const yaml::Value& c, const Registry& reg) -> std::unique_ptr<Appender> {
        yaml::Fields f(c, {"path", "append", "encoder"});
        fs::path path = env_path(f);
        bool append = append_flag(f);
        auto encoder = encoder_or_default(f, reg);
        // The appender is constructed last, so a fault in the path, flag or encoder throws before
        // its constructor runs.
        return std::make_unique<FileAppender>(path, append, std::move(encoder));
    });
    r.add_appender("rolling_file", [](const yaml::Value& c, const Registry& reg) -> std::unique_ptr<Appender> {
        yaml::Fields f(c, {"path", "append", "encoder", "policy"});
        fs::path path = env_path(f);
        bool append = append_flag(f);
        auto encoder = encoder_or_default(f, reg);
        // The `policy` key is required even though the kind inside it may be left out and then
        // means "compound".
        auto policy = reg.policy_from(f.require("policy"));
        return std::make_unique<RollingFileAppender>(path, append, std::move(encoder), std::move(policy));
    });
    r.add_encoder("pattern", [](const yaml::Value& c, const Registry&) -> std::unique_ptr<Encoder> {
        yaml::Fields f(c, {"pattern"});
        if (const yaml::Value* p = f.get("pattern")) return std::make_unique<PatternEncoder>(yaml::text(*p));
        return std::make_unique<PatternEncoder>();
    });
    r.add_encoder("json", [](const yaml::Value& c, const Registry&) -> std::unique_ptr<Encoder> {
        yaml::Fields f(c, {});
        return std::make_unique<JsonEncoder>();
    });
    r.add_filter("threshold", [](const yaml::Value& c, const Registry&) -> std::unique_ptr<Filter> {
        yaml::Fields f(c, {"level"});
        return std::make_unique<ThresholdFilter>(yaml::level(f.require("level")));
    });
    r.add_policy("compound", [](const yaml::Value& c, const Registry& reg) -> std::unique_ptr<Policy> {
        yaml::Fields f(c, {"trigger", "roller"});
        const yaml::Value& trigger = f.require("trigger");
        // Both keys are fetched before either component is built, so a missing `roller` is
        // reported ahead of a fault inside `trigger`.
        const yaml::Value& roller = f.require("roller");
        auto t = reg.trigger_from(trigger);
        return std::make_unique<CompoundPolicy>(std::move(t), reg.roller_from(roller));
    });
    r.add_trigger("size", [](const yaml::Value& c, const Registry&) -> std::unique_ptr<Trigger> {
        yaml::Fields f(c, {"limit"});
        return std::make_unique<SizeTrigger>(yaml::byte_size(f.require("limit")));
    });
    r.add_roller("delete", [](const yaml::Value& c, const Registry&) -> std::unique_ptr<Roller> {
        yaml::Fields f(c, {});
        return std::make_unique<DeleteRoller>();
    });
    r.add_roller("fixed_window", [](const yaml::Value& c, const Registry&) -> std::unique_ptr<Roller> {
        yaml::Fields f(c, {"pattern", "base", "count"});
        std::string pattern = yaml::text(f.require("pattern"));
        const yaml::Value* base = f.get("base");
        // `base` is optional and `count` is not: with count 3 and no base, the archives are
        // numbered 0, 1 and 2.
        std::uint32_t b = base ? yaml::u32(*base) : 0;
        std::uint32_t count = yaml::u32(f.require("count"));
        // The roller's constructor checks the pattern, so an unusable one fails while the
        // configuration is being built, not at the first rotation.
        return std::make_unique<FixedWindowRoller>(std::move(pattern), b, count);
    });
    return r;
}

}  // namespace zlog
