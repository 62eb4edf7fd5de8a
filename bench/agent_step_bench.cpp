// The box agent's own cost per step, on the host: one job of many steps that each run
// `/bin/bash -c :`, timed from the job's frame to its last step end. Of each step's share
// the agent's own cost is what its step ends do not count as the step's wall time (from
// the shell's start to its end): reading the job, starting the step, reaping, reporting.
// Beside it, the same shells started and reaped by this program one after the other.
// Prints one JSON object.
//
//     agent_step_bench AGENT [STEPS] [ROUNDS]
//
// Run as root (as make bench is): the agent then runs its steps as an unused user, as it
// does in a box.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "box/frame.hpp"
#include "box/payload.hpp"
#include "exec/pipe.hpp"
#include "exec/process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using zembo_box::FrameKind;

constexpr const char* kStepUser = "1999999999:1999999999";

// A folder of the agent's own, removed at the end.
class Scratch {
public:
    Scratch() {
        char name[] = "/tmp/zembo-agent-bench-XXXXXX";
        if (::mkdtemp(name) == nullptr) std::exit(1);
        path_ = name;
        fs::permissions(path_, fs::perms(0755));
        for (const char* folder : {"box", "tmp", "shm"}) {
            fs::create_directory(path_ / folder);
            ::chmod((path_ / folder).c_str(), 01777);
        }
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    fs::path operator/(const char* name) const { return path_ / name; }

private:
    fs::path path_;
};

// The next frame the agent writes, or nothing once its output ends or fails.
std::optional<zembo_box::Frame> next_frame(int fd, zembo_box::FrameReader& reader) {
    for (;;) {
        zembo_box::ReadResult got = reader.next();
        if (auto* frame = std::get_if<zembo_box::Frame>(&got)) return std::move(*frame);
        if (std::holds_alternative<zembo_box::ReadFault>(got)) return std::nullopt;
        char buffer[65536];
        const ssize_t size = ::read(fd, buffer, sizeof buffer);
        if (size <= 0) return std::nullopt;
        reader.feed(std::string_view(buffer, static_cast<std::size_t>(size)));
    }
}

struct AgentRound {
    double per_step_us = 0;  // the job's time over its steps
    double own_us = 0;       // of which the steps' shells did not run
};

// One job of `steps` steps, or nothing when the agent failed.
std::optional<AgentRound> agent_round(const std::string& agent, int steps) {
    Scratch scratch;
    auto started = zembo_compiler::spawn_piped(
        {agent, "--limit-ms", "600000", "--workdir", scratch / "box", "--writable", scratch / "box",
         "--writable", scratch / "tmp", "--writable", scratch / "shm", "--user", kStepUser});
    if (!std::holds_alternative<zembo_compiler::PipedChild>(started)) return std::nullopt;
    auto& child = std::get<zembo_compiler::PipedChild>(started);
    zembo_box::FrameReader reader{zembo_box::Direction::out_of_box};
    const int out = child.stdout_pipe.get();
    auto ready = next_frame(out, reader);
    if (!ready || ready->kind != FrameKind::ready) return std::nullopt;

    zembo_box::Job job;
    job.total_cap = 1 << 20;
    for (int at = 0; at < steps; ++at) {
        zembo_box::StepSpec step;
        step.script = ":";
        step.time_limit_ms = 10'000;
        step.stream_cap = 1 << 16;
        job.steps.push_back(std::move(step));
    }
    const auto begun = Clock::now();
    if (zembo_compiler::write_all(
            child.stdin_pipe.get(),
            zembo_box::encode_frame(FrameKind::job, zembo_box::encode(job))) != 0) {
        return std::nullopt;
    }
    int ended = 0;
    double steps_wall_us = 0;
    while (ended < steps) {
        auto frame = next_frame(out, reader);
        if (!frame || frame->kind == FrameKind::error) return std::nullopt;
        if (frame->kind != FrameKind::step_end) continue;
        const auto end = zembo_box::decode_step_end(frame->payload);
        if (!end) return std::nullopt;
        steps_wall_us += static_cast<double>(end->wall_us);
        ++ended;
    }
    const double took_us = std::chrono::duration<double, std::micro>(Clock::now() - begun).count();
    child.stdin_pipe.reset();
    child.child.wait();
    return AgentRound{took_us / steps, (took_us - steps_wall_us) / steps};
}

// Microseconds per shell started and reaped here, one after the other.
std::optional<double> direct_round(int steps) {
    const auto begun = Clock::now();
    for (int at = 0; at < steps; ++at) {
        auto started = zembo_compiler::spawn_piped({"/bin/bash", "-c", ":", "/bin/bash"});
        if (!std::holds_alternative<zembo_compiler::PipedChild>(started)) return std::nullopt;
        auto& child = std::get<zembo_compiler::PipedChild>(started);
        child.stdin_pipe.reset();
        char sink[256];
        while (::read(child.stdout_pipe.get(), sink, sizeof sink) > 0) {
        }
        child.child.wait();
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - begun).count() / steps;
}

std::string spread(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    char text[160];
    std::snprintf(text, sizeof text, R"({"median": %.1f, "min": %.1f, "max": %.1f})",
                  values[values.size() / 2], values.front(), values.back());
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s AGENT [STEPS] [ROUNDS]\n", argv[0]);
        return 2;
    }
    const std::string agent = argv[1];
    const int steps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    std::vector<double> through_agent, direct, own;
    for (int round = 0; round < rounds; ++round) {
        // Side by side, one round of each in turn.
        const auto a = agent_round(agent, steps);
        const auto d = direct_round(steps);
        if (!a || !d) {
            std::fprintf(stderr, "agent_step_bench: a round failed\n");
            return 1;
        }
        through_agent.push_back(a->per_step_us);
        own.push_back(a->own_us);
        direct.push_back(*d);
    }
    std::printf(R"({"steps": %d, "rounds": %d, "agent_us": %s, "direct_us": %s, "own_us": %s})"
                "\n",
                steps, rounds, spread(through_agent).c_str(), spread(direct).c_str(),
                spread(own).c_str());
    return 0;
}
