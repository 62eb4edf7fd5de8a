// One job in one box: a container of a shape (one started ahead when the pool has one, else
// a new one), its agent given the job in frames, and what it reports for every step.
#pragma once

#include <cstdint>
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

// How a step ended as the caller reports it: a signal, or the shell's exit status read as
// shell_end() reads it (a shell that ran its command in a child reports signal N as 128+N).
ShellEnd step_end_of(const zembo_box::StepEnd& end);

}  // namespace zembo_compiler
