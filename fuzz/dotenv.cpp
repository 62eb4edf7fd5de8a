// Fuzz target: the .env parser (dotenv::apply_text) on an in-memory
// environment. Besides memory and UB faults it checks that the file never
// overrides a variable that holds valid UTF-8, that only valid keys are set,
// to valid UTF-8 values, and that a failure names a line of the file.
#include <map>
#include <string>

#include "dotenv/dotenv.hpp"
#include "fuzz_check.hpp"
#include "text/utf8.hpp"

namespace {

bool valid_key(const std::string& name) {
    auto letter = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    };
    if (name.empty() || !letter(name[0])) return false;
    for (char c : name) {
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '.') return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view file = zembo_fuzz::as_text(data, size);
    // What the process had before: two variables the file must not touch, and
    // one whose value is not UTF-8, which counts as unset.
    const std::map<std::string, std::string> before{
        {"HOME", "/home/fuzz"}, {"PORT", "8080"}, {"BAD", "\xff\xfe"}};
    std::map<std::string, std::string> vars = before;

    dotenv::Environment env;
    env.get = [&](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
    env.set = [&](const std::string& name, const std::string& value) {
        FUZZ_CHECK(valid_key(name));
        FUZZ_CHECK(text::is_valid_utf8(value));
        auto it = vars.find(name);
        FUZZ_CHECK(it == vars.end() || !text::is_valid_utf8(it->second));
        vars[name] = value;
    };

    std::optional<dotenv::Error> error = dotenv::apply_text(file, env);
    if (error) {
        std::size_t lines = 1;
        for (char c : file) lines += c == '\n' ? 1 : 0;
        FUZZ_CHECK(error->line >= 1 && error->line <= lines);
        FUZZ_CHECK(!error->text().empty());
    }
    FUZZ_CHECK(vars.at("HOME") == before.at("HOME"));
    FUZZ_CHECK(vars.at("PORT") == before.at("PORT"));
    return 0;
}
