/*
 * Appends each exchange to a file of its own as it arrives and leaves the judging to the
 * destructor, which runs the validator once over the whole file.
 */
#include "answer_record.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>

#include "support/shell.hpp"

namespace zembo_test {

namespace fs = std::filesystem;
namespace json = boost::json;

AnswerRecord::AnswerRecord(const std::string& folder) {
    // `current_test_info()` is null outside a running test, so a record must be made inside one.
    path_ =
        fs::path(ZEMBO_BINARY_DIR) / "test-output" / folder /
        (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".jsonl");
    fs::create_directories(path_.parent_path());
    // `add` only appends, so lines of an earlier run would be checked again.
    fs::remove(path_);
}

AnswerRecord::~AnswerRecord() {
    if (!fs::exists(path_)) return;
    const fs::path source = ZEMBO_SOURCE_DIR;
    // The echoed exit status ends the text, where the check below finds it.
    const std::string command = "node " + (source / "tests/openapi/validate.mjs").string() +
                                " --spec " + (source / "docs/openapi.yaml").string() +
                                " --answers " + path_.string() + " 2>&1; echo \"[exit $?]\"";
    const std::string output = shell_output(command);
    EXPECT_TRUE(output.ends_with("[exit 0]\n")) << "answers that do not fit docs/openapi.yaml:\n"
                                                << output;
}

void AnswerRecord::add(const std::string& raw, const HttpResponse& response) {
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, giving the path "/a".
    const std::size_t space = raw.find(' ');
    const std::size_t path_end = raw.find(' ', space + 1);
    json::object line;
    line["method"] = raw.substr(0, space);
    line["path"] = raw.substr(space + 1, path_end - space - 1);
    line["status"] = std::stoi(response.status_line.substr(9, 3));
    line["content_type"] = response.header("content-type").value_or("");
    line["body"] = response.body;
    // The temporary stream closes before the lock goes, so lines never mix.
    std::lock_guard lock(mutex_);
    std::ofstream(path_, std::ios::app) << json::serialize(line) << "\n";
}

}  // namespace zembo_test
