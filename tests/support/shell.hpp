// Shell command lines run by a test itself, not through the code under test.
#pragma once

#include <optional>
#include <string>

namespace zembo_test {

// What `command` (run by /bin/sh) wrote on its standard output.
std::string shell_output(const std::string& command);

// The same, or nothing when `command` did not end with status 0.
std::optional<std::string> shell_output_if_ok(const std::string& command);

}  // namespace zembo_test
