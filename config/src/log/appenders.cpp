#include "log/appenders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "log/json_encoder.hpp"
#include "log/pattern_encoder.hpp"
#include "log/text.hpp"

namespace zlog {

namespace fs = std::filesystem;

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

namespace {

[[noreturn]] void throw_errno(int err) { throw std::runtime_error(os_error(err)); }

void create_parent_dirs(const fs::path& path) {
    fs::path parent = path.parent_path();
    if (parent.empty()) return;
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) throw std::runtime_error(os_error(ec.value()));
}

}  // namespace

// ---------------------------------------------------------------- console

ConsoleAppender::ConsoleAppender(Target target, std::unique_ptr<Encoder> encoder)
    : stream_(target == Target::stdout_ ? stdout : stderr),
      encoder_(std::move(encoder)),
      styled_(::isatty(target == Target::stdout_ ? STDOUT_FILENO : STDERR_FILENO) == 1) {}

void ConsoleAppender::append(const Record& record) {
    std::string text;
    encoder_->encode(text, record, styled_);
    ::flockfile(stream_);
    std::size_t written = std::fwrite(text.data(), 1, text.size(), stream_);
    int err = written == text.size() ? 0 : errno;
    if (std::fflush(stream_) != 0 && err == 0) err = errno;
    ::funlockfile(stream_);
    if (err != 0) throw_errno(err);
}

// ---------------------------------------------------------------- files

FileWriter::FileWriter(const fs::path& path, bool append) {
    create_parent_dirs(path);
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    fd_ = ::open(path.c_str(), flags, 0666);
    if (fd_ < 0) throw_errno(errno);
    struct stat st {};
    if (append && ::fstat(fd_, &st) == 0) initial_size_ = static_cast<std::uint64_t>(st.st_size);
    buffer_.reserve(kBufferSize);
}

FileWriter::~FileWriter() {
    try {
        flush();
    } catch (...) {
    }
    if (fd_ >= 0) ::close(fd_);
}

void FileWriter::write_all(std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd_, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(errno);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

void FileWriter::write(std::string_view data) {
    if (buffer_.size() + data.size() > kBufferSize) flush();
    if (data.size() >= kBufferSize) {
        write_all(data);
    } else {
        buffer_.append(data);
    }
}

void FileWriter::flush() {
    if (buffer_.empty()) return;
    std::string pending;
    pending.swap(buffer_);
    buffer_.reserve(kBufferSize);
    write_all(pending);
}

FileAppender::FileAppender(fs::path path, bool append, std::unique_ptr<Encoder> encoder)
    : writer_(path, append), encoder_(std::move(encoder)) {}

void FileAppender::append(const Record& record) {
    std::string text;
    encoder_->encode(text, record, false);
    std::lock_guard lock(mutex_);
    writer_.write(text);
    writer_.flush();
}

RollingFileAppender::RollingFileAppender(fs::path path, bool append,
                                         std::unique_ptr<Encoder> encoder,
                                         std::unique_ptr<Policy> policy)
    : path_(std::move(path)), append_(append), encoder_(std::move(encoder)), policy_(std::move(policy)) {
    open();
}

void RollingFileAppender::open() {
    writer_.emplace(path_, append_);
    len_ = append_ ? writer_->initial_size() : 0;
}

void RollingFileAppender::append(const Record& record) {
    std::string text;
    encoder_->encode(text, record, false);
    std::lock_guard lock(mutex_);
    if (!writer_) open();
    writer_->write(text);
    writer_->flush();
    len_ += text.size();
    policy_->process(*this);
}

// ---------------------------------------------------------------- filters, policies

FilterResponse ThresholdFilter::filter(const Record& record) const {
    return record.level > level_ ? FilterResponse::reject : FilterResponse::neutral;
}

void CompoundPolicy::process(LogFile& file) const {
    if (trigger_->is_triggered(file)) {
        file.close();
        roller_->roll(file.path());
    }
}

void DeleteRoller::roll(const fs::path& file) const {
    if (::unlink(file.c_str()) != 0) throw_errno(errno);
}

FixedWindowRoller::FixedWindowRoller(std::string pattern, std::uint32_t base, std::uint32_t count)
    : pattern_(std::move(pattern)), base_(base), count_(count) {
    if (pattern_.find("{}") == std::string::npos) {
        throw std::runtime_error("pattern does not contain `{}`");
    }
    if (fs::path(pattern_).extension() == ".gz") {
        throw std::runtime_error("gzip compression requires the `gzip` feature");
    }
}

std::string FixedWindowRoller::archive(std::uint64_t index) const {
    std::string out;
    std::string number = std::to_string(index);
    std::size_t pos = 0;
    for (;;) {
        std::size_t hit = pattern_.find("{}", pos);
        if (hit == std::string::npos) {
            out.append(pattern_, pos);
            return out;
        }
        out.append(pattern_, pos, hit - pos);
        out += number;
        pos = hit + 2;
    }
}

namespace {

// rename; a missing source is skipped; other failures copy, then remove the source.
void move_file(const fs::path& src, const fs::path& dst) {
    if (::rename(src.c_str(), dst.c_str()) == 0) return;
    if (errno == ENOENT) return;
    std::error_code ec;
    fs::copy_file(src, dst, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::remove(src, ec);
    if (ec) throw std::runtime_error(os_error(ec.value()));
}

}  // namespace

void FixedWindowRoller::roll(const fs::path& file) const {
    if (count_ == 0) {
        if (::unlink(file.c_str()) != 0) throw_errno(errno);
        return;
    }
    std::string dst0 = archive(base_);
    create_parent_dirs(dst0);
    bool parent_varies = fs::path(pattern_).parent_path().string().find("{}") != std::string::npos;
    std::uint64_t base = base_;
    for (std::uint64_t i = base + count_ - 1; i-- > base;) {
        std::string dst = archive(i + 1);
        if (parent_varies) create_parent_dirs(dst);
        move_file(archive(i), dst);
    }
    try {
        move_file(file, dst0);
    } catch (...) {
        std::string line = fmt::format("err compressing: {}, dst: {}\n", text::quoted(file.string()),
                                       text::quoted(dst0));
        ::flockfile(stdout);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
        ::funlockfile(stdout);
        throw;
    }
}

// ---------------------------------------------------------------- environment references

std::string expand_env(std::string_view path) {
    auto word = [](std::string_view s, std::size_t i, std::size_t& len) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        len = 1;
        if (c >= 0x80) {  // non-ASCII: taken as a word character (Unicode \w approximated)
            char32_t cp = text::decode(s, i, len);
            return cp != 0xFFFD || len == 3;
        }
        return std::isalnum(c) != 0 || c == '_';
    };
    std::string out;
    std::size_t i = 0;
    constexpr std::string_view open = "$ENV{";
    while (i < path.size()) {
        if (path.substr(i, open.size()) == open) {
            std::size_t j = i + open.size();
            std::size_t len;
            if (j < path.size() && word(path, j, len)) {
                j += len;
                while (j < path.size()) {
                    if (path[j] == '.' || path[j] == '|') {
                        ++j;
                    } else if (word(path, j, len)) {
                        j += len;
                    } else {
                        break;
                    }
                }
                if (j < path.size() && path[j] == '}') {
                    std::string name(path.substr(i + open.size(), j - i - open.size()));
                    const char* value = std::getenv(name.c_str());
                    if (value != nullptr && text::valid_utf8(value)) {
                        out += value;
                    } else {
                        out.append(path.substr(i, j + 1 - i));
                    }
                    i = j + 1;
                    continue;
                }
            }
        }
        out.push_back(path[i]);
        ++i;
    }
    return out;
}

// ---------------------------------------------------------------- registry

namespace {

template <typename T, typename Map>
std::unique_ptr<T> build(const Map& map, const char* type, const std::string& kind,
                         const yaml::Value& config, const Registry& registry) {
    auto it = map.find(kind);
    if (it == map.end()) {
        throw std::runtime_error(
            fmt::format("no {} deserializer for kind `{}` registered", type, kind));
    }
    return it->second(config, registry);
}

// Reads `kind` from a component mapping, then builds from the rest.
template <typename T, typename Build>
std::unique_ptr<T> from_mapping(const yaml::Value& mapping, const char* default_kind, Build build_fn) {
    if (mapping.type != yaml::Value::Type::mapping) yaml::invalid_type(mapping, "a map");
    std::string kind;
    bool found = false;
    for (const auto& [k, v] : mapping.entries) {
        if (k.is_scalar() && k.scalar == "kind") {
            kind = yaml::text(v);
            found = true;
        }
    }
    if (!found) {
        if (default_kind == nullptr) yaml::fail(mapping, "missing field `kind`");
        kind = default_kind;
    }
    return build_fn(kind, yaml::without(mapping, {"kind"}));
}

fs::path env_path(const yaml::Fields& f) { return fs::path(expand_env(yaml::text(f.require("path")))); }

bool append_flag(const yaml::Fields& f) {
    const yaml::Value* v = f.get("append");
    return v ? yaml::boolean(*v) : true;
}

std::unique_ptr<Encoder> encoder_or_default(const yaml::Fields& f, const Registry& r) {
    const yaml::Value* v = f.get("encoder");
    if (v) return r.encoder_from(*v);
    return std::make_unique<PatternEncoder>();
}

}  // namespace

void Registry::add_appender(std::string kind, Builder<Appender> b) { appenders_[std::move(kind)] = std::move(b); }
void Registry::add_encoder(std::string kind, Builder<Encoder> b) { encoders_[std::move(kind)] = std::move(b); }
void Registry::add_filter(std::string kind, Builder<Filter> b) { filters_[std::move(kind)] = std::move(b); }
void Registry::add_policy(std::string kind, Builder<Policy> b) { policies_[std::move(kind)] = std::move(b); }
void Registry::add_trigger(std::string kind, Builder<Trigger> b) { triggers_[std::move(kind)] = std::move(b); }
void Registry::add_roller(std::string kind, Builder<Roller> b) { rollers_[std::move(kind)] = std::move(b); }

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
std::unique_ptr<Trigger> Registry::trigger_from(const yaml::Value& m) const {
    return from_mapping<Trigger>(m, nullptr, [&](const std::string& k, const yaml::Value& rest) { return trigger(k, rest); });
}
std::unique_ptr<Roller> Registry::roller_from(const yaml::Value& m) const {
    return from_mapping<Roller>(m, nullptr, [&](const std::string& k, const yaml::Value& rest) { return roller(k, rest); });
}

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
        return std::make_unique<FileAppender>(path, append, std::move(encoder));
    });
    r.add_appender("rolling_file", [](const yaml::Value& c, const Registry& reg) -> std::unique_ptr<Appender> {
        yaml::Fields f(c, {"path", "append", "encoder", "policy"});
        fs::path path = env_path(f);
        bool append = append_flag(f);
        auto encoder = encoder_or_default(f, reg);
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
        std::uint32_t b = base ? yaml::u32(*base) : 0;
        std::uint32_t count = yaml::u32(f.require("count"));
        return std::make_unique<FixedWindowRoller>(std::move(pattern), b, count);
    });
    return r;
}

}  // namespace zlog
