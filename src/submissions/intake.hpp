// The intake of POST /api/v2/submissions: one request of POST /api/v2/run, or an array of
// up to kMostInBatch of them, each with an optional `callback_url`. Each request is
// checked by /api/v2/run's own reading and preparation, so a submission is refused exactly
// when, and as, the run would be. Quick: reads templates, never the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/v2_error.hpp"
#include "http/router.hpp"
#include "submissions/store.hpp"

namespace zembo_code::submissions {

inline constexpr std::size_t kMostInBatch = 20;
inline constexpr std::size_t kMostCallbackUrl = 2048;

// Where a submission's state is read: "/api/v2/submissions/" and its token.
std::string location_of(std::string_view token);

// One member of the intake: accepted (its new row, token included), or refused.
using Item = std::variant<NewSubmission, api::V2Refusal>;

struct Intake {
    bool batch = false;       // the body was an array: the answer lists every member
    std::vector<Item> items;  // one for a single request
};

// The body's members, or the refusal of the whole body: no JSON at all (as /api/v2/run
// says it), or an array that is empty or longer than kMostInBatch. A single request that
// is refused is refused as a whole too.
std::variant<Intake, api::V2Refusal> read_submissions(std::string_view body);

// An absolute http or https URL with a host (a name, IPv4 or [IPv6]), an optional port,
// no user information and no fragment, visible ASCII only, up to kMostCallbackUrl long.
bool is_callback_url(std::string_view text);

// A callback URL's parts.
struct CallbackTarget {
    bool tls = false;        // https
    std::string host;        // as written, an IPv6 address without its brackets
    std::uint16_t port = 0;  // the scheme's own when none is written
    std::string target;      // path and query, "/" when none
};
// The parts of a URL is_callback_url() takes; nothing for any other text.
std::optional<CallbackTarget> callback_target(std::string_view text);

}  // namespace zembo_code::submissions
