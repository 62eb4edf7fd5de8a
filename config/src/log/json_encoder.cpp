/*
 * Writes a record as one line of JSON, appended piece by piece to the caller's string. Texts go
 * through a shared escaping routine, so a line feed inside a message can't split the line. Time,
 * thread data and diagnostic context are read during encoding and not from the record, so encoding
 * must run on the thread that logged.
 */
#include "log/json_encoder.hpp"

#include <pthread.h>

#include <fmt/format.h>

#include "log/time_format.hpp"
#include "text/utf8.hpp"

namespace zlog {

namespace {

// Appends `s` as a JSON string. Our own rather than Boost.JSON's serializer: a record's
// texts may hold bytes that are not UTF-8, and each such byte is written as U+FFFD.
void append_json_string(std::string& out, std::string_view s) {
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                default:
                    if (c < 0x20) {
                        out += fmt::format("\\u{:04x}", c);
                    } else {
                        out.push_back(static_cast<char>(c));
                    }
            }
            ++i;
            continue;
        }
        std::size_t len;
        char32_t cp = text::decode(s, i, len);
        // Length 1 tells a malformed byte from a U+FFFD really present in the text, which takes
        // three bytes and is copied unchanged.
        if (cp == 0xFFFD && len == 1) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(s.substr(i, len));
        }
        i += len;
    }
    out.push_back('"');
}

}  // namespace

void JsonEncoder::encode(std::string& out, const Record& record, bool) const {
    out += "{\"time\":";
    append_json_string(out, rfc3339_now());
    out += ",\"message\":";
    append_json_string(out, record.message);
    // Unknown module, file and line are left out, whereas an unnamed thread is written as null and
    // an empty context as {}.
    if (!record.module_path.empty()) {
        out += ",\"module_path\":";
        append_json_string(out, record.module_path);
    }
    if (!record.file.empty()) {
        out += ",\"file\":";
        append_json_string(out, record.file);
    }
    if (record.line != 0) out += fmt::format(",\"line\":{}", record.line);
    out += ",\"level\":";
    append_json_string(out, level_name(record.level));
    out += ",\"target\":";
    append_json_string(out, record.target);
    out += ",\"thread\":";
    if (const std::string* name = thread_name()) {
        append_json_string(out, *name);
    } else {
        out += "null";
    }
    out += fmt::format(",\"thread_id\":{}", static_cast<unsigned long long>(::pthread_self()));
    out += ",\"mdc\":{";
    bool first = true;
    // The context comes ordered by key, so the order of these members is stable.
    for (const auto& [key, value] : mdc::entries()) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, key);
        out.push_back(':');
        append_json_string(out, value);
    }
    out += "}}\n";
}

}  // namespace zlog
