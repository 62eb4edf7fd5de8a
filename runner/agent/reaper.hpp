// The agent's children and everything they start. The agent is a child subreaper: a
// process whose parent ends is given to the agent (not to the host's or box's init), so
// every process a step starts, double-forked or `setsid`, stays a descendant of the agent,
// is reaped by it, and its resource use reaches the step's measures.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <variant>

#include "exec/fd.hpp"

namespace zembo_box {

using zembo_compiler::Fd;

// What the reaped processes of a step used, added up as wait4 reports each one (a process's
// report includes the children it reaped itself).
struct Usage {
    std::uint64_t cpu_us = 0;
    std::uint64_t peak_bytes = 0;  // the largest peak resident size among them

    void add(const rusage& used);
};

// Called for each process reaped, with its pid and wait status.
using OnReaped = std::function<void(pid_t, int)>;

class Reaper {
public:
    // Makes the agent a subreaper and blocks SIGCHLD, which a signalfd then reports.
    // Returns the reaper or errno.
    static std::variant<Reaper, int> start();

    // Readable when a child may have ended.
    int fd() const noexcept { return signals_.get(); }
    // Reaps, without waiting, every child that has ended.
    void reap_ended(Usage& usage, const OnReaped& on_reaped);
    // SIGKILLs every descendant of the agent, again and again until none is left, reaping
    // each. Stopped, traced or signal-ignoring processes end as well: SIGKILL cannot be
    // caught, and a process that forks meanwhile only adds children that the next round
    // finds (their parent killed, they are the agent's). `group`, when not 0, is killed as
    // well at each round, should /proc not show the agent's descendants.
    void end_all(Usage& usage, const OnReaped& on_reaped, pid_t group = 0);
    // Whether any process but the agent is left: a child (a zombie too), a descendant, or,
    // when the agent is process 1 of its namespace, any process /proc shows.
    bool others_left() const;

private:
    explicit Reaper(Fd signals) noexcept : signals_(std::move(signals)) {}
    Fd signals_;
};

}  // namespace zembo_box
