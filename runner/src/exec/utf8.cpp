/*
 * Checks and repairs UTF-8 one sequence at a time. Both public functions step by what
 * sequence_length() reports: a nonzero length is accepted whole, while zero makes is_valid_utf8()
 * stop and utf8_lossy() write one replacement and skip `taken` bytes.
 */
#include "exec/utf8.hpp"

namespace zembo_compiler {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at `i`, or 0 when it is not one; then `taken` is the
// length of the maximal subpart to replace (at least 1).
std::size_t sequence_length(std::string_view bytes, std::size_t i, std::size_t& taken) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[i + k]); };
    const unsigned char lead = byte(0);
    taken = 1;
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
    // C0 and C1 could only begin overlong forms of ASCII, so two-byte leads start at C2.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // Only the second byte has narrower bounds: after E0 they exclude overlongs, after ED the
        // surrogates from U+D800.
        if (lead == 0xE0) second_low = 0xA0;
        if (lead == 0xED) second_high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) second_low = 0x90;
        if (lead == 0xF4) second_high = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (i + k >= bytes.size()) {
            // Input ending in E2 82 gives taken 2, so the cut-off sequence becomes a single
            // replacement.
            taken = k;
            return 0;
        }
        const unsigned char low = k == 1 ? second_low : 0x80;
        const unsigned char high = k == 1 ? second_high : 0xBF;
        if (byte(k) < low || byte(k) > high) {
            // The offending byte is not consumed: for E2 41, taken is 1 and the 41 is examined
            // next as its own sequence.
            taken = k;
            return 0;
        }
    }
    return length;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t taken = 0;
        if (const std::size_t length = sequence_length(bytes, i, taken); length != 0) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            out.append(kReplacement);
            i += taken;
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t taken = 0;
        const std::size_t length = sequence_length(bytes, i, taken);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

}  // namespace zembo_compiler
