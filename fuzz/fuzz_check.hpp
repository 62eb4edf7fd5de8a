// What the fuzz targets share: a property check that stops the run with a
// message, so that libFuzzer keeps the input that broke it as a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace zembo_fuzz {

[[noreturn]] inline void property_failed(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: property does not hold: %s\n", file, line, what);
    std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace zembo_fuzz

#define FUZZ_CHECK(condition)                                                            \
    do {                                                                                 \
        if (!(condition)) ::zembo_fuzz::property_failed(#condition, __FILE__, __LINE__); \
    } while (0)
