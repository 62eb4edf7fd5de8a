/*
 * Builds request bodies by plain concatenation; run_body passes each value through json_string,
 * which adds the quotes and escapes.
 */
#include "support/request_body.hpp"

namespace zembo_test {

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += c;
        }
    }
    return out + "\"";
}

std::string run_body(const std::string& lang, const std::string& code,
                     const std::optional<std::string>& input) {
    std::string body = "{\"lang\":" + json_string(lang) + ",\"code\":" + json_string(code);
    // Without a value the key is left out; an empty text still sends "input":"".
    if (input) body += ",\"input\":" + json_string(*input);
    return body + "}";
}

}  // namespace zembo_test
