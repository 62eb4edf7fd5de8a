// The cross-origin layer. Any origin, any method, any request header; no
// credentials, exposed headers or preflight cache time are announced.
#pragma once

#include <optional>

#include "http/message.hpp"

namespace zembo_code::http {

// The answer the layer gives by itself, without passing the request on:
// a preflight (origin + OPTIONS + access-control-request-method) or a plain
// OPTIONS with an origin. nullopt when the request goes on.
std::optional<Response> cors_answer(const RequestHeader& request);

// Decorates the answer to a request that went on: with an origin header the
// answer gets access-control-allow-origin "*" and the three vary values.
void cors_decorate(const RequestHeader& request, Response& response);

}  // namespace zembo_code::http
