/*
 * Checks, converts and repairs UTF-8 around one scanner, sequence_length, which classifies the
 * bytes at a position as a whole character or as an invalid run with a length. decode,
 * is_valid_utf8, utf8_lossy and utf8_whole_length rest on it, so they agree on what is
 * well-formed. Utf8Pieces first splits off a cut-off tail with utf8_whole_length, then repairs the
 * rest with utf8_lossy. char_count and prefix_bytes do not validate; they only look for bytes that
 * are not continuation bytes.
 */
#include "text/utf8.hpp"

#include <utility>

namespace text {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at `i`, or 0 when none starts there; then `taken` is
// the length of the maximal invalid subpart (at least 1).
std::size_t sequence_length(std::string_view bytes, std::size_t i, std::size_t& taken) noexcept {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[i + k]); };
    const unsigned char lead = byte(0);
    taken = 1;
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    // Only the second byte has a range that depends on the lead, so narrowing it is enough to shut
    // out the forbidden values: E0 80 stops at the second byte with `taken` 1.
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) second_low = 0xA0;   // overlong
        if (lead == 0xED) second_high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) second_low = 0x90;   // overlong
        if (lead == 0xF4) second_high = 0x8F;  // past U+10FFFF
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (i + k >= bytes.size()) {
            // Bytes 0 to k - 1 were good: E6 97 at the end gives `taken` 2, which utf8_lossy turns
            // into one U+FFFD.
            taken = k;
            return 0;
        }
        const unsigned char low = k == 1 ? second_low : 0x80;
        const unsigned char high = k == 1 ? second_high : 0xBF;
        if (byte(k) < low || byte(k) > high) {
            taken = k;
            return 0;
        }
    }
    return length;
}

}  // namespace

// `pos` must be below s.size(), as the lead byte is read without a check.
char32_t decode(std::string_view s, std::size_t pos, std::size_t& len) noexcept {
    std::size_t taken = 0;
    const std::size_t length = sequence_length(s, pos, taken);
    if (length == 0) {
        len = 1;
        return 0xFFFD;
    }
    len = length;
    const auto lead = static_cast<unsigned char>(s[pos]);
    // Strips the length marker from the lead; each later byte then adds six bits: E2 82 AC goes
    // 0x2, 0x82, 0x20AC.
    char32_t cp = length == 1   ? lead
                  : length == 2 ? lead & 0x1F
                  : length == 3 ? lead & 0x0F
                                : lead & 0x07;
    for (std::size_t k = 1; k < length; ++k) {
        cp = (cp << 6) | (static_cast<unsigned char>(s[pos + k]) & 0x3F);
    }
    return cp;
}

void encode(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::optional<std::u32string> decode_all(std::string_view bytes) {
    std::u32string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t len = 0;
        const char32_t c = decode(bytes, i, len);
        if (c == 0xFFFD && len == 1) return std::nullopt;  // a well-formed U+FFFD has 3 bytes
        out.push_back(c);
        i += len;
    }
    return out;
}

std::string encode_all(std::u32string_view chars) {
    std::string out;
    out.reserve(chars.size());
    for (char32_t c : chars) encode(out, c);
    return out;
}

std::size_t utf8_whole_length(std::string_view bytes) noexcept {
    // A cut-off character starts at most three bytes before the end.
    const std::size_t first = bytes.size() > 3 ? bytes.size() - 3 : 0;
    // Goes back to the nearest byte that is not a continuation byte. In 61 E6 97 that is index 1,
    // and its sequence runs out at the end, so 1 is returned.
    for (std::size_t i = bytes.size(); i-- > first;) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead >= 0x80 && lead <= 0xBF) continue;  // a continuation byte
        std::size_t taken = 0;
        // Reaching exactly to the end tells a cut character from an invalid one: E0 80 has `taken`
        // 1 of 2 bytes, so both bytes count as whole.
        const bool cut = lead >= 0xC2 && lead <= 0xF4 && sequence_length(bytes, i, taken) == 0 &&
                         i + taken == bytes.size();
        return cut ? i : bytes.size();
    }
    return bytes.size();
}

bool is_valid_utf8(std::string_view bytes) noexcept {
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t taken = 0;
        const std::size_t length = sequence_length(bytes, i, taken);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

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

std::size_t char_count(std::string_view s) noexcept {
    std::size_t n = 0;
    for (unsigned char c : s) {
        if ((c & 0xC0) != 0x80) ++n;
    }
    return n;
}

std::size_t prefix_bytes(std::string_view s, std::size_t n) noexcept {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            // Stops at the next character's start, so the continuation bytes of the n-th are
            // included: C3 A9 61 with n = 1 gives 2.
            if (seen == n) return i;
            ++seen;
        }
    }
    return s.size();
}

std::string Utf8Pieces::take(std::string_view bytes) {
    std::string_view whole = bytes;
    if (!carried_.empty()) {
        carried_.append(bytes);
        whole = carried_;
    }
    const std::size_t length = utf8_whole_length(whole);
    std::string text = utf8_lossy(whole.substr(0, length));
    // `whole` may view carried_, so the tail is copied out before carried_ is overwritten. E6 97
    // followed by A5 gives an empty text, then the full character.
    std::string rest(whole.substr(length));
    carried_ = std::move(rest);
    return text;
}

std::string Utf8Pieces::finish(bool cut) {
    // Empties carried_, so the object can start on another stream.
    std::string rest = std::exchange(carried_, std::string());
    return cut ? std::string() : utf8_lossy(rest);
}

}  // namespace text
