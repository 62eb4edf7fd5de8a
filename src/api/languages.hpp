// GET /api/v2/languages: the templates of ./lang as they are now. LanguageList keeps the
// answer and calls this again when ./lang changes.
#pragma once

#include "http/message.hpp"

namespace zembo_code::api {

// 200 with a JSON array sorted by key, one member per valid template:
// {"lang","name","timeout","memory","tests"}; `tests` when the template builds once and runs
// many times (it has both `build` and `run`). A file that is no valid template is left out
// and logged at warn level.
http::Response languages_response();

}  // namespace zembo_code::api
