// The agent's loop: one poll over its standard input and output, the reaper and the running
// step's pipes. It says it is ready, takes one job, writes its files, runs its steps one
// after another and reports each, then exits; at the box's limit, or when its input ends,
// it ends everything first. A box of more than one run (--runs) waits after a job for
// `reset`: it ends every process but itself, empties every place a run can write, removes
// the run's IPC objects, checks the box as a new one is checked and says `ready` again (or
// `reset_failed`, and exits). A job with a saved_cap has its later steps start from the
// writable folders as the files and the build left them (saved_state.hpp).
//
// Exit status: 0 once the job was reported or the input ended (or the box was stale, or a
// reset failed, which an error frame says), 3 after frames it could not read, 4 at the box's limit,
// 5 when a step could not start or a system call failed.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "box/payload.hpp"
#include "channel.hpp"
#include "options.hpp"
#include "reaper.hpp"

namespace zembo_box {

// A running step's pipe of output, and the step itself. Outside the class, so that they are
// complete where Agent holds them in a std::optional (clang takes a nested type with member
// initializers for not default-constructible inside its enclosing class).
struct AgentStream {
    Fd fd;
    FrameKind kind;
    std::uint64_t kept = 0;
    bool truncated = false;
};

struct AgentStep {
    std::uint32_t index = 0;
    pid_t pid = -1;
    Fd in;
    std::string pending;  // input not yet taken by the pipe
    bool input_open = false;
    std::array<AgentStream, 2> streams;
    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point deadline;
    std::chrono::steady_clock::time_point ended;
    std::optional<int> status;  // the shell's wait status, once reaped
    bool timed_out = false;
    bool all_ended = false;  // every process of the step killed and reaped
    Usage usage;
};

class Agent {
public:
    Agent(Options options, Channel& channel, Reaper& reaper);
    int run();

private:
    using Clock = std::chrono::steady_clock;

    using Stream = AgentStream;
    using RunningStep = AgentStep;

    // What the loop does next.
    enum class Next { go_on, exit };

    Next take_frames();
    Next take_frame(Frame frame);
    Next take_job(Job job);
    Next take_reset();
    // Why the box is not as a new one, or nothing: a place a run can write holds
    // something; in a box of more than one run also a process or an IPC object left.
    std::optional<ErrorReport> not_fresh() const;
    Next start_step();
    // With a job's saved_cap: saves the box before the first step that is not a gate, or
    // puts the saved state back before a later one. False (an error frame sent) when it
    // could not.
    bool prepare_box(const StepSpec& spec);
    void read_stream(Stream& stream);
    void write_input(short revents);
    void end_step_processes();
    void finish_step();
    void on_reaped(pid_t pid, int status);
    int stop(int exit_status);

    Options options_;
    Channel& channel_;
    Reaper& reaper_;
    std::optional<Identity> step_user_;
    // The writable folders, and in a box of more than one run the other places it clears.
    std::vector<std::string> places_;
    std::uint32_t jobs_left_ = 1;
    std::vector<std::string> environment_;
    std::vector<char*> environment_pointers_;
    Clock::time_point box_deadline_;
    std::optional<Job> job_;
    std::size_t next_step_ = 0;
    std::uint64_t total_left_ = 0;
    std::optional<RunningStep> step_;
    bool job_over_ = false;
    std::optional<std::string> saved_;  // the writable folders as the build left them
    bool box_used_ = false;             // a step has run since they were saved
    Usage between_steps_;  // what is reaped when no step runs: nothing, normally
    bool no_queues_ = false;  // message queues closed to the steps (queue_filter.hpp)
    int exit_status_ = 0;
};

}  // namespace zembo_box
