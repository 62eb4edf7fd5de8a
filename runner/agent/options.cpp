/*
 * Reads the command line as name-value pairs into settings that begin with the struct's defaults.
 * The first bad argument ends the walk, and its message is returned in place of the settings, so a
 * caller gets a complete set or none. Paths are checked only for a leading slash, not for
 * existence.
 */
#include "options.hpp"

#include <charconv>
#include <string_view>

namespace zembo_box {

namespace {

// The number must take up the whole text: "12ms" stops at the 'm' and gives nullopt, as do an
// empty text, a value too large for T and, for an unsigned T, a minus sign.
template <typename T>
std::optional<T> whole(std::string_view text) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::variant<Options, std::string> parse_options(int argc, char** argv) {
    Options options;
    bool limit_given = false;
    bool writable_given = false;
    bool cleared_given = false;
    for (int at = 1; at < argc; ++at) {
        const std::string_view name = argv[at];
        // Comes before the name is looked at, so an unknown name in last place is also reported as
        // missing its value.
        if (at + 1 >= argc) return "missing value after " + std::string(name);
        const std::string_view value = argv[++at];
        if (name == "--limit-ms") {
            const auto limit = whole<std::int64_t>(value);
            if (!limit || *limit <= 0) return "--limit-ms wants a positive number";
            options.box_limit = std::chrono::milliseconds(*limit);
            limit_given = true;
        } else if (name == "--workdir") {
            if (value.empty() || value.front() != '/') return "--workdir wants an absolute path";
            options.workdir = value;
        } else if (name == "--writable") {
            if (value.empty() || value.front() != '/') return "--writable wants an absolute path";
            // Only the first use drops the defaults: `--writable /a --writable /b` leaves /a and
            // /b.
            if (!writable_given) options.writable.clear();
            writable_given = true;
            options.writable.emplace_back(value);
        } else if (name == "--clear") {
            if (value.empty() || value.front() != '/') return "--clear wants an absolute path";
            if (!cleared_given) options.cleared.clear();
            cleared_given = true;
            options.cleared.emplace_back(value);
        } else if (name == "--queues") {
            if (value.empty() || value.front() != '/') return "--queues wants an absolute path";
            options.queues = std::string(value);
        } else if (name == "--runs") {
            const auto runs = whole<std::uint32_t>(value);
            if (!runs || *runs == 0) return "--runs wants a positive number";
            options.runs = *runs;
        } else if (name == "--user") {
            const std::size_t colon = value.find(':');
            const auto uid = whole<uid_t>(value.substr(0, colon));
            // Without a colon the uid part is the whole text, so the missing gid is what refuses
            // "1000".
            const auto gid = colon == std::string_view::npos
                                 ? std::nullopt
                                 : whole<gid_t>(value.substr(colon + 1));
            if (!uid || !gid || *uid == 0) return "--user wants UID:GID, not root";
            options.step_user = Identity{*uid, *gid};
        } else if (name == "--passwd") {
            options.passwd = value;
        } else {
            return "unknown option " + std::string(name);
        }
    }
    if (!limit_given) return "--limit-ms is required";
    return options;
}

}  // namespace zembo_box
