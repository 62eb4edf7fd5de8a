// The regex form of a template's `file`: the capture lines it puts in
// `prev_cmd`, its refusals, the rewriting of rules into RE2's syntax, the
// blanking of what `file_ignore` finds, and the shipped rules on the code users
// write.
#include "api/regex_file.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <optional>

#include "api/template_file.hpp"
#include "text/read_file.hpp"

namespace zembo_code::api {
namespace {

struct Case {
    const char* name;
    std::string file;  // after "regex::"
    std::string code;
    std::string expected;  // the capture lines, or the start of the refusal
    bool ok;
};

TEST(RegexFile, CaptureLinesAndRefusals) {
    const Case cases[] = {
        {"class name", R"(class\s+(\w+)::java)", "public class Main {}", "cap1=Main\next=java\n",
         true},
        {"group that took no part", "(a)|(b)(c)::txt", "xbc", "cap2=b\ncap3=c\next=txt\n", true},
        {"no groups", "x+::py", "xxx", "ext=py\n", true},
        {"pieces after the extension", R"((\w+)::java::old)", "Main", "cap1=Main\next=java\n",
         true},
        {"empty rule and extension", "::", "abc", "ext=\n", true},
        // Unicode letters, digits and white space.
        {"letters", R"((\w+)::java)", "Größe = 1", "cap1=Größe\next=java\n", true},
        {"digits", R"((\d+)::txt)", "n = ٤٢;", "cap1=٤٢\next=txt\n", true},
        {"white space", R"(a\sb(\S+)::txt)", "a\u3000bc", "cap1=c\next=txt\n", true},
        {"classes", R"(([\w\s]+)::txt)", "é x!", "cap1=é x\next=txt\n", true},
        {"literal \\Q\\w\\E", R"(\Q\w\E(.)::txt)", "\\w!", "cap1=!\next=txt\n", true},
        // A "-" after \s, \d or \w in a class is a member, as it is in the rule.
        {"dash after \\s", R"(([\d\s-+]+)::txt)", "tel 1-2 +3;", "cap1= 1-2 +3\next=txt\n", true},
        {"dash after \\w", R"(([\w-.]+)::txt)", "a-b.c!", "cap1=a-b.c\next=txt\n", true},
        {"dash after \\d", R"(([\d-]+)::txt)", "x 1-2", "cap1=1-2\next=txt\n", true},
        // Perl-style spellings that RE2 writes differently.
        {"named group", R"(class\s+(?<name>\w+)::java)", "public class Main {}",
         "cap1=Main\next=java\n", true},
        {"long property name", R"((\p{Letter}+)::txt)", "1 Größe", "cap1=Größe\next=txt\n", true},
        {"script form", R"((\p{Script=Greek}+)::txt)", "abc αβγ.", "cap1=αβγ\next=txt\n", true},
        {"category form, negated", R"((\P{General_Category=Decimal_Number}+)::txt)", "12ab3",
         "cap1=ab\next=txt\n", true},
        {"loose long name in a class", R"(([\p{uppercase letter}\d]+)::txt)", "abC1d",
         "cap1=C1\next=txt\n", true},
        {"negated with ^", R"((\p{^Letter}+)::txt)", "ab12c", "cap1=12\next=txt\n", true},
        {"short names unchanged", R"((\p{Lu}\p{Greek})::txt)", "aBβ", "cap1=Bβ\next=txt\n", true},
        {"escaped backslash before p", R"((\\p{Letter})::txt)", "\\p{Letter}",
         "cap1=\\p{Letter}\next=txt\n", true},
        // Refusals.
        {"no extension", "(x)", "x", "the regex form of `file` has no extension", false},
        {"rule that does not compile", "(::x", "(", "invalid rule `(`", false},
        {"look-behind", "(?<=a)b::x", "ab", "invalid rule `(?<=a)b`: invalid perl operator: (?<",
         false},
        {"unknown property", R"(\p{Script=greek}::x)", "α",
         "invalid rule `\\p{Script=greek}`: invalid character class range: \\p{greek}", false},
        // The rule that found nothing.
        {"no match", R"((\d+)::x)", "abc", "(\\d+)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zembo_compiler::RunTpl tpl;
        tpl.file = std::string(kRegexPrefix) + c.file;
        tpl.prev_cmd = "cd /box";
        auto result = rewrite_regex_file(tpl, c.code);
        if (c.ok) {
            ASSERT_TRUE(std::holds_alternative<std::monostate>(result))
                << std::get<RewriteError>(result).detail;
            EXPECT_EQ(tpl.prev_cmd, c.expected);
            EXPECT_EQ(tpl.file, "$cap1.$ext");
        } else {
            ASSERT_TRUE(std::holds_alternative<RewriteError>(result));
            EXPECT_EQ(std::get<RewriteError>(result).detail.substr(0, c.expected.size()),
                      c.expected);
            EXPECT_EQ(tpl.prev_cmd, "cd /box");  // the template is left as it was
        }
    }
}

TEST(RegexFile, BlankMatchesKeepsLengthAndLineFeeds) {
    struct BlankCase {
        const char* name;
        const char* ignore;
        std::string code;
        std::string blanked;
    };
    const BlankCase cases[] = {
        {"line comment", "//[^\\n]*", "a // b\nc", "a     \nc"},
        {"block over lines", "(?s)/\\*.*?\\*/", "a/* b\n c */d", "a    \n     d"},
        {"several, leftmost first", "\"[^\"]*\"|'[^']*'", "x\"'a'\"y'b'z", "x     y   z"},
        {"multi-byte characters", "#.*", "ok #Größe", "ok " + std::string(8, ' ')},  // 8 bytes
        {"empty matches blank nothing", "x*", "abxc", "ab c"},
        {"no match", "#", "abc", "abc"},
    };
    for (const BlankCase& c : cases) {
        SCOPED_TRACE(c.name);
        const RE2 ignore(c.ignore);
        ASSERT_TRUE(ignore.ok()) << ignore.error();
        EXPECT_EQ(blank_matches(ignore, c.code), c.blanked);
    }
}

TEST(RegexFile, IgnoredPartsNameNoFile) {
    zembo_compiler::RunTpl tpl;
    tpl.file = std::string(kRegexPrefix) + R"(class\s+(\w+)::java)";
    ASSERT_TRUE(std::holds_alternative<std::monostate>(
        rewrite_regex_file(tpl, "// class for x\nclass Main {}", "//[^\\n]*")));
    EXPECT_EQ(tpl.prev_cmd, "cap1=Main\next=java\n");

    tpl.file = std::string(kRegexPrefix) + R"(class\s+(\w+)::java)";
    auto result = rewrite_regex_file(tpl, "class Main {}", "(?<=x)");
    ASSERT_TRUE(std::holds_alternative<RewriteError>(result));
    EXPECT_TRUE(std::get<RewriteError>(result).bad_template);
    EXPECT_EQ(std::get<RewriteError>(result).detail,
              "invalid rule `(?<=x)` in `file_ignore`: invalid perl operator: (?<");
}

TEST(RegexFile, FileIgnoreMember) {
    EXPECT_EQ(std::get<std::string>(read_file_ignore(R"({"file_ignore":"#.*"})")), "#.*");
    EXPECT_EQ(std::get<std::string>(read_file_ignore(R"({"file_ignore":null})")), "");
    EXPECT_EQ(std::get<std::string>(read_file_ignore(R"({"cmd":"x"})")), "");
    EXPECT_EQ(std::get<UnreadableTemplate>(read_file_ignore(R"({"file_ignore":1})")).description,
              "`file_ignore` is not a string");
}

// The file name the shipped template's rule gives `code`, or nothing when the rule finds
// nothing.
std::optional<std::string> shipped_name(const std::string& lang, const std::string& code) {
    const auto text =
        text::read_file(std::filesystem::path(ZEMBO_SOURCE_DIR) / "lang" / (lang + ".json"));
    const std::string& json = std::get<std::string>(text);
    auto tpl = std::get<zembo_compiler::RunTpl>(zembo_compiler::read_run_tpl(json));
    const std::string ignore = std::get<std::string>(read_file_ignore(json));
    auto result = rewrite_regex_file(tpl, code, ignore);
    if (auto* error = std::get_if<RewriteError>(&result)) {
        EXPECT_FALSE(error->bad_template) << error->detail;
        return std::nullopt;
    }
    const std::string& lines = *tpl.prev_cmd;
    if (!lines.starts_with("cap1=")) return std::nullopt;
    return lines.substr(5, lines.find('\n') - 5);
}

TEST(ShippedRules, NameTheFileAfterTheClassHoldingMain) {
    struct NameCase {
        const char* name;
        std::string code;
        std::optional<std::string> file;
    };
    const std::string main_body =
        "{public static void main(String[] a){System.out.println(\"hi\");}}";
    const NameCase cases[] = {
        {"comment before the class", "// Solution class for the problem\nclass Main" + main_body,
         "Main"},
        {"block comment", "/* class Foo */ class Main" + main_body, "Main"},
        {"javadoc over lines", "/**\n * The class Foo of\n */\npublic class Main" + main_body,
         "Main"},
        {"string literal", "class Main{public static void main(String[] a){String s=\"class X\";}}",
         "Main"},
        {"string in an annotation", "@SuppressWarnings(\"class X\") class Main" + main_body,
         "Main"},
        {"text block",
         "class Main{static String s=\"\"\"\nclass X {\n\"\"\";\n"
         "public static void main(String[] a){}}",
         "Main"},
        {"braces in literals",
         "class Main{static char o='{'; static String c=\"}}\";\n"
         "public static void main(String[] a){}}",
         "Main"},
        {"helper class before a non-public Main",
         "class Helper{int f(){return 1;}}\nclass Main" + main_body, "Main"},
        {"helper interface before", "interface Op{int ap(int x);}\nclass Sol" + main_body, "Sol"},
        {"nested class before main",
         "class Main{static class Reader{String next(){while(true){try{return \"\";}catch("
         "Exception e){}}}}\npublic static void main(String[] a){}}",
         "Main"},
        {"public class, the only class", "public class Main" + main_body, "Main"},
        {"public class after a helper", "class Helper{}\npublic final class Solution" + main_body,
         "Solution"},
        {"public nested class of a non-public Main",
         "class Main{public static class Pair{int a;}\npublic static void main(String[] a){}}",
         "Main"},
        {"generic class",
         "public class Main<T extends Comparable<T>> implements Runnable" + main_body, "Main"},
        {"interface holding main", "interface Main" + main_body, "Main"},
        {"enum holding main", "enum Main{A,B;" + main_body.substr(1), "Main"},
        {"record holding main", "record Main(int x)" + main_body, "Main"},
        {"unicode name", "public class Größe" + main_body, "Größe"},
        {"static public", "class Main{static public void main(String[] a){}}", "Main"},
        {"no main anywhere", "class Main{}", std::nullopt},
        {"main only in a comment", "class Main{ // void main(\n}", std::nullopt},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shipped_name("java", c.code), c.file);
    }
}

TEST(ShippedRules, AdaNamesTheFileAfterTheFirstProcedureOutsideComments) {
    struct NameCase {
        const char* name;
        std::string code;
        std::string file;
    };
    const NameCase cases[] = {
        {"plain", "with Ada.Text_IO;\nprocedure Hello is\nbegin\n  null;\nend Hello;\n", "Hello"},
        {"comment before", "-- procedure for the problem\nprocedure Main is begin null; end Main;",
         "Main"},
        {"string before", "pragma Ident (\"procedure X\");\nprocedure Main is begin null; end;",
         "Main"},
        {"character literal of a quote", "pragma Foo('\"');\nprocedure Main is begin null; end;",
         "Main"},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shipped_name("ada", c.code), c.file);
    }
}

TEST(ShippedRules, JavaRuleOnLargeCode) {
    // A program near the code limit, main at its end, is still named (in linear time).
    std::string code = "public class Main {\n";
    while (code.size() < 400000)
        code += "    static int f(int x) { if (x > 0) { return x; } return -x; } // }\n";
    code += "    public static void main(String[] a) {}\n}\n";
    EXPECT_EQ(shipped_name("java", code), "Main");
}

}  // namespace
}  // namespace zembo_code::api
