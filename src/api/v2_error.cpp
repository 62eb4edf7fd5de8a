#include "api/v2_error.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace zembo_code::api {

namespace {

V2Refusal refusal(unsigned status, const char* kind, std::string message) {
    return V2Refusal{status, kind, std::move(message)};
}

}  // namespace

V2Refusal malformed_json(std::string message) {
    return refusal(400, "malformed_json", std::move(message));
}
V2Refusal unknown_language(std::string message) {
    return refusal(404, "unknown_language", std::move(message));
}
V2Refusal unknown_submission(std::string message) {
    return refusal(404, "unknown_submission", std::move(message));
}
V2Refusal too_large(std::string message) { return refusal(413, "too_large", std::move(message)); }
V2Refusal unsupported_media_type(std::string message) {
    return refusal(415, "unsupported_media_type", std::move(message));
}
V2Refusal bad_member(std::string message) {
    return refusal(422, "bad_member", std::move(message));
}
V2Refusal bad_code(std::string message) { return refusal(422, "bad_code", std::move(message)); }
V2Refusal bad_template(std::string message) {
    return refusal(500, "bad_template", std::move(message));
}
V2Refusal run_failed(std::string message) {
    return refusal(500, "run_failed", std::move(message));
}
V2Refusal line_full(std::string message) { return refusal(503, "line_full", std::move(message)); }
V2Refusal engine_unavailable(std::string message) {
    return refusal(503, "engine_unavailable", std::move(message));
}

http::Response json_response(std::string body, unsigned status) {
    http::Response response = http::make_response(status, body);
    response.insert(boost::beast::http::field::content_type, "content-type", "application/json");
    return response;
}

http::Response v2_error_response(const V2Refusal& refusal) {
    boost::json::object error;
    error["kind"] = refusal.kind;
    error["message"] = refusal.message;
    boost::json::object body;
    body["error"] = std::move(error);
    http::Response response = json_response(boost::json::serialize(body), refusal.status);
    if (refusal.kind == "line_full") {
        response.insert(boost::beast::http::field::retry_after, "retry-after", "5");
    }
    return response;
}

}  // namespace zembo_code::api
