// The bytes of an answer's status line and headers, written straight into a
// buffer the connection keeps: the serializer of the HTTP library walks its
// buffer sequences for every answer and costs more than the whole answer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace zembo_code::http {

// Appends "HTTP/<version> <status> <reason>", the headers of `response` in
// their order, then content-length, `connection` when it is not empty, `date`
// and the blank line that ends the head. `version` is 10 or 11.
void append_response_head(std::string& out, const Response& response, unsigned version,
                          std::size_t content_length, std::string_view connection,
                          std::string_view date);

}  // namespace zembo_code::http
