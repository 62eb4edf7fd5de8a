/*
 * Builds the refusals of a run request, each a fixed status with a text; two of them append the
 * caller's description to a fixed prefix.
 */
#include "api/intake.hpp"

#include <string>

namespace zembo_code::api {

http::Response unsupported_media_type() {
    return http::make_response(415, "Expected request with `Content-Type: application/json`");
}

// The description is copied in unchanged, so whatever the caller passes reaches the client.
http::Response body_unreadable(std::string_view description) {
    return http::make_response(400,
                               std::string("Failed to buffer the request body: ") +
                                   std::string(description));
}

http::Response body_too_large() {
    return http::make_response(413, "Failed to buffer the request body: length limit exceeded");
}

http::Response invalid_json(std::string_view description) {
    return http::make_response(
        422, std::string("Failed to parse the request body as JSON: ") + std::string(description));
}

}  // namespace zembo_code::api
