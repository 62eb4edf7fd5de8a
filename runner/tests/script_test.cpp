// The script that a run feeds to the container's shell, byte for byte.
#include "lang/script.hpp"

#include <gtest/gtest.h>

#include "support/shell.hpp"
#include "support/temp_dir.hpp"

namespace zembo_compiler {
namespace {

// Keeps a missing `prev_cmd` (nullopt) apart from an empty one, since the tests below cover both.
// The image is a fixed filler that appears in none of the expected scripts.
RunTpl tpl_with(std::optional<std::string> prev_cmd, std::string file, std::string cmd) {
    RunTpl tpl;
    tpl.image = "img";
    tpl.file = std::move(file);
    tpl.prev_cmd = std::move(prev_cmd);
    tpl.cmd = std::move(cmd);
    return tpl;
}

TEST(BuildScript, IsByteExact) {
    // The delimiter is passed in by the caller, so a fixed one lets each expected script be
    // spelled out in full.
    constexpr std::string_view kDelim = "3f2b8c1e-9d4a-4e6b-8a7c-5d1e2f3a4b6c";
    struct Case {
        std::string_view name;
        RunTpl tpl;
        std::string code;
        std::string script;
    };
    // Layout: prev_cmd, newline, `cat>` file `<<\` delimiter, newline, code, newline, delimiter,
    // newline, cmd. The backslash quotes the delimiter, so the shell expands nothing in the code.
    // The newline after the code is added even when the code ends in one: `print(1)\n` is followed
    // by a blank line.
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

// What the host's bash prints running `script` (after the traps every run's script starts
// with) in a folder of its own, with the file it leaves there named `file` appended.
std::string shell_says(const std::string& script, const std::string& file, bool store_first,
                       const std::string& code) {
    zembo_test::TempDir dir;
    // A here-document also writes the newline that stands before its delimiter, so code `x` leaves
    // `x\n` and empty code leaves a single `\n`. The stored file has to match that.
    if (store_first) zembo_test::write_file(dir.path() / file, code + "\n");
    zembo_test::write_file(
        dir.path() / "script",
        "trap : EXIT HUP INT TERM USR1 USR2 ALRM XCPU XFSZ VTALRM PIPE; " + script);
    // Messages, exit status and the file's bytes all land in one string to compare. `od -c` makes
    // `\r` and trailing newlines visible.
    return zembo_test::shell_output("cd '" + dir.path().string() +
                                    "' && bash -c \"$(cat script)\" 2>&1; echo \"[$?]\"; "
                                    "rm script; od -c '" +
                                    file + "'");
}

// With the code stored by the agent, the shell says exactly what it said after its own
// here-document: the same line numbers in its messages, the same file.
TEST(ScriptAfterStoredCode, TheShellSaysWhatItSaidAfterTheHereDocument) {
    constexpr std::string_view kDelim = "3f2b8c1e-9d4a-4e6b-8a7c-5d1e2f3a4b6c";
    const std::string codes[] = {"", "x", "a\nb", "a\nb\n", "l1\r\nl2", "\n\n\n", "$HOME `id`\n\\"};
    const std::optional<std::string> prev_cmds[] = {std::nullopt, std::string()};
    const std::string cmds[] = {"echo $LINENO; cat m.sh", "true\nnosuchcommand\necho $LINENO",
                                "bash m.sh"};
    for (const std::string& code : codes) {
        for (const auto& prev_cmd : prev_cmds) {
            for (const std::string& cmd : cmds) {
                SCOPED_TRACE("code [" + code + "], cmd [" + cmd + "]");
                const RunTpl tpl = tpl_with(prev_cmd, "m.sh", cmd);
                ASSERT_TRUE(agent_may_store_code(tpl, code));
                // The expected text comes from a real here-document run, so the wording of the
                // host's bash does not matter.
                const std::string before =
                    shell_says(build_script(tpl, code, kDelim), "m.sh", false, code);
                // Two runs that broke in the same way would still compare equal; this proves that
                // the missing command was reached and reported.
                if (cmd.find("nosuchcommand") != std::string::npos) {
                    EXPECT_NE(before.find(": command not found"), std::string::npos) << before;
                }
                EXPECT_EQ(shell_says(script_after_stored_code(tpl, code), "m.sh", true, code),
                          before);
            }
        }
    }
}

TEST(ScriptAfterStoredCode, TheHereDocumentStaysWhereTheAgentCouldNotStoreTheSame) {
    struct Case {
        std::string_view name;
        RunTpl tpl;
        std::string code;
        bool stored;
    };
    // Each refusal is a case where a file stored beforehand under the literal name could differ
    // from the shell's: `cd /tmp` moves the place `cat` writes to, `$cap1.$ext` is expanded, and
    // `'a b'` loses its quotes. The explicit length of the last code keeps the bytes after its
    // first NUL; the bare literal would stop at `echo a`.
    const Case cases[] = {
        {"a plain name", tpl_with(std::nullopt, "Main.java", "javac Main.java"), "class", true},
        {"an empty prev_cmd", tpl_with("", "a.py", "python3 a.py"), "print(1)", true},
        {"prev_cmd runs before the here-document", tpl_with("cd /tmp", "a.py", "python3 a.py"),
         "print(1)", false},
        {"a name the shell expands", tpl_with(std::nullopt, "$cap1.$ext", "x"), "", false},
        {"a name in a folder", tpl_with(std::nullopt, "src/a.c", "x"), "", false},
        {"a quoted name", tpl_with(std::nullopt, "'a b'", "x"), "", false},
        {"code with a NUL byte", tpl_with(std::nullopt, "a.sh", "bash a.sh"),
         std::string("echo a\0b", 9), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(agent_may_store_code(c.tpl, c.code), c.stored);
    }
}

}  // namespace
}  // namespace zembo_compiler
