// Where a callback may connect. A callback's URL comes from whoever submits, so the
// service must not become their way into the operator's own network: every address a
// callback's host resolves to is judged, and one in a reserved range (loopback, private,
// link-local and the cloud metadata address, shared, multicast, reserved, and the IPv6
// forms that carry one of those) refuses the callback before any connection is tried,
// unless the operator allows it in CALLBACK_ALLOW. Pure: nothing here resolves or connects.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zembo_code::submissions {

// A block of addresses: `network` with its first `prefix` bits.
struct AddressBlock {
    boost::asio::ip::address network;
    unsigned prefix = 0;
};

// What the operator allows beside the public addresses (CALLBACK_ALLOW).
struct CallbackAllow {
    std::vector<AddressBlock> blocks;  // any address in one of them
    std::vector<std::string> hosts;    // any address of a host of exactly this name
};

// CALLBACK_ALLOW's value: a comma-separated list of CIDR blocks (`127.0.0.0/8`, `::1/128`;
// an address alone is a block of one) and host names (`judge.internal`); spaces around an
// item are ignored, an empty value allows nothing more. The reason when an item is neither.
std::variant<CallbackAllow, std::string> parse_callback_allow(std::string_view text);

// A host name as it is compared: lowercase, without the trailing dot of a rooted name.
std::string normal_host(std::string_view host);

// The reserved range `address` lies in ("loopback", "private", ...), or nothing when it is
// public. An IPv6 address that carries an IPv4 one (mapped, compatible, NAT64) is judged
// on the IPv4 address it carries.
std::optional<std::string_view> reserved_range(const boost::asio::ip::address& address);

// Whether `address` lies in `block` (an IPv4-mapped address counts as its IPv4 address).
bool in_block(const boost::asio::ip::address& address, const AddressBlock& block);

// The addresses of `host` that need no resolver: an address itself, and `localhost` and
// the names under it, which are 127.0.0.1 by their name (never asked of a resolver, which
// might send them on to a name server). Nothing for any other name.
std::optional<std::vector<boost::asio::ip::address>> known_addresses(std::string_view host);

// The judgement on a callback to `host` whose name resolved to `resolved`.
struct AddressRefusal {
    std::string reason;
};
// The addresses the callback may connect to (all of `resolved`), or why it may not
// connect at all: one refused address refuses the whole host, since a name that answers
// both a public and an internal address is how a rebinding attack starts. A host named in
// `allow.hosts` may connect to whatever its name resolves to.
std::variant<std::vector<boost::asio::ip::address>, AddressRefusal> judge_addresses(
    std::string_view host, const std::vector<boost::asio::ip::address>& resolved,
    const CallbackAllow& allow);

}  // namespace zembo_code::submissions
