/*
 * Runs a command through popen and collects its standard output; a pipe that can't be opened gives
 * an empty text, and the exit status is dropped.
 */
#include "support/shell.hpp"

#include <array>
#include <cstdio>

namespace zembo_test {

std::string shell_output(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        std::array<char, 4096> buffer;
        std::size_t n = 0;
        while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
            out.append(buffer.data(), n);
        }
        ::pclose(pipe);
    }
    return out;
}

}  // namespace zembo_test
