// The regex form of a template's `file`: the capture lines it puts in
// `prev_cmd`, its refusals, and the rewriting of rules into RE2's syntax.
#include <gtest/gtest.h>

#include "api/regex_file.hpp"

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
    const std::string bad = std::string(zembo_compiler::kBadTemplate);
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
        {"no extension", "(x)", "x", bad + "the regex form of `file` has no extension", false},
        {"rule that does not compile", "(::x", "(", bad + "invalid rule `(`", false},
        {"look-behind", "(?<=a)b::x", "ab", bad + "invalid rule `(?<=a)b`: invalid perl operator: (?<",
         false},
        {"unknown property", R"(\p{Script=greek}::x)", "α",
         bad + "invalid rule `\\p{Script=greek}`: invalid character class range: \\p{greek}", false},
        {"no match", R"((\d+)::x)", "abc", "代码中找不到规则的匹配:(\\d+)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zembo_compiler::RunTpl tpl;
        tpl.file = std::string(kRegexPrefix) + c.file;
        tpl.prev_cmd = "cd /box";
        auto result = rewrite_regex_file(tpl, c.code);
        if (c.ok) {
            ASSERT_TRUE(std::holds_alternative<std::monostate>(result))
                << std::get<RewriteError>(result).msg;
            EXPECT_EQ(tpl.prev_cmd, c.expected);
            EXPECT_EQ(tpl.file, "$cap1.$ext");
        } else {
            ASSERT_TRUE(std::holds_alternative<RewriteError>(result));
            EXPECT_EQ(std::get<RewriteError>(result).msg.substr(0, c.expected.size()), c.expected);
            EXPECT_EQ(tpl.prev_cmd, "cd /box");  // the template is left as it was
        }
    }
}

}  // namespace
}  // namespace zembo_code::api
