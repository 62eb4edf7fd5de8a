/*
 * Turns the YAML text of a logging configuration into a model, builds a working configuration from
 * it and routes records through that. Parsing throws on a structural fault, whereas building
 * reports what it cannot make and goes on without it. The logger tree has one node per name
 * segment, and each node holds its complete appender list, so logging looks up one node and does
 * not climb to its parents. Nodes refer to appenders by index, so the order of the appender vector
 * must not change once names are resolved.
 */
#include "log/config.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace zlog {

namespace {

std::vector<std::string> optional_list(const yaml::Fields& f, std::string_view key) {
    const yaml::Value* v = f.get(key);
    return v ? yaml::text_list(*v) : std::vector<std::string>{};
}

// Compares each key with those before it, so the error is placed at the second of two equal keys.
// Uniqueness matters later: appenders are found by name, and each logger name leads to one tree
// node.
void check_unique_keys(const yaml::Value& map) {
    for (std::size_t i = 0; i < map.entries.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (map.entries[i].first.scalar == map.entries[j].first.scalar) {
                yaml::fail(map.entries[i].first,
                           fmt::format("duplicate entry with key `{}`", map.entries[i].first.scalar));
            }
        }
    }
}

// Keys other than `kind` and `filters` are not judged here; they travel on in config. The pointers
// taken below refer into v and hold only while v is unchanged.
RawAppender parse_appender(std::string name, const yaml::Value& v) {
    if (v.type != yaml::Value::Type::mapping) yaml::invalid_type(v, "a map");
    RawAppender a;
    a.name = std::move(name);
    const yaml::Value* kind = nullptr;
    const yaml::Value* filters = nullptr;
    for (const auto& [k, value] : v.entries) {
        if (!k.is_scalar()) continue;
        if (k.scalar == "kind") kind = &value;
        if (k.scalar == "filters") filters = &value;
    }
    if (!kind) yaml::fail(v, "missing field `kind`");
    a.kind = yaml::text(*kind);
    // A `filters` key with a null value counts as no filters; another value that is not a sequence
    // fails the load.
    if (filters && !filters->is_null()) {
        if (filters->type != yaml::Value::Type::sequence) yaml::invalid_type(*filters, "a sequence");
        for (const yaml::Value& f : filters->items) {
            if (f.type != yaml::Value::Type::mapping) yaml::invalid_type(f, "a map");
            const yaml::Value* fkind = nullptr;
            for (const auto& [k, value] : f.entries) {
                if (k.is_scalar() && k.scalar == "kind") fkind = &value;
            }
            if (!fkind) yaml::fail(f, "missing field `kind`");
            a.filters.push_back(RawFilter{yaml::text(*fkind), yaml::without(f, {"kind"})});
        }
    }
    a.config = yaml::without(v, {"kind", "filters"});
    return a;
}

}  // namespace

RawConfig parse_config(const std::string& text) {
    yaml::Value doc = yaml::parse(text);
    if (doc.type != yaml::Value::Type::mapping) yaml::invalid_type(doc, "a map");
    yaml::Fields top(doc, {"refresh_rate", "root", "appenders", "loggers"});
    RawConfig raw;
    if (const yaml::Value* v = top.get("refresh_rate")) raw.refresh_rate = yaml::duration(*v);
    if (const yaml::Value* v = top.get("root")) {
        yaml::Fields root(*v, {"level", "appenders"});
        if (const yaml::Value* level = root.get("level")) raw.root_level = yaml::level(*level);
        raw.root_appenders = optional_list(root, "appenders");
    }
    if (const yaml::Value* v = top.get("appenders")) {
        if (v->type != yaml::Value::Type::mapping) yaml::invalid_type(*v, "a map");
        check_unique_keys(*v);
        for (const auto& [k, value] : v->entries) {
            raw.appenders.push_back(parse_appender(yaml::text(k), value));
        }
    }
    if (const yaml::Value* v = top.get("loggers")) {
        if (v->type != yaml::Value::Type::mapping) yaml::invalid_type(*v, "a map");
        check_unique_keys(*v);
        for (const auto& [k, value] : v->entries) {
            yaml::Fields f(value, {"level", "appenders", "additive"}, false);
            RawLogger logger;
            logger.name = yaml::text(k);
            logger.level = yaml::level(f.require("level"));
            logger.appenders = optional_list(f, "appenders");
            if (const yaml::Value* add = f.get("additive")) logger.additive = yaml::boolean(*add);
            raw.loggers.push_back(std::move(logger));
        }
    }
    return raw;
}

// streak counts the colons directly before the current character. `a::b` passes, `a:b` fails at b
// with a streak of 1, `a:::b` fails at the third colon, and `a::` fails at the end with a streak
// of 2. A leading `::` passes when a name follows it.
bool valid_logger_name(std::string_view name) noexcept {
    if (name.empty()) return false;
    int streak = 0;
    for (char c : name) {
        if (c == ':') {
            if (++streak > 2) return false;
        } else {
            if (streak != 0 && streak != 2) return false;
            streak = 0;
        }
    }
    return streak == 0;
}

// ---------------------------------------------------------------- configuration

Configuration::Configuration(std::vector<AppenderEntry> appenders, Node root, Level max_level)
    : appenders_(std::move(appenders)), root_(std::move(root)), max_level_(max_level) {}

// Walks down one segment at a time and stops at the first one without a child, so the deepest
// configured ancestor answers. With only `a` configured, `a::b::c` gives `a`, while `ab` gives the
// root because whole segments are compared. The reference points into the tree and is valid as
// long as this object.
const Configuration::Node& Configuration::logger_for(std::string_view target) const noexcept {
    const Node* node = &root_;
    std::size_t pos = 0;
    while (true) {
        std::size_t end = target.find("::", pos);
        std::string_view segment = target.substr(pos, end == std::string_view::npos ? end : end - pos);
        auto it = node->children.find(segment);
        if (it == node->children.end()) break;
        node = &it->second;
        if (end == std::string_view::npos) break;
        pos = end + 2;
    }
    return *node;
}

std::vector<std::string> Configuration::appender_names(const Node& node) const {
    std::vector<std::string> names;
    for (std::size_t i : node.appenders) names.push_back(appenders_[i].name);
    return names;
}

void Configuration::log(const Record& record) noexcept {
    const Node& logger = logger_for(record.target);
    // A greater level is more verbose, so a record beyond the logger's level stops here before a
    // filter is asked.
    if (record.level > logger.level) return;
    // Failures are gathered and reported after the loop, so one failing appender does not keep the
    // record from the others.
    std::vector<std::string> errors;
    for (std::size_t index : logger.appenders) {
        AppenderEntry& entry = appenders_[index];
        bool write = true;
        for (const auto& filter : entry.filters) {
            FilterResponse response = filter->filter(record);
            if (response == FilterResponse::reject) {
                write = false;
                break;
            }
            // Ends the filter chain with write still true; a chain of neutral answers comes out
            // the same way.
            if (response == FilterResponse::accept) break;
        }
        if (!write) continue;
        try {
            entry.appender->append(record);
        } catch (const std::exception& e) {
            // Storing the text can itself throw when memory runs out. An exception leaving this
            // noexcept function would end the process, so the text is dropped instead.
            try {
                errors.emplace_back(e.what());
            } catch (...) {
            }
        } catch (...) {
            try {
                errors.emplace_back("unknown error");
            } catch (...) {
            }
        }
    }
    for (const std::string& e : errors) report_error(e);
}

namespace {

// For a yaml::Error this takes message() instead of what(), which names line and column.
std::string reason(const std::exception& e) {
    if (const auto* y = dynamic_cast<const yaml::Error*>(&e)) return y->message();
    return e.what();
}

}  // namespace

std::shared_ptr<Configuration> build_config(const RawConfig& raw, const Registry& registry) {
    // The appenders and their filters; what cannot be built is reported and left out.
    std::vector<Configuration::AppenderEntry> appenders;
    for (const RawAppender& a : raw.appenders) {
        Configuration::AppenderEntry entry;
        entry.name = a.name;
        for (const RawFilter& f : a.filters) {
            try {
                // A filter that fails is dropped alone: its appender stays and writes without it.
                entry.filters.push_back(registry.filter(f.kind, f.config));
            } catch (const std::exception& e) {
                report_error(fmt::format("error deserializing filter attached to appender {}: {}",
                                         a.name, reason(e)));
            }
        }
        try {
            entry.appender = registry.appender(a.kind, a.config);
        } catch (const std::exception& e) {
            report_error(fmt::format("error deserializing appender {}: {}", a.name, reason(e)));
            // Leaving an entry out shifts the later indexes: when the second of three appenders
            // fails, the third gets index 1. Names can therefore be resolved only after this loop.
            continue;
        }
        appenders.push_back(std::move(entry));
    }

    // The logger tree, dropping what is inconsistent: references to appenders that
    // were not built and loggers with invalid names.
    auto resolve = [&](const std::vector<std::string>& names) {
        // Keeps the order of the names and skips unknown ones. appenders is captured by reference,
        // so this must run before the vector is moved into the Configuration at the end.
        std::vector<std::size_t> out;
        for (const std::string& name : names) {
            auto it = std::find_if(appenders.begin(), appenders.end(),
                                   [&](const auto& entry) { return entry.name == name; });
            if (it == appenders.end()) {
                report_error(fmt::format("Reference to nonexistent appender: `{}`", name));
            } else {
                out.push_back(static_cast<std::size_t>(it - appenders.begin()));
            }
        }
        return out;
    };
    Configuration::Node root;
    root.level = raw.root_level;
    root.appenders = resolve(raw.root_appenders);
    Level max_level = raw.root_level;

    struct Valid {
        // Points into raw.loggers, so raw must stay unchanged until the tree is built.
        const RawLogger* logger;
        std::vector<std::size_t> appenders;
    };
    std::vector<Valid> loggers;
    for (const RawLogger& logger : raw.loggers) {
        if (!valid_logger_name(logger.name)) {
            report_error(fmt::format("Invalid logger name `{}`", logger.name));
            continue;
        }
        loggers.push_back(Valid{&logger, resolve(logger.appenders)});
    }
    // Parents sort before their descendants, so each node finds its parent complete.
    std::sort(loggers.begin(), loggers.end(),
              [](const Valid& a, const Valid& b) { return a.logger->name < b.logger->name; });
    for (const Valid& v : loggers) {
        Configuration::Node* node = &root;
        std::string_view name = v.logger->name;
        std::size_t pos = 0;
        for (;;) {
            std::size_t end = name.find("::", pos);
            std::string segment(name.substr(pos, end == std::string_view::npos ? end : end - pos));
            // Kept beside node because the additive step needs the list one level up. std::map
            // does not move its elements on insertion, so both pointers stay valid.
            Configuration::Node* parent = node;
            auto it = node->children.find(segment);
            if (it == node->children.end()) {
                // A segment without a logger of its own takes over its parent's level and
                // appenders. With only `a::b` configured, `a` behaves like the root.
                Configuration::Node child;
                child.level = parent->level;
                child.appenders = parent->appenders;
                it = node->children.emplace(segment, std::move(child)).first;
            }
            node = &it->second;
            if (end == std::string_view::npos) {
                node->level = v.logger->level;
                node->appenders = v.appenders;
                if (v.logger->additive) {
                    // The parent's list already includes what it inherited, so one copy brings in
                    // the whole chain. If the root has [0], and `a` names 1 and `a::b` names 2,
                    // then `a` gets [1, 0] and `a::b` gets [2, 1, 0].
                    node->appenders.insert(node->appenders.end(), parent->appenders.begin(),
                                           parent->appenders.end());
                }
                break;
            }
            pos = end + 2;
        }
        // Nodes made for segments in between copy their parent's level, so they cannot raise the
        // maximum and need no look here.
        max_level = std::max(max_level, v.logger->level);
    }
    return std::make_shared<Configuration>(std::move(appenders), std::move(root), max_level);
}

}  // namespace zlog
