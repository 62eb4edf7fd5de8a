// The refusals of the second API: JSON, {"error":{"kind":"…","message":"…"}}, with the
// status that fits the cause.
#pragma once

#include <string>

#include "http/message.hpp"

namespace zembo_code::api {

struct V2Refusal {
    unsigned status;
    std::string kind;
    std::string message;
};

// Each cause as its status and kind.
V2Refusal malformed_json(std::string message);          // 400
V2Refusal unknown_language(std::string message);        // 404
V2Refusal unknown_submission(std::string message);      // 404: no such token, or expired
V2Refusal too_large(std::string message);               // 413
V2Refusal unsupported_media_type(std::string message);  // 415
V2Refusal bad_member(std::string message);              // 422
V2Refusal bad_code(std::string message);                // 422
V2Refusal bad_template(std::string message);            // 500
V2Refusal run_failed(std::string message);              // 500
V2Refusal line_full(std::string message);               // 503, with retry-after
V2Refusal engine_unavailable(std::string message);      // 503

// `content-type: application/json`; a full line's answer also says when to try again.
http::Response v2_error_response(const V2Refusal& refusal);

// A JSON answer: 200 unless said, `content-type: application/json`.
http::Response json_response(std::string body, unsigned status = 200);

}  // namespace zembo_code::api
