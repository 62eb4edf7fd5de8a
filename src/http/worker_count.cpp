/*
 * Works out how many worker threads to run from two limits and keeps the smaller: the processors
 * in the affinity mask and the CPU quota of the process's control group. worker_count() asks
 * cgroup_quota(), which follows /proc/self/cgroup to the quota files and hands their texts to the
 * two parsers. A missing, unreadable or unlimited quota travels as nullopt and so sets no limit.
 */
#include "http/worker_count.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace zembo_code::http {
namespace {

// The whole text must be a number once trailing newlines and blanks are cut: "100000" with a
// newline gives 100000, while "max" or an empty text gives nullopt.
std::optional<long long> to_number(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::size_t> quota(long long quota_us, long long period_us) {
    // cgroup v1 writes -1 for no quota, which becomes nullopt here; the check also keeps a zero
    // period out of the division.
    if (quota_us <= 0 || period_us <= 0) return std::nullopt;
    // 350000 / 100000 gives 3; 50000 / 100000 gives 0, which is raised to 1.
    return std::max<std::size_t>(1, static_cast<std::size_t>(quota_us / period_us));
}

// A file that can't be opened yields an empty string, so callers can simply try each candidate
// path.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The quota of the cgroup this process belongs to, v2 first, then v1.
std::optional<std::size_t> cgroup_quota() {
    std::ifstream cgroups("/proc/self/cgroup");
    std::string line;
    std::optional<std::size_t> best;
    auto keep = [&](std::optional<std::size_t> q) {
        // The smallest quota found wins, whatever order the lines come in.
        if (q && (!best || *q < *best)) best = q;
    };
    while (std::getline(cgroups, line)) {
        // hierarchy-id:controllers:path
        auto first = line.find(':');
        auto second = line.find(':', first + 1);
        // Without a first colon, `first + 1` wraps to 0, still a valid start for find(), so both
        // results can be checked together here.
        if (first == std::string::npos || second == std::string::npos) continue;
        std::string controllers = line.substr(first + 1, second - first - 1);
        std::string path = line.substr(second + 1);
        if (controllers.empty()) {
            for (const char* root : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
                std::string text = read_file(std::string(root) + path + "/cpu.max");
                if (!text.empty()) keep(quota_from_cpu_max(text));
            }
        } else if (controllers.find("cpu") != std::string::npos) {
            for (const char* root : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
                std::string base = std::string(root) + path;
                keep(quota_from_cfs(read_file(base + "/cpu.cfs_quota_us"),
                                    read_file(base + "/cpu.cfs_period_us")));
            }
        }
    }
    return best;
}

}  // namespace

std::optional<std::size_t> quota_from_cpu_max(std::string_view text) {
    auto blank = text.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    auto quota_us = to_number(text.substr(0, blank));
    auto period_us = to_number(text.substr(blank + 1));
    if (!quota_us || !period_us) return std::nullopt;  // "max": unlimited
    return quota(*quota_us, *period_us);
}

std::optional<std::size_t> quota_from_cfs(std::string_view quota_text, std::string_view period) {
    auto quota_us = to_number(quota_text);
    auto period_us = to_number(period);
    if (!quota_us || !period_us) return std::nullopt;
    return quota(*quota_us, *period_us);
}

std::size_t worker_count() {
    std::size_t count = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        count = static_cast<std::size_t>(CPU_COUNT(&set));
    } else {
        count = std::thread::hardware_concurrency();
    }
    if (auto limit = cgroup_quota()) count = std::min(count, *limit);
    // hardware_concurrency() may return 0 when it can't tell, and min() would keep that 0, so the
    // floor comes last.
    return std::max<std::size_t>(1, count);
}

}  // namespace zembo_code::http
