// The envelope's JSON text and the HTTP answer made from it.
#include <gtest/gtest.h>

#include "res/res.hpp"

namespace zembo_code::res {
namespace {

// Compares the text of to_json with a literal for each envelope in a table, then hands the same
// envelope to into_response and expects status 200 with that text as body. The helper make sets
// all three members of a Res, so that a case fits in one table row. The last test pins the member
// defaults of Res.
Res make(std::int32_t code, std::string msg, boost::json::value data) {
    Res res;
    res.code = code;
    res.msg = std::move(msg);
    res.data = std::move(data);
    return res;
}

TEST(Envelope, CompactJsonWithExactEscaping) {
    struct Case {
        std::string name;
        Res res;
        std::string body;
    };
    // Cases insert stdout before stderr but expect stderr first, since to_json sorts keys by byte:
    // B is 0x42, a 0x61, b 0x62, and ä begins with 0xC3, so it comes last.
    const std::vector<Case> cases = {
        {"empty run", make(0, "success", boost::json::object{{"stdout", ""}, {"stderr", ""}}),
         R"({"code":0,"msg":"success","data":{"stderr":"","stdout":""}})"},
        {"time-out", make(1, "运行超时", nullptr), "{\"code\":1,\"msg\":\"运行超时\",\"data\":null}"},
        {"escapes",
         make(0, "success",
              boost::json::object{{"stdout", "a\nb\tc\"d\\e\x1b/\x7f\b\f\r\x01"}, {"stderr", "é"}}),
         "{\"code\":0,\"msg\":\"success\",\"data\":{\"stderr\":\"é\",\"stdout\":"
         "\"a\\nb\\tc\\\"d\\\\e\\u001b/\x7f\\b\\f\\r\\u0001\"}}"},
        {"negative code", make(-1, "x", nullptr), R"({"code":-1,"msg":"x","data":null})"},
        {"keys in byte order",
         make(0, "", boost::json::object{{"b", 1}, {"B", 2}, {"a", true}, {"ä", nullptr}}),
         R"({"code":0,"msg":"","data":{"B":2,"a":true,"b":1,"ä":null}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_json(c.res), c.body);
        http::Response response = into_response(c.res);
        EXPECT_EQ(response.result_int(), 200u);
        EXPECT_EQ(response.body(), c.body);
        EXPECT_EQ(response.begin(), response.end()) << "no headers, content-type included";
    }
}

TEST(Envelope, DefaultIsSuccessWithNullData) {
    EXPECT_EQ(to_json(Res{}), R"({"code":0,"msg":"success","data":null})");
}

}  // namespace
}  // namespace zembo_code::res
