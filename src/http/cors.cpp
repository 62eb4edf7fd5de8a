#include "http/cors.hpp"

namespace zembo_code::http {
namespace {

namespace bhttp = boost::beast::http;

// Headers are inserted with their field and their name: Beast then needn't
// look the name up, and the name is sent in lower case as written here.
void add_vary(Response& response) {
    response.insert(bhttp::field::vary, "vary", "origin");
    response.insert(bhttp::field::vary, "vary", "access-control-request-method");
    response.insert(bhttp::field::vary, "vary", "access-control-request-headers");
}

}  // namespace

std::optional<Response> cors_answer(const RequestHeader& request) {
    auto origin = request.find(bhttp::field::origin);
    if (origin == request.end() || request.method() != bhttp::verb::options) return std::nullopt;
    Response response = make_response(200);
    if (request.find(bhttp::field::access_control_request_method) == request.end()) {
        return response;
    }
    response.insert(bhttp::field::access_control_allow_origin, "access-control-allow-origin",
                    origin->value());
    response.insert(bhttp::field::access_control_allow_methods, "access-control-allow-methods",
                    "*");
    response.insert(bhttp::field::access_control_allow_headers, "access-control-allow-headers",
                    "*");
    add_vary(response);
    return response;
}

void cors_decorate(const RequestHeader& request, Response& response) {
    if (request.find(bhttp::field::origin) == request.end()) return;
    response.erase(bhttp::field::access_control_allow_origin);
    response.insert(bhttp::field::access_control_allow_origin, "access-control-allow-origin", "*");
    add_vary(response);
}

}  // namespace zembo_code::http
