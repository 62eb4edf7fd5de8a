/*
 * Decides which addresses a callback may connect to, working on values alone.
 * `parse_callback_allow` turns the operator's text into blocks and host names, and
 * `judge_addresses` sets a host's resolved addresses against that list first and against the fixed
 * reserved ranges second. Blocks and ranges go through the same `in_block` test, which compares
 * leading bits. Host names are compared only after `normal_host`, on the list's side as well as
 * the callback's.
 */
#include "submissions/callback_address.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

namespace zembo_code::submissions {

namespace {

namespace ip = boost::asio::ip;

struct Range {
    const char* network;
    unsigned prefix;
    std::string_view name;
};

// The IPv4 ranges no callback reaches unless allowed.
const std::array<Range, 10> kV4Ranges = {{
    {"0.0.0.0", 8, "this network"},
    {"127.0.0.0", 8, "loopback"},
    {"10.0.0.0", 8, "private"},
    {"172.16.0.0", 12, "private"},
    {"192.168.0.0", 16, "private"},
    // The cloud metadata address, 169.254.169.254, is in it.
    {"169.254.0.0", 16, "link-local"},
    {"100.64.0.0", 10, "shared address space"},
    {"224.0.0.0", 4, "multicast"},
    // 255.255.255.255 too.
    {"240.0.0.0", 4, "reserved"},
    {"192.0.0.0", 24, "protocol assignments"},
}};

// The IPv6 ones; the forms that carry an IPv4 address are judged on that address first.
const std::array<Range, 6> kV6Ranges = {{
    {"::", 128, "unspecified"},
    {"::1", 128, "loopback"},
    {"fc00::", 7, "unique local"},
    {"fe80::", 10, "link-local"},
    {"fec0::", 10, "site-local"},
    {"ff00::", 8, "multicast"},
}};

bool bits_match(const unsigned char* a, const unsigned char* b, unsigned prefix) {
    const unsigned whole = prefix / 8;
    if (!std::equal(a, a + whole, b)) return false;
    const unsigned rest = prefix % 8;
    // Returns before `a[whole]` is read: with a prefix of 32 on an IPv4 address that index would
    // be 4, one past its bytes.
    if (rest == 0) return true;
    const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

// The IPv4 address an IPv6 one carries: mapped (::ffff:a.b.c.d), compatible (::a.b.c.d,
// but not :: or ::1) or NAT64's well-known prefix (64:ff9b::a.b.c.d).
std::optional<ip::address_v4> carried_v4(const ip::address_v6& v6) {
    if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6);
    const auto bytes = v6.to_bytes();
    auto tail = [&] {
        return ip::address_v4(
            ip::address_v4::bytes_type{bytes[12], bytes[13], bytes[14], bytes[15]});
    };
    static const std::array<unsigned char, 12> kNat64 = {0, 0x64, 0xff, 0x9b, 0, 0,
                                                         0, 0,    0,    0,    0, 0};
    if (std::equal(kNat64.begin(), kNat64.end(), bytes.begin())) return tail();
    const bool zero_head =
        std::all_of(bytes.begin(), bytes.begin() + 12, [](auto b) { return b == 0; });
    if (zero_head && !v6.is_unspecified() && !v6.is_loopback()) return tail();
    return std::nullopt;
}

// An address as the blocks and ranges see it: an IPv4-mapped one as its IPv4 address.
ip::address plain(const ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return ip::make_address_v4(ip::v4_mapped, address.to_v6());
    }
    return address;
}

// Strips spaces only, not tabs, and returns a view into the caller's text.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

// A host name of letters, digits, hyphens and dots, each label 1 to 63 long.
bool is_host_name(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    // Length of the label being read; a dot that finds it at 0 means an empty label, as in `a..b`
    // or `.a`.
    std::size_t label = 0;
    for (char c : name) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
        } else if (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-') {
            if (++label > 63) return false;
        } else {
            return false;
        }
    }
    // Refuses a name that ends in a dot; callers drop one trailing dot with `normal_host`
    // beforehand.
    return label != 0;
}

// Expects a normalized host. The dot in the suffix matters: `a.localhost` matches, `mylocalhost`
// does not.
bool is_localhost(std::string_view host) {
    return host == "localhost" || host.ends_with(".localhost");
}

}  // namespace

std::string normal_host(std::string_view host) {
    std::string name(host);
    // Drops one dot at most, and leaves a lone "." as it is rather than making the name empty.
    if (name.size() > 1 && name.back() == '.') name.pop_back();
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return name;
}

std::variant<CallbackAllow, std::string> parse_callback_allow(std::string_view text) {
    CallbackAllow allow;
    // Blank text is an empty list, not an error; an empty item between or after commas is refused
    // below.
    if (trimmed(text).empty()) return allow;
    while (true) {
        const std::size_t comma = text.find(',');
        const std::string_view item = trimmed(text.substr(0, comma));
        if (item.empty()) return std::string("an empty item");
        const std::size_t slash = item.find('/');
        boost::system::error_code ec;
        const ip::address network = ip::make_address(std::string(item.substr(0, slash)), ec);
        if (!ec) {
            const unsigned most = network.is_v4() ? 32 : 128;
            unsigned prefix = most;
            if (slash != std::string_view::npos) {
                const std::string_view digits = item.substr(slash + 1);
                auto [end, error] =
                    std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
                // The digits must be used up to the end: `8x` stops early, `/` alone has none, and
                // 33 is over the 32 bits of an IPv4 address.
                if (digits.empty() || error != std::errc() ||
                    end != digits.data() + digits.size() || prefix > most) {
                    return fmt::format("`{}`: the prefix must be 0 to {}", item, most);
                }
            }
            allow.blocks.push_back(AddressBlock{plain(network), prefix});
        } else if (slash == std::string_view::npos && is_host_name(normal_host(item))) {
            allow.hosts.push_back(normal_host(item));
        } else {
            return fmt::format(
                "`{}` is neither an address block (a.b.c.d/n, x::y/n) nor a host name", item);
        }
        if (comma == std::string_view::npos) return allow;
        text.remove_prefix(comma + 1);
    }
}

bool in_block(const ip::address& address, const AddressBlock& block) {
    const ip::address a = plain(address);
    if (a.is_v4() != block.network.is_v4()) return false;
    if (a.is_v4()) {
        return bits_match(a.to_v4().to_bytes().data(), block.network.to_v4().to_bytes().data(),
                          block.prefix);
    }
    return bits_match(a.to_v6().to_bytes().data(), block.network.to_v6().to_bytes().data(),
                      block.prefix);
}

std::optional<std::string_view> reserved_range(const ip::address& address) {
    ip::address a = address;
    if (a.is_v6()) {
        if (auto v4 = carried_v4(a.to_v6())) {
            a = *v4;
        } else {
            for (const Range& range : kV6Ranges) {
                if (in_block(a, AddressBlock{ip::make_address(range.network), range.prefix})) {
                    return range.name;
                }
            }
            return std::nullopt;
        }
    }
    for (const Range& range : kV4Ranges) {
        if (in_block(a, AddressBlock{ip::make_address(range.network), range.prefix})) {
            return range.name;
        }
    }
    return std::nullopt;
}

std::optional<std::vector<ip::address>> known_addresses(std::string_view host) {
    boost::system::error_code ec;
    const ip::address address = ip::make_address(std::string(host), ec);
    if (!ec) return std::vector<ip::address>{address};
    if (is_localhost(normal_host(host))) {
        return std::vector<ip::address>{ip::make_address("127.0.0.1")};
    }
    return std::nullopt;
}

std::variant<std::vector<ip::address>, AddressRefusal> judge_addresses(
    std::string_view host, const std::vector<ip::address>& resolved, const CallbackAllow& allow) {
    const std::string name = normal_host(host);
    // Checked before anything else, so a host allowed by name skips the range checks entirely.
    if (std::find(allow.hosts.begin(), allow.hosts.end(), name) != allow.hosts.end()) {
        return resolved;
    }
    auto allowed = [&](const ip::address& address) {
        return std::any_of(allow.blocks.begin(), allow.blocks.end(),
                           [&](const AddressBlock& block) { return in_block(address, block); });
    };
    if (resolved.empty()) return AddressRefusal{fmt::format("`{}` has no address", host)};
    for (const ip::address& address : resolved) {
        if (allowed(address)) continue;
        if (auto range = reserved_range(address)) {
            return AddressRefusal{fmt::format("`{}` resolves to {}, a {} address", host,
                                              address.to_string(), *range)};
        }
    }
    return resolved;
}

}  // namespace zembo_code::submissions
