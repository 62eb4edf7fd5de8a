#include "http/router.hpp"

namespace zembo_code::http {

namespace bhttp = boost::beast::http;

Route match_route(boost::beast::http::verb method, std::string_view target) {
    std::string_view path = target_path(target);
    if (path == kRunPath) {
        return method == boost::beast::http::verb::post ? Route::run : Route::method_not_allowed;
    }
    if (path.size() == kRunPath.size() + 1 && path.starts_with(kRunPath) && path.back() == '/') {
        return Route::redirect;
    }
    return Route::not_found;
}

Response redirect_response(std::string_view target) {
    Response response = make_response(308);
    std::string location(kRunPath);
    if (auto query = target_query(target)) {
        location += '?';
        location += *query;
    }
    response.insert(bhttp::field::location, "location", location);
    return response;
}

Response method_not_allowed_response() { return make_response(405); }

Response not_found_response() { return make_response(404); }

void add_allow_post(Response& response) {
    if (response.find(boost::beast::http::field::allow) == response.end()) {
        response.insert(bhttp::field::allow, "allow", "POST");
    }
}

}  // namespace zembo_code::http
