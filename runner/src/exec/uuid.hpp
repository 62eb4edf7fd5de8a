// Run identifiers: container names and here-document delimiters.
#pragma once

#include <string>

namespace zembo_compiler {

// A fresh random (version 4) UUID, 36 characters: lowercase hex in groups of 8-4-4-4-12.
std::string new_uuid_v4();

}  // namespace zembo_compiler
