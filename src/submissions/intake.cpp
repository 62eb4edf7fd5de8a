/*
 * Turns the body of a submission request into items ready to store, and splits callback URLs into
 * the parts needed to connect. `read_submissions` parses the body once to tell a single request
 * from a batch, then passes each request to `read_one`, which runs the checks of a direct run and
 * builds the row. In a batch a refusal takes the place of its item, while a refused single request
 * refuses the whole body. `callback_target` both validates URLs at intake and supplies the sender
 * with host, port and path.
 */
#include "submissions/intake.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "api/v2_request.hpp"
#include "api/v2_run.hpp"
#include "exec/uuid.hpp"
#include "lang/test_run.hpp"

namespace zembo_code::submissions {

namespace {

namespace json = boost::json;

// `callback_url`: absent, null or a callback URL.
std::variant<std::string, api::V2Refusal> read_callback(const json::value& request) {
    const json::object* object = request.if_object();
    if (object == nullptr) return std::string();
    const json::value* member = object->if_contains("callback_url");
    // An empty string stands for "no callback". A member given as "" is different: it is no
    // callback URL and is refused below.
    if (member == nullptr || member->is_null()) return std::string();
    if (const json::string* text = member->if_string(); text != nullptr && is_callback_url(*text)) {
        return std::string(*text);
    }
    return api::bad_member(
        fmt::format("`callback_url` must be an http or https URL of at most {} characters, "
                    "without user information or fragment",
                    kMostCallbackUrl));
}

// One request, `text` being its JSON: what /api/v2/run would refuse it for, else its row.
Item read_one(const json::value& request, std::string text) {
    auto read = api::read_v2_request(text);
    if (auto* refusal = std::get_if<api::V2Refusal>(&read)) return std::move(*refusal);
    auto prepared = api::prepare_v2(std::move(std::get<api::V2Request>(read)));
    if (auto* refusal = std::get_if<api::V2Refusal>(&prepared)) return std::move(*refusal);
    auto callback = read_callback(request);
    if (auto* refusal = std::get_if<api::V2Refusal>(&callback)) return std::move(*refusal);
    // Only the limit is taken from the prepared run; the row keeps the request's text.
    const std::int64_t limit = zembo_compiler::box_limit(std::get<api::PreparedV2>(prepared).job);
    return NewSubmission{zembo_compiler::new_uuid_v4(), std::move(text),
                         std::move(std::get<std::string>(callback)), limit};
}

}  // namespace

std::string location_of(std::string_view token) {
    return fmt::format("{}/{}", http::kSubmissionsPath, token);
}

std::variant<Intake, api::V2Refusal> read_submissions(std::string_view body) {
    json::error_code ec;
    // A batch nests one level more than its requests, each of which may nest as deep as on
    // /api/v2/run; a single request deeper than that is refused by read_v2_request below.
    json::parse_options options;
    options.max_depth = zembo_compiler::kMostNesting + 1;
    json::value parsed = json::parse(body, ec, {}, options);
    // Not JSON: refused as /api/v2/run refuses it, in its words.
    if (ec) {
        auto read = api::read_v2_request(body);
        if (auto* refusal = std::get_if<api::V2Refusal>(&read)) return std::move(*refusal);
        // Used when `read_v2_request` finds nothing to refuse in a body this parser rejected.
        return api::malformed_json(ec.message());
    }
    Intake intake;
    if (const json::array* batch = parsed.if_array()) {
        // A bad size refuses the whole batch before any item is read.
        if (batch->empty() || batch->size() > kMostInBatch) {
            return api::bad_member(fmt::format("A batch holds 1 to {} submissions, not {}",
                                               kMostInBatch, batch->size()));
        }
        intake.batch = true;
        // Written again, a request keeps only the last of a member given twice.
        std::vector<std::optional<api::V2Refusal>> repeats = api::repeats_in_batch(body);
        for (std::size_t i = 0; i < batch->size(); ++i) {
            if (i < repeats.size() && repeats[i]) {
                // The refusal is stored at the request's own position, so `items` keeps the order
                // and length of the batch.
                intake.items.push_back(std::move(*repeats[i]));
                continue;
            }
            // A batch item is stored as JSON written anew, whereas a single request below keeps
            // the exact text it came in.
            intake.items.push_back(read_one((*batch)[i], json::serialize((*batch)[i])));
        }
        return intake;
    }
    Item item = read_one(parsed, std::string(body));
    if (auto* refusal = std::get_if<api::V2Refusal>(&item)) return std::move(*refusal);
    intake.items.push_back(std::move(item));
    return intake;
}

bool is_callback_url(std::string_view text) { return callback_target(text).has_value(); }

std::optional<CallbackTarget> callback_target(std::string_view text) {
    // scheme://host[:port][/path or ?query]; the host a name, IPv4 or [IPv6].
    static const RE2 pattern(
        R"((?i)(https?)://([A-Za-z0-9._~%!$&'()*+,;=-]+|\[[0-9A-Fa-f:.]+\])(?::([0-9]{1,5}))?)"
        R"(([/?][\x21-\x22\x24-\x7e]*)?)");
    if (text.size() > kMostCallbackUrl) return std::nullopt;
    std::string scheme;
    std::string host;
    std::string port;
    std::string rest;
    // The whole text must match, and an absent port or path leaves its string empty. The host
    // takes no `@` and the rest no `#`, which keeps out user information and fragments.
    if (!RE2::FullMatch(text, pattern, &scheme, &host, &port, &rest)) return std::nullopt;
    CallbackTarget target;
    // The scheme matches in either case, so its length tells the two apart: five letters for
    // https, four for http.
    target.tls = scheme.size() == 5;
    if (port.empty()) {
        target.port = target.tls ? 443 : 80;
    } else {
        // The pattern allows at most five digits, so the conversion cannot overflow; 0 and 99999
        // get this far and are refused by the range.
        const unsigned long number = std::stoul(port);
        if (number < 1 || number > 65535) return std::nullopt;
        target.port = static_cast<std::uint16_t>(number);
    }
    target.host = host.front() == '[' ? host.substr(1, host.size() - 2) : host;
    target.target = rest.empty() ? "/" : rest.front() == '?' ? "/" + rest : rest;
    return target;
}

}  // namespace zembo_code::submissions
