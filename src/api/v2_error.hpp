// The refusals of the second API: JSON, {"error":{"kind":"…","message":"…"}}, with the
// status that fits the cause. The status, the kind's name and `retry-after` follow from the
// refusal's RunEnd (run_end.hpp); the message is the refusal's own, in English.
#pragma once

#include <boost/json/object.hpp>
#include <string>

#include "api/run_end.hpp"
#include "http/message.hpp"

namespace zembo_code::api {

struct V2Refusal {
    RunEnd end;
    std::string message;
};

// Each cause as its kind.
V2Refusal malformed_json(std::string message);          // 400
V2Refusal unknown_language(std::string message);        // 404
V2Refusal unknown_submission(std::string message);      // 404: no such token, or expired
V2Refusal unsupported_media_type(std::string message);  // 415
V2Refusal bad_member(std::string message);              // 422
V2Refusal bad_code(std::string message);                // 422
V2Refusal bad_template(std::string message);            // 500
V2Refusal run_failed(std::string message);              // 500
V2Refusal line_full(std::string message);               // 503, with retry-after
V2Refusal engine_unavailable(std::string message);      // 503
// A body, code, or input too large (413) is said with its RunEnd: body_too_large,
// code_too_long, input_too_long.

// The refusal's {"error":{…}} object, as a submission batch lists it too.
boost::json::object v2_error_object(const V2Refusal& refusal);

// `content-type: application/json`; a full line's answer also says when to try again.
http::Response v2_error_response(const V2Refusal& refusal);

// A JSON answer: 200 unless said, `content-type: application/json`.
http::Response json_response(std::string body, unsigned status = 200);

}  // namespace zembo_code::api
