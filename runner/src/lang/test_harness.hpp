// The program inside the box that runs a template's steps for many inputs: it builds once,
// then runs once per input, each step with its own time limit, its own standard streams
// and its own measures, and reports every step on standard output in one line.
//
// It is a Perl program, since every image has Perl (Debian's perl-base is essential), and
// reaches it after the script's last line: the shell starts it, and it reads the rest of the
// container's input, the bytes that follow, as a list of fields.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zembo_compiler {

// The script line that starts the harness.
std::string_view harness_line();

struct HarnessFile {
    std::string name;  // a plain name: no '/', not "." or ".."
    std::string content;
};

struct HarnessJob {
    std::string marker;             // starts and ends every report line
    std::size_t stream_limit = 0;   // most bytes kept of each stream of a step
    std::size_t total_limit = 0;    // most bytes kept of all streams of all steps together
    std::int32_t build_timeout = 0; // seconds
    std::int32_t run_timeout = 0;   // seconds, for each input
    std::optional<std::string> build;
    std::string run;
    std::vector<HarnessFile> files;  // written before the build, none may exist yet
    std::vector<std::string> inputs;
};

// What follows the script's last line on the container's input: the harness itself, then
// the job.
std::string harness_feed(const HarnessJob& job);

// One step as the harness reported it.
struct StepReport {
    bool build = false;
    std::size_t index = 0;  // the input's, for a run
    int wait_status = 0;    // as waitpid gives it
    bool timed_out = false;
    bool truncated = false;  // a stream passed its limit: the step was ended there
    std::chrono::microseconds wall_time{0};
    std::optional<std::chrono::microseconds> cpu_time;
    std::optional<std::uint64_t> peak_memory;  // bytes
    std::string stdout;                        // raw bytes
    std::string stderr;
};

struct HarnessReports {
    std::vector<StepReport> steps;
    // A file of the job that could not be written, because it exists (the main file).
    std::optional<std::string> file_taken;
};

// Reads the report lines of `marker` out of the container's standard output; lines that are
// not whole reports are passed over.
HarnessReports parse_reports(std::string_view out, std::string_view marker);

}  // namespace zembo_compiler
