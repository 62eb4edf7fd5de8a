// Which texts pass for a submission's callback address: only their form is checked here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "submissions/intake.hpp"

namespace zembo_code::submissions {
namespace {

TEST(CallbackUrl, TakesHttpAndHttpsUrlsWithAHostOnly) {
    struct Case {
        std::string url;
        bool taken;
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:9/hook", true},
        {"https://judge.example.invalid/results?contest=7&id=x", true},
        {"HTTPS://judge.example.invalid", true},
        {"http://[::1]:8080/", true},
        {"http://h:65535", true},
        {"http://" + std::string(2048 - 8, 'a') + "/", true},
        {"http://" + std::string(2048 - 7, 'a') + "/", false},
        {"ftp://127.0.0.1/", false},
        {"javascript:alert(1)", false},
        {"//judge.example.invalid/", false},
        {"http://", false},
        {"http:///path", false},
        {"http://user:secret@judge.example.invalid/", false},
        {"http://judge.example.invalid/#part", false},
        {"http://judge.example.invalid/a b", false},
        {"http://judge.example.invalid/\x7f", false},
        {"http://judge.example.invalid\n/", false},
        {"http://h:0/", false},
        {"http://h:65536/", false},
        {"http://h:/", false},
        {"http://[::1/", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url.size() > 80
                         ? c.url.substr(0, 20) + "… (" + std::to_string(c.url.size()) + ")"
                         : c.url);
        EXPECT_EQ(is_callback_url(c.url), c.taken);
    }
}

}  // namespace
}  // namespace zembo_code::submissions
