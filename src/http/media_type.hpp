// The media-type test of the run request: application/json or
// application/<anything>+json, compared without regard to ASCII case.
#pragma once

#include <optional>
#include <string_view>

namespace zembo_code::http {

// `value` is the first Content-Type header, or nullopt when there is none.
bool is_json_media_type(std::optional<std::string_view> value);

}  // namespace zembo_code::http
