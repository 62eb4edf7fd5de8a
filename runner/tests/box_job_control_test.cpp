// What a running job is handed from outside, as the frames its input thread writes: input
// for the open step held until that step runs, signals at once, nothing once it is over.
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "box/frame.hpp"
#include "box/payload.hpp"
#include "exec/box_job.hpp"

namespace zembo_compiler {
namespace {

using zembo_box::FrameKind;

// The frames the control gives now, each as its kind and its decoded text: the input's
// bytes, or the signal's number.
std::vector<std::string> frames_now(BoxJobControl& control) {
    std::vector<std::string> seen;
    std::optional<std::string> bytes = control.next_frames();
    if (!bytes) return {"(over)"};
    zembo_box::FrameReader reader(zembo_box::Direction::into_box);
    reader.feed(*bytes);
    while (true) {
        zembo_box::ReadResult got = reader.next();
        const auto* frame = std::get_if<zembo_box::Frame>(&got);
        if (!frame) break;
        switch (frame->kind) {
            case FrameKind::stdin_data:
                seen.push_back("in:" + zembo_box::decode_stdin_data(frame->payload)->bytes);
                break;
            case FrameKind::stdin_end:
                seen.push_back("end");
                break;
            case FrameKind::signal:
                seen.push_back("sig:" +
                               std::to_string(zembo_box::decode_signal(frame->payload)->signal));
                break;
            default:
                seen.push_back("other");
                break;
        }
    }
    EXPECT_EQ(reader.buffered(), 0u);
    return seen;
}

TEST(BoxJobControl, HoldsInputUntilItsStepRunsAndSignalsNot) {
    BoxJobControl control;
    control.set_input_step(1);  // a build first
    control.send_input("a");
    control.send_signal(SIGINT);
    control.send_input("b");
    control.end_input();
    EXPECT_EQ(frames_now(control), (std::vector<std::string>{"sig:2"}));
    control.reached(1);
    EXPECT_EQ(frames_now(control), (std::vector<std::string>{"in:a", "in:b", "end"}));
    control.send_input("c");
    EXPECT_EQ(frames_now(control), (std::vector<std::string>{"in:c"}));
}

TEST(BoxJobControl, GivesNothingOnceOverOrAborted) {
    struct Case {
        const char* name;
        bool abort;  // else close, as the job's end does
    };
    for (const Case c : {Case{"closed", false}, Case{"aborted", true}}) {
        SCOPED_TRACE(c.name);
        BoxJobControl control;
        control.send_input("never written");
        if (c.abort) {
            control.abort();
        } else {
            control.close();
        }
        control.send_input("after");
        EXPECT_EQ(frames_now(control), (std::vector<std::string>{"(over)"}));
        EXPECT_EQ(control.aborted(), c.abort);
    }
}

}  // namespace
}  // namespace zembo_compiler
