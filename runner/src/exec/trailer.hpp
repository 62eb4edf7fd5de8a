// The report the shell in a container writes after the script's last command: on each
// stream, a line between two copies of a marker that is random per run, so no program can
// write one. It tells the service that the program has ended (no need to wait for the
// engine to tear the container down) and how: status, CPU time, peak memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zembo_compiler {

// A fresh marker: a fixed prefix and a version 4 UUID.
std::string new_trailer_marker();

// `script` with its last line prefixed so that the shell, once it has read that line, reads
// nothing more: the input the program leaves unread is never run as commands. When the
// shell exits (after that line, or earlier through `exit`) it writes the trailer
// "MARKER MARKER\n" on standard error and "MARKER status cputicks syscputicks memory
// MARKER\n" on standard output, each in one write, then exits with the command's status.
// The prefix stays on the last line, so the shell's messages keep their line numbers.
std::string arm_script(std::string_view script, std::string_view marker);

struct Trailer {
    // The box's time limit ended the run (the supervisor's trailer): nothing else is known.
    bool timed_out = false;
    int status = 0;
    std::optional<std::chrono::milliseconds> cpu_time;
    std::optional<std::uint64_t> peak_memory;
};

// Reads the text between the markers of the standard output trailer; nothing when it is
// not one (a stderr trailer, or one garbled by the engine).
std::optional<Trailer> parse_trailer(std::string_view between);

}  // namespace zembo_compiler
