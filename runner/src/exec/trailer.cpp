#include "exec/trailer.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <vector>

#include "exec/uuid.hpp"
#include "text/split.hpp"
#include "text/whole_number.hpp"

namespace zembo_compiler {

namespace {

// The shell's EXIT trap. `set -t` makes the shell exit once the line that holds it has run;
// the trap then reads the waited-for children's CPU ticks (fields 16 and 17 of the
// shell's own stat line) and the container's peak memory (cgroup v2, then v1), and writes
// both trailers with builtins only, so nothing the template or the program defined (a
// function of the same name, a changed PATH) can stand in for them. Last, it wakes the box's
// supervisor (process 1), which then ends the box.
//
// With an EXIT trap set, bash catches the terminating signals to run it; a shell signalled
// from inside must not end early with a report. Those signals get a trap that does nothing
// instead: the shell goes on as if they were not sent, and the programs it starts still get
// the default action.
constexpr std::string_view kTrap =
    "trap '__zembo_status=$?; "
    "builtin read -r -a __zembo_stat 2>/dev/null </proc/$$/stat; "
    "__zembo_memory=; "
    "builtin read -r __zembo_memory 2>/dev/null </sys/fs/cgroup/memory.peak || "
    "builtin read -r __zembo_memory 2>/dev/null "
    "</sys/fs/cgroup/memory/memory.max_usage_in_bytes; "
    "builtin printf \"%s %s\\n\" {0} {0} >&2; "
    "builtin printf \"%s %s %s %s %s %s\\n\" {0} \"$__zembo_status\" \"${{__zembo_stat[15]}}\" "
    "\"${{__zembo_stat[16]}}\" \"$__zembo_memory\" {0}; "
    "builtin echo 2>/dev/null >/proc/1/fd/3' EXIT; "
    "trap : HUP INT TERM USR1 USR2 ALRM XCPU XFSZ VTALRM PIPE; set -t; ";

}  // namespace

std::string new_trailer_marker() { return "zembo-end-" + new_uuid_v4(); }

std::string arm_script(std::string_view script, std::string_view marker) {
    // rfind's npos + 1 is 0: a script of one line is all last line.
    const std::size_t last_line = script.rfind('\n') + 1;
    std::string armed;
    armed.reserve(script.size() + kTrap.size() + 3 * marker.size());
    armed.append(script.substr(0, last_line));
    armed.append(fmt::format(fmt::runtime(kTrap), marker));
    armed.append(script.substr(last_line));
    return armed;
}

std::optional<Trailer> parse_trailer(std::string_view between) {
    // The box's supervisor ended the run at its time limit.
    if (between == " timeout ") {
        Trailer timed_out;
        timed_out.timed_out = true;
        return timed_out;
    }
    // " status user system memory ": the memory may be empty.
    if (between.size() < 2 || between.front() != ' ' || between.back() != ' ') return std::nullopt;
    between = between.substr(1, between.size() - 2);
    const std::vector<std::string_view> fields = text::split(between, ' ');
    if (fields.size() != 4) return std::nullopt;
    const auto status = text::whole_number<int>(fields[0]);
    if (!status) return std::nullopt;
    Trailer trailer;
    trailer.status = *status;
    const auto user = text::whole_number<std::uint64_t>(fields[1]);
    const auto system = text::whole_number<std::uint64_t>(fields[2]);
    static const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    if (user && system && ticks_per_second > 0) {
        trailer.cpu_time = std::chrono::milliseconds((*user + *system) * 1000 / ticks_per_second);
    }
    trailer.peak_memory = text::whole_number<std::uint64_t>(fields[3]);
    return trailer;
}

}  // namespace zembo_compiler
