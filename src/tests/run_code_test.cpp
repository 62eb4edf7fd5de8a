// The first API's envelope of what the runner gave back: the runner reports facts (a cut
// stream, a box ended from outside, a kind of failure with its detail) and the envelope
// carries the texts its clients have always read, byte for byte.
#include "api/run_code.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zembo_code::api {
namespace {

using zembo_compiler::Completed;
using zembo_compiler::RunError;
using zembo_compiler::RunFailure;
using zembo_compiler::RunResult;

Completed ran(std::string out, std::string err) {
    Completed done;
    done.output = zembo_compiler::Output{std::move(out), std::move(err)};
    done.output_limit = 10;
    return done;
}

TEST(RunAnswer, EnvelopesOfTheRunnersFacts) {
    Completed cut_out = ran("abcdefghi", "e");
    cut_out.stdout_truncated = cut_out.truncated = true;
    Completed cut_err = ran("o", "abcdefg");
    cut_err.stderr_truncated = cut_err.truncated = true;
    Completed ended = ran("started\n", "warning\n");
    ended.box_ended = true;
    Completed both_cut = ran("", "");
    both_cut.stdout_truncated = both_cut.stderr_truncated = both_cut.truncated = true;
    both_cut.output_limit = 1048576;

    struct Case {
        const char* name;
        RunResult result;
        RunEnd end;
        std::string body;
    };
    const Case cases[] = {
        {"a run", ran("o\n", "e\n"), RunEnd::ran,
         R"({"code":0,"msg":"success","data":{"stderr":"e\n","stdout":"o\n"}})"},
        {"standard output cut", cut_out, RunEnd::ran,
         "{\"code\":0,\"msg\":\"success\",\"data\":{\"stderr\":\"e\",\"stdout\":"
         "\"abcdefghi\\n[输出超过10字节，已截断]\\n\"}}"},
        {"standard error cut", cut_err, RunEnd::ran,
         "{\"code\":0,\"msg\":\"success\",\"data\":{\"stderr\":"
         "\"abcdefg\\n[输出超过10字节，已截断]\\n\",\"stdout\":\"o\"}}"},
        {"both cut, the limit in bytes", both_cut, RunEnd::ran,
         "{\"code\":0,\"msg\":\"success\",\"data\":{\"stderr\":"
         "\"\\n[输出超过1048576字节，已截断]\\n\",\"stdout\":\"\\n[输出超过1048576字节，已截断]"
         "\\n\"}}"},
        {"a box ended from outside", ended, RunEnd::ran,
         "{\"code\":0,\"msg\":\"success\",\"data\":{\"stderr\":\"warning\\n\\n"
         "[运行环境在程序结束前被终止，可能超出了内存或进程数的限制]\\n\",\"stdout\":"
         "\"started\\n\"}}"},
        {"the time limit", RunError{RunFailure::time_limit, "the time limit of 5 seconds passed"},
         RunEnd::time_limit, R"({"code":1,"msg":"运行超时","data":null})"},
        {"a bad template",
         RunError{RunFailure::bad_template, "missing field `file` at line 1 column 13"},
         RunEnd::bad_template,
         "{\"code\":1,\"msg\":\"运行模板不正确：missing field `file` at line 1 column 13\","
         "\"data\":null}"},
        {"no docker",
         RunError{RunFailure::docker_unstartable, "No such file or directory (os error 2)"},
         RunEnd::engine_unavailable,
         R"j({"code":1,"msg":"No such file or directory (os error 2)","data":null})j"},
        {"a read error", RunError{RunFailure::read_failed, "Failed to read stdout: x"},
         RunEnd::runner_failed, R"({"code":1,"msg":"Failed to read stdout: x","data":null})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunAnswer answer = answer_of(c.result);
        EXPECT_EQ(answer.end, c.end);
        EXPECT_EQ(res::to_json(answer.envelope), c.body);
    }
}

}  // namespace
}  // namespace zembo_code::api
