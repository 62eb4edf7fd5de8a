// Shell command lines run by a test itself, not through the code under test.
#pragma once

#include <string>

namespace zembo_test {

// What `command` (run by /bin/sh) wrote on its standard output.
std::string shell_output(const std::string& command);

}  // namespace zembo_test
