// The rejections of the run request intake: plain-text bodies, no content-type.
#pragma once

#include <string_view>

#include "http/message.hpp"

namespace zembo_code::api {

// The body may hold at most this much; a larger one is refused with 413
// without being read, so no client can make the service buffer gigabytes.
inline constexpr std::size_t kBodyLimit = 8 * 1024 * 1024;

http::Response unsupported_media_type();                       // 415
http::Response body_unreadable(std::string_view description);  // 400
http::Response body_too_large();                               // 413
http::Response invalid_json(std::string_view description);     // 422

}  // namespace zembo_code::api
