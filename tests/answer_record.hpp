// The answers a test received, one JSON text a line, checked against the API description
// (docs/openapi.yaml, by tests/openapi/validate.mjs) when the record goes: every answer
// must fit it, whatever the test asserted of it.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>

#include "service_process.hpp"

namespace zembo_test {

class AnswerRecord {
public:
    // A record in the build's test-output/<folder>/, named after the running test, empty.
    explicit AnswerRecord(const std::string& folder);
    // Checks the record: a failure of the running test for every answer that does not fit.
    ~AnswerRecord();
    AnswerRecord(const AnswerRecord&) = delete;
    AnswerRecord& operator=(const AnswerRecord&) = delete;

    // Records `response`, the answer to the request `raw` (from any thread).
    void add(const std::string& raw, const HttpResponse& response);

private:
    std::filesystem::path path_;
    std::mutex mutex_;
};

}  // namespace zembo_test
