// The request of POST /api/v2/run and its reading from a JSON body: the members' types,
// counts and sizes. What needs the template (the limits, the main file's name) is checked
// when the run is prepared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/v2_error.hpp"
#include "lang/json_record.hpp"
#include "text/memory_size.hpp"

namespace zembo_code::api {

inline constexpr std::size_t kMostFiles = 16;
inline constexpr std::size_t kMostTests = 64;
inline constexpr std::size_t kMostFileName = 64;

struct V2File {
    std::string name;
    std::string content;
};

struct V2Test {
    std::string input;
    std::optional<std::string> expected;
};

struct V2Request {
    std::string lang;
    std::string code;
    std::string input;
    std::vector<V2File> files;
    std::vector<V2Test> tests;  // none: one run of `input`
    std::optional<std::int64_t> timeout;
    std::optional<std::string> memory;
};

// An object with `lang` and `code` (strings), and optionally `input` (string or null),
// `files` (up to 16 {name, content}, names of 1 to 64 of [A-Za-z0-9._-], not "." or "..",
// no two alike), `tests` (up to 64 {input, expected}, `expected` optional, both strings or
// null), `timeout` (a whole number of seconds, at least 1; 1.0 is the number 1) and `memory`
// (a size, see memory_bytes). Null stands for an absent member; unknown members are ignored
// whatever they hold. As the first API does, a member that is read (of the request, a file or
// a test) given twice is refused, and so is a body nested deeper than kMostNesting. Sizes: the
// code and the files' contents together within kCodeLimit, every input within kInputLimit.
std::variant<V2Request, V2Refusal> read_v2_request(std::string_view body);

// A batch, an array of requests that parses (each nested up to kMostNesting in it): per
// element, the refusal of a member given twice, which read_v2_request finds in a request's
// own text but no longer in a parsed and written-again one. Nothing where an element gives
// none twice, or is no object.
std::vector<std::optional<V2Refusal>> repeats_in_batch(std::string_view body);

using text::memory_bytes;  // the engine's sizes, see text/memory_size.hpp

}  // namespace zembo_code::api
