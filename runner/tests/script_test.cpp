// The script that a run feeds to the container's shell, byte for byte.
#include "lang/script.hpp"

#include <gtest/gtest.h>

namespace zembo_compiler {
namespace {

// Checks the text that build_script assembles from a template, the code and a delimiter: prev_cmd,
// a here-document that writes the code to the file, then cmd. This helper fills in the template
// fields for each case and leaves timeout, memory and cpuset alone, as they have no part in the
// script.
RunTpl tpl_with(std::optional<std::string> prev_cmd, std::string file, std::string cmd) {
    RunTpl tpl;
    tpl.image = "img";
    tpl.file = std::move(file);
    tpl.prev_cmd = std::move(prev_cmd);
    tpl.cmd = std::move(cmd);
    return tpl;
}

TEST(BuildScript, IsByteExact) {
    constexpr std::string_view kDelim = "3f2b8c1e-9d4a-4e6b-8a7c-5d1e2f3a4b6c";
    struct Case {
        std::string_view name;
        RunTpl tpl;
        std::string code;
        std::string script;
    };
    // The backslash before the delimiter makes the shell take the here-document literally, so
    // $HOME and `id` in the code are not expanded. A newline is added after the code even if it
    // ends in one, since the closing delimiter needs its own line: "print(1)\n" gains an empty
    // line. An absent and an empty prev_cmd both leave an empty first line.
    const Case cases[] = {
        {"worked example", tpl_with("mkdir -p /box && cd /box", "main.sh", "bash main.sh"),
         "read a b\necho $((a + b))",
         "mkdir -p /box && cd /box\ncat>main.sh<<\\3f2b8c1e-9d4a-4e6b-8a7c-5d1e2f3a4b6c\n"
         "read a b\necho $((a + b))\n3f2b8c1e-9d4a-4e6b-8a7c-5d1e2f3a4b6c\nbash main.sh"},
        {"no prev_cmd: an empty first line", tpl_with(std::nullopt, "a.py", "python3 a.py"),
         "print(1)\n",
         "\ncat>a.py<<\\3f2b8c1e-9d4a-4e6b-8a7c-5d1e2f3a4b6c\nprint(1)\n\n"
         "3f2b8c1e-9d4a-4e6b-8a7c-5d1e2f3a4b6c\npython3 a.py"},
        {"prev_cmd with its own newline, empty code, multi-line cmd",
         tpl_with("cd /tmp\n", "$cap1.$ext", "gcc x.c\n./a.out"), "",
         "cd /tmp\n\ncat>$cap1.$ext<<\\3f2b8c1e-9d4a-4e6b-8a7c-5d1e2f3a4b6c\n\n"
         "3f2b8c1e-9d4a-4e6b-8a7c-5d1e2f3a4b6c\ngcc x.c\n./a.out"},
        {"code is never touched", tpl_with("", "f", ""), "$HOME `id` \\n \"q\" 'x'\nEOF\r\n\t",
         "\ncat>f<<\\3f2b8c1e-9d4a-4e6b-8a7c-5d1e2f3a4b6c\n$HOME `id` \\n \"q\" 'x'\nEOF\r\n\t\n"
         "3f2b8c1e-9d4a-4e6b-8a7c-5d1e2f3a4b6c\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(build_script(c.tpl, c.code, kDelim), c.script);
    }
}

}  // namespace
}  // namespace zembo_compiler
