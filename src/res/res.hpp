// The envelope of every answer that reaches the run handler.
#pragma once

#include <cstdint>
#include <string>

#include <boost/json/value.hpp>

#include "http/message.hpp"

namespace zembo_code::res {

struct Res {
    std::int32_t code = 0;
    std::string msg = "success";
    boost::json::value data = nullptr;  // objects are written with keys in byte order
};

// Compact JSON: {"code":..,"msg":..,"data":..}. Control characters become
// \b \t \n \f \r or \u00xx; everything else, "/" and non-ASCII included, is
// written as its own UTF-8 bytes. Throws only if the payload cannot be written.
std::string to_json(const Res& res);

// Status 200 with the JSON text as body and no content-type; 500 with an
// empty body if the text cannot be written.
http::Response into_response(Res res);

}  // namespace zembo_code::res
