// The request and response types of the HTTP layer.
#pragma once

#include <optional>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace zembo_code::http {

using RequestHeader = boost::beast::http::request_header<>;
using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// A response with the given status, no headers and `body`.
Response make_response(unsigned status, std::string_view body = {});

// The path of a request target, without its query. A target in absolute form
// ("http://host:8000/api/run?x=1", the scheme http or https in any case) has
// the path that follows its authority, "/" when none does; any other target
// is its own path.
std::string_view target_path(std::string_view target);

// The query of a request target (what follows the first "?"), or nothing.
std::optional<std::string_view> target_query(std::string_view target);

// A fragment ("#...") belongs to no form of request target: a client that
// sends one sent a malformed request.
bool target_has_fragment(std::string_view target);

}  // namespace zembo_code::http
