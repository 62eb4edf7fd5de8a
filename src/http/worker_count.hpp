// How many worker threads the service runs: the processors available to the
// process (CPU affinity, further limited by a control-group CPU quota), at least 1.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace zembo_code::http {

std::size_t worker_count();

// The CPU quota of a cgroup v2 "cpu.max" text ("max 100000", "150000 100000"),
// in whole processors rounded down but at least 1; nullopt when unlimited.
std::optional<std::size_t> quota_from_cpu_max(std::string_view text);

// The same for cgroup v1's cpu.cfs_quota_us and cpu.cfs_period_us texts.
std::optional<std::size_t> quota_from_cfs(std::string_view quota, std::string_view period);

}  // namespace zembo_code::http
