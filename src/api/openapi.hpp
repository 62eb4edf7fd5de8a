// GET /api/v2/openapi.json: the OpenAPI description of every route, kept in the repository
// as docs/openapi.yaml and built into the service.
#pragma once

#include <string>
#include <string_view>

#include "http/message.hpp"

namespace zembo_code::api {

// docs/openapi.yaml as it was when the service was built.
std::string_view openapi_yaml();

// YAML text as JSON: mappings become objects (in their order), sequences arrays, plain
// scalars null, booleans, integers or numbers where they read as such, and every other
// scalar a string. Throws what yaml-cpp throws for text that is not YAML.
std::string yaml_to_json(std::string_view yaml);

// 200 with the description as JSON (converted once).
http::Response openapi_response();

}  // namespace zembo_code::api
