// The Output log form: every field's text quoted on its own line.
#include <gtest/gtest.h>

#include "exec/output.hpp"

namespace zembo_compiler {
namespace {

TEST(DebugString, KeepsEachFieldOnItsLine) {
    const Output output{std::string("5\n\"a\\b\"\t\r\0\x1b\x7f\xC2\x85中", 17), ""};
    EXPECT_EQ(debug_string(output),
              "Output {\n"
              "    stdout: \"5\\n\\\"a\\\\b\\\"\\t\\r\\0\\u{1b}\\u{7f}\\u{85}中\",\n"
              "    stderr: \"\",\n"
              "}");
}

}  // namespace
}  // namespace zembo_compiler
