/*
 * Builds responses and takes request targets apart. The path and query functions both go through
 * split_target, so they agree on where the query begins; their results are views that copy nothing
 * and need the target's text to stay alive.
 */
#include "http/message.hpp"

#include <boost/beast/core/string.hpp>

namespace zembo_code::http {

namespace {

struct TargetParts {
    std::string_view path;
    std::optional<std::string_view> query;
};

// The length of an "http://" or "https://" prefix in any case, else 0.
std::size_t scheme_length(std::string_view target) {
    for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
        if (target.size() >= scheme.size() &&
            boost::beast::iequals(target.substr(0, scheme.size()), scheme)) {
            return scheme.size();
        }
    }
    return 0;
}

TargetParts split_target(std::string_view target) {
    TargetParts parts;
    // The authority can't hold a "?": the first one starts the query in either form.
    if (auto mark = target.find('?'); mark != std::string_view::npos) {
        // "/a?" gives an empty query, "/a" none. Cutting it off first also keeps a slash inside
        // the query from being taken for the path's start.
        parts.query = target.substr(mark + 1);
        target = target.substr(0, mark);
    }
    parts.path = target;
    if (std::size_t scheme = scheme_length(target)) {
        std::string_view rest = target.substr(scheme);
        auto slash = rest.find('/');
        parts.path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    }
    return parts;
}

}  // namespace

Response make_response(unsigned status, std::string_view body) {
    Response response;
    // Beast throws std::invalid_argument for a status above 999.
    response.result(status);
    response.body().assign(body);
    return response;
}

std::string_view target_path(std::string_view target) { return split_target(target).path; }

std::optional<std::string_view> target_query(std::string_view target) {
    return split_target(target).query;
}

bool target_has_fragment(std::string_view target) {
    return target.find('#') != std::string_view::npos;
}

}  // namespace zembo_code::http
