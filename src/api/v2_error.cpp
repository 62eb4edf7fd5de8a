/*
 * Builds the JSON answers of the second API. Each refusal maker pairs the caller's message with
 * one fixed RunEnd, and v2_error_response later derives the status, the kind and the retry header
 * from that end alone, so the three cannot disagree. Success and refusal both pass through
 * json_response, which sets the content type.
 */
#include "api/v2_error.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace zembo_code::api {

V2Refusal malformed_json(std::string message) {
    return V2Refusal{RunEnd::malformed_json, std::move(message)};
}
V2Refusal unknown_language(std::string message) {
    return V2Refusal{RunEnd::unsupported_language, std::move(message)};
}
V2Refusal unknown_submission(std::string message) {
    return V2Refusal{RunEnd::unknown_submission, std::move(message)};
}
V2Refusal unsupported_media_type(std::string message) {
    return V2Refusal{RunEnd::unsupported_media_type, std::move(message)};
}
V2Refusal bad_member(std::string message) {
    return V2Refusal{RunEnd::bad_member, std::move(message)};
}
// prepare_v2 uses this when the code does not match the regex that names the main file, hence the
// end no_rule_match rather than bad_member.
V2Refusal bad_code(std::string message) {
    return V2Refusal{RunEnd::no_rule_match, std::move(message)};
}
V2Refusal bad_template(std::string message) {
    return V2Refusal{RunEnd::bad_template, std::move(message)};
}
V2Refusal run_failed(std::string message) {
    return V2Refusal{RunEnd::runner_failed, std::move(message)};
}
V2Refusal line_full(std::string message) {
    return V2Refusal{RunEnd::line_full, std::move(message)};
}
V2Refusal engine_unavailable(std::string message) {
    return V2Refusal{RunEnd::engine_unavailable, std::move(message)};
}

http::Response json_response(std::string body, unsigned status) {
    http::Response response = http::make_response(status, body);
    response.insert(boost::beast::http::field::content_type, "content-type", "application/json");
    return response;
}

// Holds only the inner object; v2_error_response puts it under `error`, so a caller that lists
// refusals adds that level itself.
boost::json::object v2_error_object(const V2Refusal& refusal) {
    boost::json::object error;
    error["kind"] = v2_kind(refusal.end);
    error["message"] = refusal.message;
    return error;
}

http::Response v2_error_response(const V2Refusal& refusal) {
    boost::json::object body;
    body["error"] = v2_error_object(refusal);
    http::Response response = json_response(boost::json::serialize(body), v2_status(refusal.end));
    // Without a value from retry_after the header is left out.
    if (const auto seconds = retry_after(refusal.end)) {
        response.insert(boost::beast::http::field::retry_after, "retry-after",
                        std::to_string(*seconds));
    }
    return response;
}

}  // namespace zembo_code::api
