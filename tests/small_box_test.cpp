// The smallest box the second API takes ("memory": "16m") runs a hello world under runc and,
// registered again with RUN_RUNTIME=runsc, under gVisor, whose own kernel must not eat the
// box's limit; and a program that needs far more than its box is still ended.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "service_process.hpp"

namespace zembo_test {
namespace {

namespace json = boost::json;

class SmallBox : public ::testing::Test {
protected:
    void SetUp() override {
        prepare_workdir(dir_.path());
        port_ = free_port();
        service_ = std::make_unique<ServiceProcess>(
            dir_.path(), std::map<std::string, std::string>{{"PORT", std::to_string(port_)}});
        service_->wait_ready(port_);
    }

    // The only run of a request that must be answered 200, or nothing (a failure is added).
    std::optional<json::object> only_run(const std::string& lang, const std::string& code,
                                         const std::string& memory) {
        const HttpResponse response =
            http_exchange(port_, post_run_v2(json::serialize(json::object{
                                     {"lang", lang}, {"code", code}, {"memory", memory}})));
        EXPECT_EQ(response.status_line, "HTTP/1.1 200 OK") << response.body;
        json::error_code ec;
        const json::value answer = json::parse(response.body, ec);
        if (ec || !answer.is_object() || !answer.as_object().contains("runs") ||
            answer.at("runs").as_array().size() != 1) {
            ADD_FAILURE() << "not an answer with one run: " << response.body;
            return std::nullopt;
        }
        if (const json::value& build = answer.at("build"); build.is_object()) {
            EXPECT_EQ(build.at("exit_code"), 0) << response.body;
        }
        return answer.at("runs").at(0).as_object();
    }

    TempDir dir_;
    int port_ = 0;
    std::unique_ptr<ServiceProcess> service_;
};

TEST_F(SmallBox, HelloWorldRunsInTheSmallestBox) {
    struct Case {
        const char* lang;
        const char* code;
    };
    const Case cases[] = {
        {"c", "#include <stdio.h>\nint main(void) { puts(\"hi\"); return 0; }\n"},
        {"python", "print('hi')\n"},
        {"bash", "echo hi\n"},
    };
    for (const Case& c : cases) {
        for (const char* memory : {"16m", "24m"}) {
            SCOPED_TRACE(std::string(c.lang) + " in " + memory);
            const auto run = only_run(c.lang, c.code, memory);
            if (!run) continue;
            EXPECT_EQ(run->at("stdout"), "hi\n") << json::serialize(*run);
            EXPECT_EQ(run->at("stderr"), "") << json::serialize(*run);
            EXPECT_EQ(run->at("exit_code"), 0) << json::serialize(*run);
        }
    }
}

TEST_F(SmallBox, AProgramFarAboveItsBoxIsEnded) {
    // 64 MiB written into a box of 16 MiB: whatever the runtime adds for itself, it ends.
    const auto run = only_run("python", "b = bytearray(64 << 20)\nprint(len(b))\n", "16m");
    ASSERT_TRUE(run);
    EXPECT_EQ(run->at("stdout"), "") << json::serialize(*run);
    EXPECT_NE(run->at("exit_code"), 0) << json::serialize(*run);
}

}  // namespace
}  // namespace zembo_test
