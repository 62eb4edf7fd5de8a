/*
 * Copies an environment block entry by entry and, when the given user's uid is found in a passwd
 * file, swaps the three account variables for values taken from that line.
 */
#include "step_env.hpp"

#include <fstream>
#include <string_view>

namespace zembo_box {

namespace {

struct Account {
    std::string name;
    std::string home;
};

// name:password:uid:gid:gecos:home:shell
std::optional<Account> account_of(uid_t uid, const std::string& passwd) {
    // A file that cannot be opened yields no lines, so the result is the same as for an unknown
    // uid.
    std::ifstream file(passwd);
    const std::string wanted = std::to_string(uid);
    for (std::string line; std::getline(file, line);) {
        std::vector<std::string_view> fields;
        std::string_view rest = line;
        for (std::size_t colon; (colon = rest.find(':')) != std::string_view::npos;) {
            fields.push_back(rest.substr(0, colon));
            rest.remove_prefix(colon + 1);
        }
        // The shell has no colon after it, so the loop leaves it in `rest`: six colons give seven
        // fields.
        fields.push_back(rest);
        // The uid is compared as text, so "01000" does not match 1000; the first match wins.
        if (fields.size() == 7 && fields[2] == wanted) {
            return Account{std::string(fields[0]), std::string(fields[5])};
        }
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::string> step_environment(char* const* from, const std::optional<Identity>& user,
                                          const std::string& passwd) {
    const std::optional<Account> account = user ? account_of(user->uid, passwd) : std::nullopt;
    std::vector<std::string> environment;
    for (char* const* at = from; at != nullptr && *at != nullptr; ++at) {
        const std::string_view entry = *at;
        // Dropped here because the replacements are appended below, and a name must not appear
        // twice; without an account the inherited values stay.
        if (account && (entry.starts_with("HOME=") || entry.starts_with("USER=") ||
                        entry.starts_with("LOGNAME="))) {
            continue;
        }
        environment.emplace_back(entry);
    }
    if (account) {
        environment.push_back("HOME=" + account->home);
        environment.push_back("USER=" + account->name);
        environment.push_back("LOGNAME=" + account->name);
    }
    return environment;
}

}  // namespace zembo_box
