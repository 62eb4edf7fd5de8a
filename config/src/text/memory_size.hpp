// Memory sizes as the container engine writes them ("64m", "1g", "524288k", "100000000").
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace text {

// A memory size as the engine takes it: a whole number of bytes with an optional unit b, k,
// m or g (either case, powers of 1024). Nothing when it is not one, or 2^63 bytes or more.
std::optional<std::uint64_t> memory_bytes(std::string_view text);

}  // namespace text
