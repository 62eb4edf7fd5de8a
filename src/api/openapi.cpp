/*
 * Serves the OpenAPI document as JSON, converted from YAML. yaml_to_json parses the text, to_json
 * walks the node tree recursively, and plain_scalar gives unquoted scalars their type. The reply's
 * text is made once and kept for later calls.
 */
#include "api/openapi.hpp"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cstdlib>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "api/v2_error.hpp"

namespace zembo_code::api {

namespace {

namespace json = boost::json;

// YAML 1.2's core schema for plain scalars: null, booleans, integers and decimal numbers.
json::value plain_scalar(const std::string& text) {
    if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
        return nullptr;
    }
    if (text == "true" || text == "True" || text == "TRUE") return true;
    if (text == "false" || text == "False" || text == "FALSE") return false;
    // from_chars accepts a minus but no leading plus, so the plus is skipped: "+5" gives 5.
    const char* begin = text.c_str() + (text[0] == '+' ? 1 : 0);
    const char* end = text.c_str() + text.size();
    long long integer = 0;
    // Both number parses must use up the whole text: "3.1.0" stops from_chars at ".1.0" and strtod
    // at ".0", so it stays a string. An integer too big for long long falls through and becomes a
    // double.
    if (auto [rest, error] = std::from_chars(begin, end, integer);
        error == std::errc() && rest == end) {
        return integer;
    }
    // Decimal only: strtod would also take "inf", "nan" and hexadecimal.
    if (text.find_first_not_of("0123456789.eE+-") == std::string::npos &&
        text.find_first_of("0123456789") != std::string::npos) {
        char* rest = nullptr;
        const double number = std::strtod(text.c_str(), &rest);
        if (rest == end) return number;
    }
    return json::string(text);
}

json::value to_json(const YAML::Node& node) {
    switch (node.Type()) {
        case YAML::NodeType::Map: {
            json::object object;
            // Keys stay text even when they look like numbers: 200 becomes "200", since JSON
            // allows only string keys.
            for (const auto& pair : node) object[pair.first.Scalar()] = to_json(pair.second);
            return object;
        }
        case YAML::NodeType::Sequence: {
            json::array array;
            for (const auto& item : node) array.push_back(to_json(item));
            return array;
        }
        case YAML::NodeType::Scalar:
            // A quoted scalar (tag "!") is always a string.
            return node.Tag() == "!" ? json::value(json::string(node.Scalar()))
                                     : plain_scalar(node.Scalar());
        default:
            return nullptr;
    }
}

}  // namespace

std::string yaml_to_json(std::string_view yaml) {
    return json::serialize(to_json(YAML::Load(std::string(yaml))));
}

http::Response openapi_response() {
    // A local static is initialised once even when threads race here; if the conversion throws,
    // the next call tries again.
    static const std::string kJson = yaml_to_json(openapi_yaml());
    return json_response(kJson);
}

}  // namespace zembo_code::api
