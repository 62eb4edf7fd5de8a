/*
 * Turns a JSON body into a V2Request, or into the refusal for the first rule it breaks. The body
 * is parsed twice: once into a tree, from which the members are taken, and once by RepeatFinder,
 * which sees the members in text order and so can notice one given twice. Shape is checked before
 * size: total code size and input lengths are compared with their limits only after the members
 * have been read. A batch uses just the second parse, whose results keep the order of the array's
 * elements.
 */
#include "api/v2_request.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <optional>
#include <set>
#include <span>

#include "api/run_code.hpp"
#include "lang/json_record.hpp"

namespace zembo_code::api {

namespace {

namespace json = boost::json;

// A member that is absent or null is not there.
const json::value* member(const json::object& object, std::string_view name) {
    // if_contains gives a null pointer for an absent name, so `{"input":null}` and `{}` look the
    // same to the callers.
    const json::value* value = object.if_contains(name);
    return value == nullptr || value->is_null() ? nullptr : value;
}

// A string member, or the refusal that names it.
std::variant<std::optional<std::string>, V2Refusal> string_member(const json::object& object,
                                                                  std::string_view name,
                                                                  std::string_view where) {
    // Three outcomes: no value when absent or null, the text, or a refusal. `where` is the path
    // before the name, so "files[2]." and "name" give `files[2].name` in the message.
    const json::value* value = member(object, name);
    if (value == nullptr) return std::optional<std::string>();
    if (!value->is_string()) {
        return bad_member(fmt::format("`{}{}` must be a string", where, name));
    }
    return std::optional<std::string>(std::string(value->as_string()));
}

// The ranges are compared by hand, so the result does not depend on the locale and a byte of a
// multi-byte UTF-8 character never passes. With no slash allowed, a name cannot lead into another
// directory: "a/b" fails, while ".profile" and "a..b" pass.
bool plain_name(std::string_view name) {
    if (name.empty() || name.size() > kMostFileName || name == "." || name == "..") return false;
    for (const char c : name) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                             (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!allowed) return false;
    }
    return true;
}

std::string input_too_large(std::string_view where) {
    return fmt::format("`{}` is longer than {} bytes", where, kInputLimit);
}

// The nesting limit must match the one given to repeated_members for a single request, or the two
// parses could stop at different places in the same body.
json::parse_options parse_options() {
    json::parse_options options;
    options.max_depth = zembo_compiler::kMostNesting;
    return options;
}

// The members read at each level; only these are looked at for repeats, as the first API
// does: an unknown member is ignored whatever it holds, even twice.
constexpr std::array<std::string_view, 7> kRequestMembers{"lang",  "code",    "input", "files",
                                                          "tests", "timeout", "memory"};
// The names here and in kRequestMembers must cover what read_v2_request reads: a member read but
// not listed could be given twice unnoticed, and the tree would silently keep the last.
constexpr std::array<std::string_view, 2> kFileMembers{"name", "content"};
constexpr std::array<std::string_view, 2> kTestMembers{"input", "expected"};

// A parse of the body that only finds the members given twice where they are read (the
// request, a file, a test). The tree parse keeps the last one of two, which would let one
// body mean two things; the first API refuses it, and so does this one. In a batch (an array
// of requests) each request is looked at on its own.
class RepeatFinder {
public:
    // basic_parser takes these limits from its handler. The largest size_t sets no bound of its
    // own here, so a long string or array does not end the search early.
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);

    // Request objects open at depth 0 in a single body and at depth 1 in a batch, inside the outer
    // array. A batch body must therefore be an array: on_object_begin looks at the enclosing level
    // whenever the depth is not the request's.
    explicit RepeatFinder(bool batch) : request_level_(batch ? 1 : 0) {}

    // Per request, the first member given twice, as "files[2].name".
    std::vector<std::optional<std::string>> take_repeats() { return std::move(repeats_); }

    // Returning true tells the parser to go on. The handlers all do so, even after a repeat is
    // found, because later requests of a batch still need their places.
    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }

    bool on_object_begin(json::error_code&) {
        Level level;
        level.object = true;
        // A request object opens its own place in repeats_, and `request` remembers the index for
        // the levels below it.
        if (levels_.size() == request_level_) {
            level.known = kRequestMembers;
            level.request = repeats_.size();
            repeats_.emplace_back();
        } else if (Level& list = levels_.back(); !list.object && !list.items.empty()) {
            // An element of `files` or `tests`. begin has not counted it yet, so list.count is its
            // index from zero: the third file gets "files[2].".
            level.known = list.items;
            level.where = fmt::format("{}[{}].", list.where, list.count);
            level.request = list.request;
        }
        // An object that is neither keeps an empty `known`, so its members are never reported.
        return begin(std::move(level));
    }

    bool on_array_begin(json::error_code&) {
        // This must come before begin pushes the new level, since batch_element recognises an
        // element of the batch by the current depth.
        batch_element();
        Level level;
        // A request's own `files` and `tests`: their elements are read.
        if (levels_.size() == request_level_ + 1 && levels_.back().object) {
            const Level& request = levels_.back();
            if (request.key == "files") level.items = kFileMembers;
            if (request.key == "tests") level.items = kTestMembers;
            level.where = request.key;
            level.request = request.request;
        }
        return begin(std::move(level));
    }

    bool on_object_end(std::size_t, json::error_code&) { return end(); }
    bool on_array_end(std::size_t, json::error_code&) { return end(); }

    bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
        key_.append(part.data(), part.size());
        return true;
    }

    // A long key may arrive in parts, which key_ gathers until this last one. The clear is needed
    // because a moved-from string has no specified content, and the next key is appended to it.
    bool on_key(json::string_view part, std::size_t, json::error_code&) {
        key_.append(part.data(), part.size());
        Level& level = levels_.back();
        level.key = std::move(key_);
        key_.clear();
        const bool known =
            std::find(level.known.begin(), level.known.end(), level.key) != level.known.end();
        // insert reports false when the name was already seen in this object. The last condition
        // keeps the first repeat of a request: for {"files":[{"name":"a","name":"b"}]} that is
        // "files[0]." plus "name".
        if (known && !level.seen.insert(level.key).second && !repeats_[level.request]) {
            repeats_[level.request] = level.where + level.key;
        }
        return true;
    }

    // Parts of a string or number are not counted; the closing call counts the value once, which
    // keeps the indexes in `where` right.
    bool on_string_part(json::string_view, std::size_t, json::error_code&) { return true; }
    bool on_string(json::string_view, std::size_t, json::error_code&) { return scalar(); }
    bool on_number_part(json::string_view, json::error_code&) { return true; }
    bool on_int64(std::int64_t, json::string_view, json::error_code&) { return scalar(); }
    bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return scalar(); }
    bool on_double(double, json::string_view, json::error_code&) { return scalar(); }
    bool on_bool(bool, json::error_code&) { return scalar(); }
    bool on_null(json::error_code&) { return scalar(); }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

private:
    // One object or array that is still open; levels_ holds them as a stack with the innermost
    // last. The spans point into the constant arrays above, which outlive every parser.
    struct Level {
        bool object = false;
        std::span<const std::string_view> known;  // an object's members that are read
        std::span<const std::string_view> items;  // an array's elements' members that are read
        std::string where;                        // "files[2]." before a member's name
        std::string key;                          // an object's last member name
        std::set<std::string> seen;
        std::size_t count = 0;    // an array's elements so far
        std::size_t request = 0;  // the request it belongs to, where `known` or `items` is set
    };

    // The parent's count goes up before the push, while it is still the last level. In an object
    // the count also rises but is not read.
    bool begin(Level level) {
        if (!levels_.empty()) ++levels_.back().count;
        levels_.push_back(std::move(level));
        return true;
    }

    bool scalar() {
        batch_element();
        if (!levels_.empty()) ++levels_.back().count;
        return true;
    }

    // An element of a batch that is no object has nothing given twice, but its place.
    void batch_element() {
        if (request_level_ == 1 && levels_.size() == 1) repeats_.emplace_back();
    }

    // Dropping the level makes the parent the last one again, with its key, seen names and count
    // as they were.
    bool end() {
        levels_.pop_back();
        return true;
    }

    std::size_t request_level_;
    std::vector<Level> levels_;
    std::string key_;
    // One place per request, in the order of the text; empty where nothing was repeated.
    std::vector<std::optional<std::string>> repeats_;
};

// `batch` is handed on to the RepeatFinder that the parser holds.
std::vector<std::optional<std::string>> repeated_members(std::string_view body, bool batch,
                                                         std::size_t max_depth) {
    json::parse_options options;
    options.max_depth = max_depth;
    json::basic_parser<RepeatFinder> parser(options, batch);
    json::error_code ec;
    // The false says that no more text follows. The error is not looked at: read_v2_request calls
    // this only after the tree parse took the same body under the same depth limit, and otherwise
    // the repeats found up to the error are returned.
    parser.write_some(false, body.data(), body.size(), ec);
    return parser.handler().take_repeats();
}

V2Refusal given_twice(std::string_view where) {
    return bad_member(fmt::format("`{}` is given twice", where));
}

// A whole number of seconds, given as an integer or as a number with nothing after the point
// (1.0 is the integer 1 to JSON Schema): the refusal's text otherwise.
std::variant<std::int64_t, std::string> whole_seconds(const json::value& timeout) {
    // An integer of at least 1 passes as it is, 30.0 becomes 30, 0 gets the range text and 1.5 the
    // whole-number text. The upper limit belongs to the template and is checked in prepare_v2.
    constexpr std::string_view kRange = "`timeout` must be at least 1 and at most the template's";
    if (timeout.is_int64()) {
        if (timeout.as_int64() < 1) return std::string(kRange);
        return timeout.as_int64();
    }
    // Past the signed range it is stored unsigned: far above any template's.
    if (timeout.is_uint64()) return std::string(kRange);
    if (timeout.is_double()) {
        const double value = timeout.as_double();
        // The finite test is needed on its own, since an infinity equals its own floor.
        if (!std::isfinite(value) || value != std::floor(value)) {
            return std::string("`timeout` must be a whole number of seconds");
        }
        // Far above any template's past 2^62, where the conversion could not hold it.
        if (value < 1 || value > 0x1p62) return std::string(kRange);
        return static_cast<std::int64_t>(value);
    }
    return std::string("`timeout` must be a whole number of seconds");
}

}  // namespace

std::variant<V2Request, V2Refusal> read_v2_request(std::string_view body) {
    boost::system::error_code error;
    const json::value root = json::parse(body, error, {}, parse_options());
    if (error) return malformed_json("The body is not valid JSON: " + error.message());
    if (!root.is_object()) return bad_member("The body must be a JSON object");
    // This has to come before any member is read, because the tree has already dropped one of the
    // two values. A root object always opens one place, so the front entry is this request's.
    if (auto repeats = repeated_members(body, false, zembo_compiler::kMostNesting);
        !repeats.empty() && repeats.front()) {
        return given_twice(*repeats.front());
    }
    const json::object& object = root.as_object();
    V2Request request;

    for (auto [name, slot] : {std::pair{"lang", &request.lang}, std::pair{"code", &request.code},
                              std::pair{"input", &request.input}}) {
        auto read = string_member(object, name, "");
        if (auto* refusal = std::get_if<V2Refusal>(&read)) return std::move(*refusal);
        auto& text = std::get<std::optional<std::string>>(read);
        // The test is for presence, not length: `"code":""` passes, a missing `code` does not, and
        // a missing `input` leaves the slot an empty string.
        if (!text && std::string_view(name) != "input") {
            return bad_member(fmt::format("`{}` is missing", name));
        }
        if (text) *slot = std::move(*text);
    }

    std::size_t code_size = request.code.size();
    if (const json::value* files = member(object, "files")) {
        if (!files->is_array()) return bad_member("`files` must be an array");
        if (files->as_array().size() > kMostFiles) {
            return bad_member(fmt::format("`files` may hold at most {} files", kMostFiles));
        }
        // Names are compared byte for byte, so "A.txt" and "a.txt" count as two files.
        std::set<std::string> names;
        for (std::size_t i = 0; i < files->as_array().size(); ++i) {
            const json::value& file = files->as_array()[i];
            const std::string where = fmt::format("files[{}].", i);
            if (!file.is_object()) return bad_member(fmt::format("`files[{}]` must be an object", i));
            auto name = string_member(file.as_object(), "name", where);
            if (auto* refusal = std::get_if<V2Refusal>(&name)) return std::move(*refusal);
            auto content = string_member(file.as_object(), "content", where);
            if (auto* refusal = std::get_if<V2Refusal>(&content)) return std::move(*refusal);
            auto& name_text = std::get<std::optional<std::string>>(name);
            auto& content_text = std::get<std::optional<std::string>>(content);
            if (!name_text) return bad_member(fmt::format("`{}name` is missing", where));
            if (!content_text) return bad_member(fmt::format("`{}content` is missing", where));
            // An empty name gets this message, an absent one the "is missing" message above.
            if (!plain_name(*name_text)) {
                return bad_member(fmt::format(
                    "`{}name` must be 1 to {} of the characters A-Z a-z 0-9 . _ - and not . or ..",
                    where, kMostFileName));
            }
            // insert copies the name, so name_text is still whole for the message and for the move
            // into the request.
            if (!names.insert(*name_text).second) {
                return bad_member(fmt::format("`{}name`: two files are named {}", where, *name_text));
            }
            // The size has to be added before the next statement moves the content away.
            code_size += content_text->size();
            request.files.push_back({std::move(*name_text), std::move(*content_text)});
        }
    }

    if (const json::value* tests = member(object, "tests")) {
        if (!tests->is_array()) return bad_member("`tests` must be an array");
        if (tests->as_array().size() > kMostTests) {
            return bad_member(fmt::format("`tests` may hold at most {} tests", kMostTests));
        }
        for (std::size_t i = 0; i < tests->as_array().size(); ++i) {
            const json::value& test = tests->as_array()[i];
            const std::string where = fmt::format("tests[{}].", i);
            if (!test.is_object()) return bad_member(fmt::format("`tests[{}]` must be an object", i));
            auto input = string_member(test.as_object(), "input", where);
            if (auto* refusal = std::get_if<V2Refusal>(&input)) return std::move(*refusal);
            auto expected = string_member(test.as_object(), "expected", where);
            if (auto* refusal = std::get_if<V2Refusal>(&expected)) return std::move(*refusal);
            auto& input_text = std::get<std::optional<std::string>>(input);
            // A missing `input` becomes empty text, but a missing `expected` stays without a
            // value, since run_object answers `passed` with null for it and compares against an
            // empty string.
            request.tests.push_back({input_text ? std::move(*input_text) : std::string(),
                                     std::move(std::get<std::optional<std::string>>(expected))});
        }
    }

    if (const json::value* timeout = member(object, "timeout")) {
        auto seconds = whole_seconds(*timeout);
        if (auto* refusal = std::get_if<std::string>(&seconds)) return bad_member(*refusal);
        request.timeout = std::get<std::int64_t>(seconds);
    }

    auto memory = string_member(object, "memory", "");
    if (auto* refusal = std::get_if<V2Refusal>(&memory)) return std::move(*refusal);
    request.memory = std::move(std::get<std::optional<std::string>>(memory));
    // prepare_v2 reads this size again without testing the result, so a text that memory_bytes
    // cannot read must not get past here.
    if (request.memory && !memory_bytes(*request.memory)) {
        return bad_member("`memory` must be a size such as \"64m\" (units b, k, m, g)");
    }

    // Sizes, once the shape is known.
    if (code_size > kCodeLimit) {
        return V2Refusal{
            RunEnd::code_too_long,
            fmt::format("`code` and `files` together are longer than {} bytes", kCodeLimit)};
    }
    // A text of exactly kInputLimit bytes passes. This holds even when `tests` are given, though
    // prepare_v2 then runs only the tests' inputs.
    if (request.input.size() > kInputLimit) {
        return V2Refusal{RunEnd::input_too_long, input_too_large("input")};
    }
    for (std::size_t i = 0; i < request.tests.size(); ++i) {
        if (request.tests[i].input.size() > kInputLimit) {
            return V2Refusal{RunEnd::input_too_long,
                             input_too_large(fmt::format("tests[{}].input", i))};
        }
    }
    return request;
}

std::vector<std::optional<V2Refusal>> repeats_in_batch(std::string_view body) {
    std::vector<std::optional<V2Refusal>> refusals;
    // The outer array takes one level of nesting itself, so one more is allowed for each request
    // to keep its full depth.
    for (auto& repeat : repeated_members(body, true, zembo_compiler::kMostNesting + 1)) {
        // Elements without a repeat still get an empty entry, so that index i here is element i of
        // the batch: [{"lang":"c","lang":"d"},5] gives a refusal, then nothing.
        refusals.push_back(repeat ? std::optional(given_twice(*repeat)) : std::nullopt);
    }
    return refusals;
}

}  // namespace zembo_code::api
