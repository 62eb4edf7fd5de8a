/*
 * Maps a request's method and target to a Route and builds the bodyless answers that need no
 * handler. The query is cut off first, then the path is tried against the fixed table, the token
 * form and the redirect form. The server's dispatch switches on the result and, for
 * method_not_allowed, asks allowed_method for the header; that function repeats the path lookups,
 * so a new path form belongs in both.
 */
#include "http/router.hpp"

#include <optional>

namespace zembo_code::http {

namespace bhttp = boost::beast::http;

namespace {

struct Entry {
    std::string_view path;
    boost::beast::http::verb method;
    Route route;
};

constexpr Entry kTable[] = {
    {kRunPath, boost::beast::http::verb::post, Route::run},
    {kLanguagesPath, boost::beast::http::verb::get, Route::languages},
    {kRunV2Path, boost::beast::http::verb::post, Route::run_v2},
    {kOpenApiPath, boost::beast::http::verb::get, Route::openapi},
    {kSubmissionsPath, boost::beast::http::verb::post, Route::submit},
    {kConnectPath, boost::beast::http::verb::get, Route::connect},
};

// "/api/v2/submissions/" followed by a token, or nothing.
std::optional<std::string_view> token_in(std::string_view path) {
    // The size test comes first so that the index below stays in range; it also turns away an
    // empty token, so "/api/v2/submissions/" ends as not_found.
    if (path.size() <= kSubmissionsPath.size() + 1 || !path.starts_with(kSubmissionsPath) ||
        path[kSubmissionsPath.size()] != '/') {
        return std::nullopt;
    }
    std::string_view token = path.substr(kSubmissionsPath.size() + 1);
    if (token.find('/') != std::string_view::npos) return std::nullopt;
    return token;
}

}  // namespace

Route match_route(boost::beast::http::verb method, std::string_view target) {
    std::string_view path = target_path(target);
    for (const Entry& entry : kTable) {
        // The path alone decides the match: HEAD on a GET path is method_not_allowed, not
        // not_found.
        if (path == entry.path) return method == entry.method ? entry.route : Route::method_not_allowed;
    }
    if (token_in(path)) {
        return method == bhttp::verb::get ? Route::submission : Route::method_not_allowed;
    }
    if (path.size() == kRunPath.size() + 1 && path.starts_with(kRunPath) && path.back() == '/') {
        return Route::redirect;
    }
    return Route::not_found;
}

std::string_view submission_token(std::string_view target) {
    // The view points into `target`, which must outlive it.
    return token_in(target_path(target)).value_or(std::string_view());
}

Response redirect_response(std::string_view target) {
    // 308 makes a client repeat its POST with the same method and body.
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

std::string_view allowed_method(std::string_view target) {
    std::string_view path = target_path(target);
    for (const Entry& entry : kTable) {
        // Any method but GET is announced as POST, so a table entry with a third method needs a
        // change here.
        if (path == entry.path) return entry.method == bhttp::verb::get ? "GET" : "POST";
    }
    if (token_in(path)) return "GET";
    return "POST";
}

void add_allow(Response& response, std::string_view method) {
    if (response.find(boost::beast::http::field::allow) == response.end()) {
        response.insert(bhttp::field::allow, "allow", method);
    }
}

}  // namespace zembo_code::http
