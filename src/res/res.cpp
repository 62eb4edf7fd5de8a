#include "res/res.hpp"

#include <algorithm>
#include <vector>

#include <boost/json/serialize.hpp>

namespace zembo_code::res {
namespace {

// Boost.JSON writes every string, number and literal exactly as the envelope needs them;
// only the order of an object's members is ours, since it keeps them in insertion order.
void append_value(std::string& out, const boost::json::value& value) {
    if (const auto* object = value.if_object()) {
        std::vector<const boost::json::key_value_pair*> members;
        members.reserve(object->size());
        for (const auto& member : *object) members.push_back(&member);
        std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
            return a->key() < b->key();  // byte order
        });
        out += '{';
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (i > 0) out += ',';
            out += boost::json::serialize(members[i]->key());
            out += ':';
            append_value(out, members[i]->value());
        }
        out += '}';
    } else if (const auto* array = value.if_array()) {
        out += '[';
        for (std::size_t i = 0; i < array->size(); ++i) {
            if (i > 0) out += ',';
            append_value(out, (*array)[i]);
        }
        out += ']';
    } else {
        out += boost::json::serialize(value);
    }
}

}  // namespace

std::string to_json(const Res& res) {
    std::string out = "{\"code\":";
    out += std::to_string(res.code);
    out += ",\"msg\":";
    out += boost::json::serialize(boost::json::string_view(res.msg));
    out += ",\"data\":";
    append_value(out, res.data);
    out += '}';
    return out;
}

http::Response into_response(Res res) {
    try {
        return http::make_response(200, to_json(res));
    } catch (const std::exception&) {
        return http::make_response(500);
    }
}

}  // namespace zembo_code::res
