// Fuzz target: the logging configuration file, from its text to a built
// configuration (parse_config, then build_config), and the
// routing of records through the result. Nothing is installed process-wide.
//
// The appenders are built by stand-ins that read exactly the keys of the real
// kinds (paths, encoders, policies with their triggers and rollers) but open
// no file and write no stream: a fuzzed `path` must not create or truncate
// files on this machine. Encoders, filters, policies, triggers and rollers are
// the real ones. Error reports are dropped instead of written to stderr.
#include <memory>
#include <string>

#include "fuzz_check.hpp"
#include "log/config.hpp"
#include "log/expand_env.hpp"
#include "text/utf8.hpp"

namespace {

using zlog::yaml::Fields;
using zlog::yaml::Value;

// Renders every record it gets and keeps nothing.
class MemoryAppender final : public zlog::Appender {
public:
    MemoryAppender(std::unique_ptr<zlog::Encoder> encoder, std::unique_ptr<zlog::Policy> policy)
        : encoder_(std::move(encoder)), policy_(std::move(policy)) {}
    void append(const zlog::Record& record) override {
        std::string out;
        encoder_->encode(out, record, false);
    }

private:
    std::unique_ptr<zlog::Encoder> encoder_;
    std::unique_ptr<zlog::Policy> policy_;  // built and checked, never asked
};

std::unique_ptr<zlog::Encoder> encoder_of(const Fields& f, const zlog::Registry& reg) {
    if (const Value* v = f.get("encoder")) return reg.encoder_from(*v);
    Value pattern_kind;  // the default: the pattern encoder with its default pattern
    pattern_kind.type = Value::Type::mapping;
    return reg.encoder_from(pattern_kind);
}

void read_file_keys(const Fields& f) {
    zlog::expand_env(zlog::yaml::text(f.require("path")));
    if (const Value* v = f.get("append")) zlog::yaml::boolean(*v);
}

const zlog::Registry& registry() {
    static const zlog::Registry reg = [] {
        zlog::Registry r = zlog::Registry::with_defaults();
        r.add_appender("console", [](const Value& c, const zlog::Registry& reg) {
            Fields f(c, {"target", "encoder"});
            if (const Value* t = f.get("target")) zlog::yaml::text(*t);
            return std::unique_ptr<zlog::Appender>(new MemoryAppender(encoder_of(f, reg), nullptr));
        });
        r.add_appender("file", [](const Value& c, const zlog::Registry& reg) {
            Fields f(c, {"path", "append", "encoder"});
            read_file_keys(f);
            return std::unique_ptr<zlog::Appender>(new MemoryAppender(encoder_of(f, reg), nullptr));
        });
        r.add_appender("rolling_file", [](const Value& c, const zlog::Registry& reg) {
            Fields f(c, {"path", "append", "encoder", "policy"});
            read_file_keys(f);
            auto encoder = encoder_of(f, reg);
            auto policy = reg.policy_from(f.require("policy"));
            return std::unique_ptr<zlog::Appender>(
                new MemoryAppender(std::move(encoder), std::move(policy)));
        });
        return r;
    }();
    return reg;
}

void route(zlog::Configuration& config, std::string_view target, zlog::Level level) {
    zlog::Record record;
    record.level = level;
    record.target = target;
    record.message = "listening on 127.0.0.1:8000";
    record.module_path = target;
    record.file = "src/main.cpp";
    record.line = 7;
    config.log(record);
    config.logger_for(target);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zlog::set_error_sink([](std::string_view) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(zembo_fuzz::as_text(data, size));
    // The loader refuses text that is not UTF-8 before parsing it.
    if (!text::is_valid_utf8(text)) return 0;
    zlog::RawConfig raw;
    try {
        raw = zlog::parse_config(text);
    } catch (const zlog::yaml::Error& e) {
        FUZZ_CHECK(e.what()[0] != '\0');
        return 0;
    }
    std::shared_ptr<zlog::Configuration> config = zlog::build_config(raw, registry());
    FUZZ_CHECK(config != nullptr);
    if (raw.refresh_rate) FUZZ_CHECK(raw.refresh_rate->nanos < 1'000'000'000);
    route(*config, "zembo_code", zlog::Level::info);
    route(*config, "zembo_code::api", zlog::Level::debug);
    for (std::size_t i = 0; i < raw.loggers.size() && i < 4; ++i) {
        route(*config, raw.loggers[i].name, zlog::Level::trace);
    }
    return 0;
}
