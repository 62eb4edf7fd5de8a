// The listening address from the process settings PORT and HOST.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/ip/tcp.hpp>

namespace zembo_code::http {

// Parses PORT: decimal 0..65535, an optional leading "+", nothing else.
// Returns the port or a reason.
std::variant<std::uint16_t, std::string> parse_port(std::string_view text);

// Parses HOST + ":" + port as a socket address: a dotted-decimal IPv4 address
// (four octets of at most three digits, no leading zero in a longer octet) or
// a bracketed IPv6 address with an optional "%" and decimal zone index.
// Host names are not resolved.
std::variant<boost::asio::ip::tcp::endpoint, std::string> parse_socket_address(
    std::string_view text);

// The standard text form: 127.0.0.1:8000, [::1]:8000, [fe80::1%2]:8000.
std::string format_endpoint(const boost::asio::ip::tcp::endpoint& endpoint);

// The value of an environment variable; unset or not valid UTF-8 gives nullopt.
std::optional<std::string> env_text(const char* name);

}  // namespace zembo_code::http
