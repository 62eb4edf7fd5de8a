// The field encoding of the box's payloads, and of the agent's saved state: integers
// little-endian of fixed width, a byte string as its length (32 bits) then its bytes, a flag
// as one byte 0 or 1, an optional as a flag then, when set, its value. The reader is strict
// (no flag but 0 or 1, no count beyond the bytes left), so one value has one encoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zembo_box {

class Writer {
public:
    void u8(std::uint8_t value) { out_.push_back(static_cast<char>(value)); }
    void u32(std::uint32_t value) {
        for (int shift = 0; shift < 32; shift += 8) u8(static_cast<std::uint8_t>(value >> shift));
    }
    void u64(std::uint64_t value) {
        for (int shift = 0; shift < 64; shift += 8) u8(static_cast<std::uint8_t>(value >> shift));
    }
    void i32(std::int32_t value) { u32(static_cast<std::uint32_t>(value)); }
    void flag(bool value) { u8(value ? 1 : 0); }
    void bytes(std::string_view value) {
        u32(static_cast<std::uint32_t>(value.size()));
        out_.append(value);
    }
    // Bytes whose length was written before, or is known to the reader.
    void raw(std::string_view value) { out_.append(value); }
    void maybe_i32(const std::optional<std::int32_t>& value) {
        flag(value.has_value());
        if (value) i32(*value);
    }
    void maybe_u64(const std::optional<std::uint64_t>& value) {
        flag(value.has_value());
        if (value) u64(*value);
    }
    std::size_t size() const { return out_.size(); }
    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

// Reads fields in order; after the first short or malformed field every read fails and
// ok() is false.
class Reader {
public:
    explicit Reader(std::string_view in) : in_(in) {}

    bool u8(std::uint8_t& value) {
        if (!ok_ || in_.empty()) return ok_ = false;
        value = static_cast<std::uint8_t>(in_.front());
        in_.remove_prefix(1);
        return true;
    }
    bool u32(std::uint32_t& value) {
        std::uint64_t wide = 0;
        if (!fixed(4, wide)) return false;
        value = static_cast<std::uint32_t>(wide);
        return true;
    }
    bool u64(std::uint64_t& value) { return fixed(8, value); }
    bool i32(std::int32_t& value) {
        std::uint32_t raw = 0;
        if (!u32(raw)) return false;
        value = static_cast<std::int32_t>(raw);
        return true;
    }
    bool flag(bool& value) {
        std::uint8_t raw = 0;
        if (!u8(raw)) return false;
        if (raw > 1) return ok_ = false;
        value = raw == 1;
        return true;
    }
    bool bytes(std::string& value) {
        std::string_view view;
        if (!bytes_view(view)) return false;
        value.assign(view);
        return true;
    }
    // A byte string left where it is, in the reader's input.
    bool bytes_view(std::string_view& value) {
        std::uint32_t size = 0;
        if (!u32(size)) return false;
        return raw(size, value);
    }
    // `size` bytes, left where they are.
    bool raw(std::uint64_t size, std::string_view& value) {
        if (!ok_ || in_.size() < size) return ok_ = false;
        value = in_.substr(0, static_cast<std::size_t>(size));
        in_.remove_prefix(static_cast<std::size_t>(size));
        return true;
    }
    bool maybe_i32(std::optional<std::int32_t>& value) {
        bool present = false;
        if (!flag(present)) return false;
        value.reset();
        if (!present) return true;
        std::int32_t got = 0;
        if (!i32(got)) return false;
        value = got;
        return true;
    }
    bool maybe_u64(std::optional<std::uint64_t>& value) {
        bool present = false;
        if (!flag(present)) return false;
        value.reset();
        if (!present) return true;
        std::uint64_t got = 0;
        if (!u64(got)) return false;
        value = got;
        return true;
    }
    // A list's count, refused when fewer bytes are left than `least` per item: a count cannot
    // make the decoder reserve or loop more than the payload holds.
    bool count(std::uint32_t& value, std::size_t least) {
        if (!u32(value)) return false;
        if (value > in_.size() / least) return ok_ = false;
        return true;
    }
    bool ok() const { return ok_; }
    bool empty() const { return in_.empty(); }
    // Whether every field read and nothing is left.
    bool done() const { return ok_ && in_.empty(); }

private:
    bool fixed(int size, std::uint64_t& value) {
        if (!ok_ || in_.size() < static_cast<std::size_t>(size)) return ok_ = false;
        value = 0;
        for (int at = 0; at < size; ++at) {
            value |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(in_[at])) << (8 * at);
        }
        in_.remove_prefix(size);
        return true;
    }

    std::string_view in_;
    bool ok_ = true;
};

}  // namespace zembo_box
