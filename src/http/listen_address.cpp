/*
 * Turns the text of the listening settings into a port or an endpoint, and an endpoint back into
 * text. The parsers share parse_decimal for ports, IPv4 octets and IPv6 zones, and report bad
 * input through their return values. parse_socket_address splits host from port and picks the
 * address family by the brackets. format_endpoint writes the same notation, with the zone as a
 * number, so its output can be parsed again.
 */
#include "http/listen_address.hpp"

#include <arpa/inet.h>

#include <cstdlib>
#include <limits>

#include "text/utf8.hpp"

namespace zembo_code::http {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits only, at least one; nullopt on overflow past `max`.
std::optional<std::uint64_t> parse_decimal(std::string_view digits, std::uint64_t max) {
    // Leading zeros are accepted here; callers that mind them check first.
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Tested after each digit, so `value` never exceeds `max` when it is multiplied. With the
        // largest `max` used here, 2^32-1, the step stays far inside 64 bits. For "65536" and
        // 65535, 6553 becomes 65536 and is refused.
        if (value > max) return std::nullopt;
    }
    return value;
}

std::optional<boost::asio::ip::address_v4> parse_ipv4(std::string_view text) {
    boost::asio::ip::address_v4::bytes_type bytes{};
    std::size_t octet = 0;
    while (true) {
        std::size_t dot = text.find('.');
        std::string_view part = text.substr(0, dot);
        // The test for a fifth part comes before the write to `bytes`, which has room for four. An
        // empty part catches "1..2.3" and a trailing dot.
        if (octet == 4 || part.empty() || part.size() > 3) return std::nullopt;
        // "0" is a valid octet, "01" is not.
        if (part.size() > 1 && part[0] == '0') return std::nullopt;
        auto value = parse_decimal(part, 255);
        if (!value) return std::nullopt;
        bytes[octet++] = static_cast<unsigned char>(*value);
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    // Too few parts, such as "1.2.3", end the loop normally and are caught here.
    if (octet != 4) return std::nullopt;
    return boost::asio::ip::address_v4(bytes);
}

std::optional<boost::asio::ip::address_v6> parse_ipv6(std::string_view text) {
    std::string_view zone;
    if (auto percent = text.find('%'); percent != std::string_view::npos) {
        zone = text.substr(percent + 1);
        text = text.substr(0, percent);
        if (zone.empty()) return std::nullopt;
    }
    // inet_pton is strict about the address itself (no zone, no brackets).
    std::string address(text);
    // inet_pton needs a terminated string, hence the copy in `address`. It writes the bytes in
    // network order, which is also the order of Asio's bytes_type.
    in6_addr raw{};
    if (address.empty() || inet_pton(AF_INET6, address.c_str(), &raw) != 1) return std::nullopt;
    boost::asio::ip::address_v6::bytes_type bytes{};
    std::copy(std::begin(raw.s6_addr), std::end(raw.s6_addr), bytes.begin());
    unsigned long scope = 0;
    if (!zone.empty()) {
        // The zone must be a number: "fe80::1%2" gives scope 2, while an interface name such as
        // "eth0" is refused.
        auto value = parse_decimal(zone, std::numeric_limits<std::uint32_t>::max());
        if (!value) return std::nullopt;
        scope = static_cast<unsigned long>(*value);
    }
    return boost::asio::ip::address_v6(bytes, scope);
}

}  // namespace

std::variant<std::uint16_t, std::string> parse_port(std::string_view text) {
    if (text.empty()) return std::string("cannot parse integer from empty string");
    std::string_view digits = text;
    if (digits[0] == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::string("invalid digit found in string");
    // The digits are checked before the range, so "99999x" is reported as an invalid digit and not
    // as too large. After this loop parse_decimal can fail only on range.
    for (char c : digits) {
        if (!is_digit(c)) return std::string("invalid digit found in string");
    }
    auto value = parse_decimal(digits, 65535);
    if (!value) return std::string("number too large to fit in target type");
    return static_cast<std::uint16_t>(*value);
}

std::variant<boost::asio::ip::tcp::endpoint, std::string> parse_socket_address(
    std::string_view text) {
    const std::string invalid = "invalid socket address syntax";
    // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:8000"
    // splits into "[::1]" and "8000". An unbracketed "::1:8000" leaves "::1", which fails as IPv4.
    // Unlike parse_port, no "+" is accepted before the port.
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return invalid;
    std::string_view host = text.substr(0, colon);
    auto port = parse_decimal(text.substr(colon + 1), 65535);
    if (!port) return invalid;
    auto port_number = static_cast<std::uint16_t>(*port);

    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        auto v6 = parse_ipv6(host.substr(1, host.size() - 2));
        if (!v6) return invalid;
        return boost::asio::ip::tcp::endpoint(*v6, port_number);
    }
    auto v4 = parse_ipv4(host);
    if (!v4) return invalid;
    return boost::asio::ip::tcp::endpoint(*v4, port_number);
}

std::string format_endpoint(const boost::asio::ip::tcp::endpoint& endpoint) {
    auto address = endpoint.address();
    std::string port = std::to_string(endpoint.port());
    if (address.is_v4()) return address.to_string() + ":" + port;
    auto v6 = address.to_v6();
    char text[INET6_ADDRSTRLEN] = {};
    auto bytes = v6.to_bytes();
    // Works on the bare bytes, so the text holds no zone; INET6_ADDRSTRLEN includes room for the
    // terminator.
    inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
    std::string out = "[";
    out += text;
    if (v6.scope_id() != 0) {
        // Appended piecewise: g++ 12 at -O3 takes `"%" + std::to_string(...)`
        // for an overlapping copy (-Wrestrict), which fails the Release build.
        out += '%';
        out += std::to_string(v6.scope_id());
    }
    out += "]:" + port;
    return out;
}

std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    // Copied at once, as a later change to the environment may invalidate the pointer from getenv.
    std::string text(value);
    // Before `::` only namespaces and types are looked up, so the local `text` does not hide the
    // namespace.
    if (!text::is_valid_utf8(text)) return std::nullopt;
    return text;
}

}  // namespace zembo_code::http
