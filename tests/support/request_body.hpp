// JSON texts that tests send to the service, written here by hand so that
// they don't depend on the service's own JSON writer.
#pragma once

#include <optional>
#include <string>

namespace zembo_test {

// `text` as a JSON string: quotes and backslashes escaped, line feeds and
// tabs as \n and \t, every other byte (UTF-8 included) as it is. Enough for
// the texts tests write; not a general encoder.
std::string json_string(const std::string& text);

// The body of a POST /api/run: {"lang":…,"code":…} and ,"input":… when given.
std::string run_body(const std::string& lang, const std::string& code,
                     const std::optional<std::string>& input = std::nullopt);

}  // namespace zembo_test
