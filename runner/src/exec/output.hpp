// What one container run gives back: its two output streams and how the program ended,
// or why there is nothing to give.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace zembo_compiler {

// The container's standard output and standard error, decoded as UTF-8 with U+FFFD for
// invalid sequences: what the program wrote (and, before its standard error, what the engine
// said), nothing added. (glibc defines `stdout` and `stderr` as themselves, so the names are
// safe as members.)
struct Output {
    std::string stdout;
    std::string stderr;
};

// The bytes of a stream as a run keeps them. A stream that was cut keeps its whole
// characters only: a cut inside a character would leave its first bytes, which decode as
// a U+FFFD the program never wrote. A stream that was not cut is kept as written.
std::string kept_bytes(std::string bytes, bool cut);

// Multi-line form for the log:
//   Output {
//       stdout: "...",
//       stderr: "...",
//   }
// with the texts quoted by text::debug_quote, so every field stays on its line.
std::string debug_string(const Output& output);

// A run that ended by itself (not by its time limit): the output, and what the shell in the
// container reported after the script's last command. That report is absent when it never
// came: the output was cut, the container was killed or the script ended the shell itself.
// Facts only: how a client is told of a cut or of a box ended early is its API's.
struct Completed {
    Output output;
    // The last command's status as the shell saw it (0-255); absent when a signal ended it.
    std::optional<int> exit_status;
    // The signal that ended the last command: the shell's status 128+N read as signal N
    // (as shells report it; a program that calls exit(128+N) itself looks the same).
    std::optional<int> signal;
    // User plus system time of the processes the shell waited for, in clock ticks' steps.
    std::optional<std::chrono::milliseconds> cpu_time;
    // From the start of the run (container creation included) to its answer.
    std::chrono::milliseconds wall_time{0};
    // The container's highest memory use, from its own memory cgroup; absent where the
    // container could not read it.
    std::optional<std::uint64_t> peak_memory;
    // A stream passed the output limit and was cut (at its last whole character at or below
    // the limit): `truncated` is either.
    bool truncated = false;
    bool stdout_truncated = false;
    bool stderr_truncated = false;
    // The limit each stream was held to, in bytes.
    std::size_t output_limit = 0;
    // The box ended before the program's report, and not for its output: it was ended from
    // outside (a limit of the engine or the runtime, or someone who removed it).
    bool box_ended = false;
};

// How a command ended, from the status its shell reports: 128 + N (N from 1 to 64) is
// signal N, as shells report a command a signal ended (a program that calls exit(128 + N)
// itself looks the same); any other status is the command's exit status.
struct ShellEnd {
    std::optional<int> exit_status;
    std::optional<int> signal;
};
ShellEnd shell_end(int status);

// Why a run gave no Completed. What a client sees for each is chosen by kind, by its API.
enum class RunFailure {
    bad_template,        // the template text is not a valid template; nothing was started
    invalid_limit,       // a time limit the runner refuses; nothing was started
    time_limit,          // the time limit came first; the container was removed
    docker_unstartable,  // the `docker` client could not be started
    no_stdin,            // the client came without an input pipe
    read_failed,         // collecting the output or the client's end failed
    no_thread,           // a thread the run needs could not be had
    too_much_left,       // the build left more in the box than its tests can start from
};

struct RunError {
    RunFailure kind;
    // What the runner knows of it, in plain words: the template reader's description, the
    // system's reason ("No such file or directory (os error 2)"), the step that failed. Never
    // a text written for a client.
    std::string detail;
};

using RunResult = std::variant<Completed, RunError>;

}  // namespace zembo_compiler
