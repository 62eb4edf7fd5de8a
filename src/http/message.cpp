#include "http/message.hpp"

namespace zembo_code::http {

Response make_response(unsigned status, std::string_view body) {
    Response response;
    response.result(status);
    response.body().assign(body);
    return response;
}

std::string_view target_path(std::string_view target) {
    return target.substr(0, target.find('?'));
}

std::optional<std::string_view> target_query(std::string_view target) {
    auto mark = target.find('?');
    if (mark == std::string_view::npos) return std::nullopt;
    return target.substr(mark + 1);
}

}  // namespace zembo_code::http
