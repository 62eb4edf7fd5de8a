#include "res/res.hpp"

#include <algorithm>
#include <vector>

#include <boost/json/serialize.hpp>

namespace zembo_code::res {
namespace {

void append_value(std::string& out, const boost::json::value& value) {
    switch (value.kind()) {
        case boost::json::kind::null: out += "null"; return;
        case boost::json::kind::string: append_json_string(out, value.get_string()); return;
        case boost::json::kind::object: {
            const auto& object = value.get_object();
            std::vector<const boost::json::key_value_pair*> members;
            members.reserve(object.size());
            for (const auto& member : object) members.push_back(&member);
            std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
                return a->key() < b->key();  // byte order
            });
            out += '{';
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (i > 0) out += ',';
                append_json_string(out, members[i]->key());
                out += ':';
                append_value(out, members[i]->value());
            }
            out += '}';
            return;
        }
        case boost::json::kind::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value.get_array()) {
                if (!first) out += ',';
                first = false;
                append_value(out, element);
            }
            out += ']';
            return;
        }
        default: out += boost::json::serialize(value); return;
    }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (u < 0x20) {
                    out += "\\u00";
                    out += kHex[u >> 4];
                    out += kHex[u & 0xf];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

std::string to_json(const Res& res) {
    std::string out = "{\"code\":";
    out += std::to_string(res.code);
    out += ",\"msg\":";
    append_json_string(out, res.msg);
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
