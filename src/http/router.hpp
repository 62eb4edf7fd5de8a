// The route table: one route, POST /api/run. Paths are compared byte for byte,
// without decoding percent-escapes or merging slashes.
#pragma once

#include <string_view>

#include "http/message.hpp"

namespace zembo_code::http {

inline constexpr std::string_view kRunPath = "/api/run";

enum class Route {
    run,                 // POST /api/run: the run handler
    method_not_allowed,  // any other method on /api/run
    redirect,            // any method on /api/run/
    not_found,           // everything else
};

Route match_route(boost::beast::http::verb method, std::string_view target);

// 308 to /api/run, keeping the query of `target` when it has one.
Response redirect_response(std::string_view target);

// 405 with an empty body; the caller adds `allow`.
Response method_not_allowed_response();

// 404 with an empty body.
Response not_found_response();

// Adds "allow: POST" unless the answer already has an allow header.
void add_allow_post(Response& response);

}  // namespace zembo_code::http
