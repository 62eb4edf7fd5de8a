// What the submissions' tests say to the service and read in its answers: raw requests,
// a request that prints a line, and the parts of a done submission's body.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <regex>
#include <string>
#include <utility>

#include "service_process.hpp"

namespace zembo_test {

inline std::string post(const std::string& path, const std::string& body,
                        const std::string& content_type = "application/json") {
    std::string raw = "POST " + path + " HTTP/1.1\r\nhost: x\r\n";
    if (!content_type.empty()) raw += "content-type: " + content_type + "\r\n";
    return raw + "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

inline std::string get(const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nhost: x\r\n\r\n";
}

inline int status_of(const HttpResponse& response) {
    return std::stoi(response.status_line.substr(9, 3));
}

// A run's answer without what differs from one run of a program to the next.
inline std::string without_measures(const std::string& answer) {
    static const std::regex measures(R"re("(time_ms|cpu_ms|memory_bytes)":(null|[0-9]+))re");
    return std::regex_replace(answer, measures, "\"$1\":0");
}

// A bash request whose program prints `text`.
inline std::string echo_request(const std::string& text) {
    boost::json::object request;
    request["lang"] = "bash";
    request["code"] = "read line; echo \"$line\"";
    request["input"] = text + "\n";
    return boost::json::serialize(request);
}

// The `answer` of a done submission's body, as the bytes it holds, and its status.
inline std::pair<int, std::string> answer_of(const std::string& token, const std::string& body) {
    const std::string head = "{\"token\":\"" + token + "\",\"state\":\"done\",\"status\":";
    EXPECT_TRUE(body.starts_with(head)) << body;
    const std::size_t comma = body.find(',', head.size());
    const std::string key = ",\"answer\":";
    EXPECT_EQ(body.substr(comma, key.size()), key) << body;
    EXPECT_TRUE(body.ends_with("}"));
    return {std::stoi(body.substr(head.size(), comma - head.size())),
            body.substr(comma + key.size(), body.size() - comma - key.size() - 1)};
}

// What the first run of a done submission printed.
inline std::string printed_by(const std::string& token, const HttpResponse& done) {
    const boost::json::value answer = boost::json::parse(answer_of(token, done.body).second);
    return std::string(answer.at("runs").at(0).at("stdout").as_string());
}

}  // namespace zembo_test
