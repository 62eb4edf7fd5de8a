// The box's first process. The first line of a container's input is read by the
// container's bash (process 1, which nothing inside the box can kill), and that shell
// becomes the box's supervisor: it starts a second bash that reads the rest of standard
// input, and ends the box when that shell has ended or when the run's time limit has
// passed. The run's script (and the program its input) come after: a container started
// ahead of need has its supervisor and second shell running already, and the run's start
// costs no process. The run's first line checks that the box is fresh, gives the
// supervisor the limit, which counts from there, and says so on standard error. The box
// ends by its limit on its own, whatever happens to the service, and the limit starts when
// the script does, for a container started ahead as for one started for the run.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace zembo_compiler {

// The supervisor's line (ending in a newline): the first of every container's input. At
// the run's limit it writes the trailers of a run that ran out of time ("MARKER MARKER\n"
// on standard error, "MARKER timeout MARKER\n" on standard output) and ends the box.
std::string supervisor_line();

// `script` with the run's start put before its first line (a run of `timeout` seconds,
// reporting with `marker`).
std::string start_run(std::string_view marker, std::int32_t timeout, std::string_view script);

// What the supervisor said first on standard error.
enum class BoxState {
    ready,  // fresh, and the script is starting
    stale,  // something was left in its writable folders (or its supervisor could not be
            // told): it runs nothing
};

struct BoxAnswer {
    BoxState state;
    std::string before;  // what came on standard error before it (the engine's words)
    std::string rest;    // and after it
};

// Not the supervisor's answer: what came instead (the engine's complaint, or nothing),
// whether the stream ended, and whether `wait` passed first.
struct NoBoxAnswer {
    std::string bytes;
    bool ended = false;
    bool waited_out = false;
};

// Reads `err_fd` until the supervisor's answer is in, something else came, the stream
// ended, or `wait` passed (a negative `wait` never passes). Returns errno when reading fails.
std::variant<BoxAnswer, NoBoxAnswer, int> await_box(int err_fd, std::string_view marker,
                                                    std::chrono::milliseconds wait);

}  // namespace zembo_compiler
