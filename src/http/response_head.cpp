/*
 * Formats an answer's status line and headers as text at the end of a caller's buffer. Nothing is
 * cleared first, so write_answer and write_bare empty the buffer before calling.
 */
#include "http/response_head.hpp"

#include <charconv>

namespace zembo_code::http {

void append_response_head(std::string& out, const Response& response, unsigned version,
                          std::size_t content_length, std::string_view connection,
                          std::string_view date) {
    char number[24];
    out += "HTTP/";
    // The tens digit is the major version and the units digit the minor: 11 gives "1.1".
    out += static_cast<char>('0' + version / 10);
    out += '.';
    out += static_cast<char>('0' + version % 10);
    out += ' ';
    auto status = std::to_chars(number, number + sizeof number, response.result_int());
    out.append(number, status.ptr);
    out += ' ';
    out += response.reason();
    out += "\r\n";
    // Every field is copied, so a response that already held content-length, connection or date
    // would send it twice.
    for (const auto& field : response) {
        out += field.name_string();
        out += ": ";
        out += field.value();
        out += "\r\n";
    }
    out += "content-length: ";
    auto length = std::to_chars(number, number + sizeof number, content_length);
    out.append(number, length.ptr);
    out += "\r\n";
    if (!connection.empty()) {
        out += "connection: ";
        out += connection;
        out += "\r\n";
    }
    out += "date: ";
    out += date;
    out += "\r\n\r\n";
}

}  // namespace zembo_code::http
