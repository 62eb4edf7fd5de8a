// The route table: POST /api/run, and the second API's GET /api/v2/languages,
// POST /api/v2/run, GET /api/v2/openapi.json, POST /api/v2/submissions,
// GET /api/v2/submissions/{token} (a token: anything up to the end without a slash) and
// GET /api/v2/connect. Paths are compared byte for byte, without decoding percent-escapes or
// merging slashes.
#pragma once

#include <string_view>

#include "http/message.hpp"

namespace zembo_code::http {

inline constexpr std::string_view kRunPath = "/api/run";
inline constexpr std::string_view kLanguagesPath = "/api/v2/languages";
inline constexpr std::string_view kRunV2Path = "/api/v2/run";
inline constexpr std::string_view kOpenApiPath = "/api/v2/openapi.json";
inline constexpr std::string_view kSubmissionsPath = "/api/v2/submissions";
inline constexpr std::string_view kConnectPath = "/api/v2/connect";

enum class Route {
    run,                 // POST /api/run: the run handler
    languages,           // GET /api/v2/languages
    run_v2,              // POST /api/v2/run
    openapi,             // GET /api/v2/openapi.json
    submit,              // POST /api/v2/submissions
    submission,          // GET /api/v2/submissions/{token}
    connect,             // GET /api/v2/connect: a WebSocket upgrade (answered 426 without one)
    method_not_allowed,  // any other method on one of those paths
    redirect,            // any method on /api/run/
    not_found,           // everything else
};

Route match_route(boost::beast::http::verb method, std::string_view target);

// The token of a GET /api/v2/submissions/{token} target.
std::string_view submission_token(std::string_view target);

// The method a path of the table takes ("POST" or "GET"), for the allow header.
std::string_view allowed_method(std::string_view target);

// 308 to /api/run, keeping the query of `target` when it has one.
Response redirect_response(std::string_view target);

// 405 with an empty body; the caller adds `allow`.
Response method_not_allowed_response();

// 404 with an empty body.
Response not_found_response();

// Adds "allow: METHOD" unless the answer already has an allow header.
void add_allow(Response& response, std::string_view method);

}  // namespace zembo_code::http
