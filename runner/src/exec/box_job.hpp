// One job in one box: a container of a shape (one started ahead when the pool has one, else
// a new one), its agent given the job in frames, and what it reports for every step.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "box/payload.hpp"
#include "exec/container_command.hpp"
#include "exec/output.hpp"

namespace zembo_compiler {

// What the agent said of one step: its streams as it kept them (raw bytes, within the
// job's caps) and its end, absent when the box ended first.
struct BoxStep {
    std::string out;
    std::string err;
    std::optional<zembo_box::StepEnd> end;
};

struct BoxJobResult {
    std::vector<BoxStep> steps;  // one per step of the job
    // What the `docker` client wrote on standard error: the engine's words (an image it
    // cannot find), or the agent's own when it could not start.
    std::string box_err;
    // What the agent reported instead of running the job, or after it (a file it could not
    // write, its own limit).
    std::optional<zembo_box::ErrorReport> error;
    // The box took the job: its agent had said it was fresh.
    bool started = false;
    // The box ended from outside (the engine's memory or process limit, someone who
    // removed it) before the job was over.
    bool ended_early = false;
    // The run's limit passed first: the service removed the container, or the agent's
    // own limit ended it.
    bool timed_out = false;
};

// What a running job is handed from outside, from any thread: more input for its open step,
// that input's end, signals, and its end at once. The frames are written into the box by
// the job's own input thread, in the order they were given; input for the step whose input
// is open (`input_step`) is held until that step runs, since the agent drops input for a
// step that is not open (a build's), while a signal goes to whichever step runs.
class BoxJobControl {
public:
    void send_input(std::string bytes);
    void end_input();
    void send_signal(int signal);
    // Ends the run now: the container is removed (at once if it has started, else as soon as
    // it has), and the job returns as its box ends. Safe to call more than once, and after the
    // job is over, when it does nothing.
    void abort();
    bool aborted() const;

    // --- for the job's side ---------------------------------------------------------
    // The step whose input is open (0 until told).
    void set_input_step(std::uint32_t step);
    // The container of the run has this name: an abort removes it.
    void attach(const std::string& name);
    // The steps before `step` have ended: held input for `step` may go.
    void reached(std::uint32_t step);
    // The frames to write next, waiting until there are some; nothing once the job is over.
    std::optional<std::string> next_frames();
    // The job is over: nothing more is written.
    void close();

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::uint32_t input_step_ = 0;
    std::uint32_t reached_ = 0;
    std::string ready_;  // frames to write now
    std::string held_;   // input frames for the open step, until it runs
    std::string name_;
    bool aborted_ = false;
    bool closed_ = false;
};

// Told on the job's thread as the frames come: a chunk of a step's stream (raw bytes, within
// the job's caps), and a step's end. Without `on_chunk` the chunks are kept in the result.
struct BoxJobHooks {
    std::function<void(std::uint32_t step, bool is_stdout, std::string_view bytes)> on_chunk;
    std::function<void(const zembo_box::StepEnd& end)> on_step_end;
    std::shared_ptr<BoxJobControl> control;  // none: the job's input ends with the job's own
};

// Runs `job` in a box of `shape`. The service removes the container `limit_seconds` plus a
// margin after the start, should the box not end by itself; each step's own limit is the
// agent's. Blocks until the job is over or the box has ended; the container's end comes
// after the return on a thread of its own (wait_for_container_ends() waits for it).
//
// Errors, by kind: the system's description "... (os error N)" when `docker` cannot be
// started (also printed as an "error:" line on stdout), "Failed to open stdin", "Failed to
// read stdout: ...", "Failed to start the ... thread: ...", and "The new container could not
// start the run" when a box made for the run says it is not fresh.
std::variant<BoxJobResult, RunError> run_box_job(const ContainerShape& shape,
                                                 const zembo_box::Job& job,
                                                 std::int32_t limit_seconds);

// The same job, told as it runs: the chunks go to `hooks.on_chunk` (and are not kept in the
// result when it is set), the step ends to `hooks.on_step_end`, and `hooks.control` gives the
// running box its input and signals. An aborted job returns as its box ends, with
// `ended_early` set.
std::variant<BoxJobResult, RunError> run_box_job(const ContainerShape& shape,
                                                 const zembo_box::Job& job,
                                                 std::int32_t limit_seconds,
                                                 const BoxJobHooks& hooks);

// How a step ended as the caller reports it: a signal, or the shell's exit status read as
// shell_end() reads it (a shell that ran its command in a child reports signal N as 128+N).
ShellEnd step_end_of(const zembo_box::StepEnd& end);

}  // namespace zembo_compiler
