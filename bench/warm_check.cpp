// zembo_warm_check ROUNDS: what the box's check costs a warm run. Each round starts two
// containers of zembo/bash with the service's own `docker run` line (memory 64m, any
// processor, the run settings RUN_* of the environment), waits until both are running and
// waiting on their input, then, in rotating order, feeds one as a warm run is fed now (its
// supervisor was given its line when the container started, as the warm pool does; the
// run's start before the script, its `ready` awaited) and the other the script alone, as
// warm runs were fed before the box had a supervisor. The script is `echo hi`,
// armed as a run's is; each side is timed from its first write to the second trailer, and
// its container is let end before the other side starts. Prints the figures as JSON on
// standard output.
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "exec/box_supervisor.hpp"
#include "exec/collect.hpp"
#include "exec/container_command.hpp"
#include "exec/process.hpp"
#include "exec/settings.hpp"
#include "exec/trailer.hpp"
#include "exec/uuid.hpp"
#include "text/os_error.hpp"

namespace {

namespace zc = zembo_compiler;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The bash template's image and limit, with the memory the measurement asks for.
constexpr std::string_view kImage = "zembo/bash";
constexpr std::string_view kMemory = "64m";
constexpr std::int32_t kTimeLimit = 5;
constexpr std::string_view kScript = "echo hi";
constexpr std::string_view kExpected = "hi\n";
// As the service waits for a warm container's answer.
constexpr auto kAnswerWait = 3000ms;
// Running, per the engine, is not yet attached and idle: a little more time for that.
constexpr auto kSettle = 500ms;
constexpr auto kStartWait = 60s;
// After one side's container has ended, before the other side starts: the engine's
// removal of the container (--rm) is let pass.
constexpr auto kBetweenSides = 250ms;
// Most bytes kept of each stream: the script prints three.
constexpr std::size_t kOutputLimit = 65536;

struct Failure {
    std::string what;
};

// One container, waiting on its input until it is fed.
struct Box {
    std::string name;
    zc::PipedChild client;
};

// A container that might be left running is removed by name.
void remove_quietly(const std::string& name) { zc::run_quietly({"docker", "rm", "-f", name}); }

void write_all(int fd, std::string_view bytes);

Box start_box(const zc::ContainerShape& shape, bool supervised) {
    std::string name = "zembo-bench-warm-check-" + zc::new_uuid_v4();
    auto started = zc::spawn_piped(zc::docker_run_command(shape, name));
    if (auto* error = std::get_if<int>(&started)) {
        throw Failure{"docker run: " + text::os_error_text(*error)};
    }
    Box box{std::move(name), std::move(std::get<zc::PipedChild>(started))};
    if (supervised) write_all(box.client.stdin_pipe.get(), zc::supervisor_line());
    return box;
}

// The engine's word on whether the container is running: "true", "false", or an error.
std::string running_state(const std::string& name) {
    auto started = zc::spawn_piped({"docker", "inspect", "-f", "{{.State.Running}}", name});
    if (auto* error = std::get_if<int>(&started)) {
        throw Failure{"docker inspect: " + text::os_error_text(*error)};
    }
    zc::PipedChild& inspect = std::get<zc::PipedChild>(started);
    inspect.stdin_pipe.reset();
    auto streams =
        zc::collect(inspect.stdout_pipe.get(), inspect.stderr_pipe.get(), 4096, "", [] {});
    inspect.child.wait();
    if (auto* error = std::get_if<int>(&streams)) {
        throw Failure{"docker inspect: " + text::os_error_text(*error)};
    }
    std::string out = std::get<zc::Collected>(streams).out.bytes;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Until the engine says both are running (and their clients still wait), then the settle.
void await_running(const std::vector<const Box*>& boxes) {
    const auto deadline = Clock::now() + kStartWait;
    for (const Box* box : boxes) {
        while (running_state(box->name) != "true") {
            if (box->client.child.exited()) {
                throw Failure{fmt::format("container {} ended before its input", box->name)};
            }
            if (Clock::now() > deadline) {
                throw Failure{fmt::format("container {} not running after {} s", box->name,
                                          kStartWait.count())};
            }
            std::this_thread::sleep_for(50ms);
        }
    }
    std::this_thread::sleep_for(kSettle);
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Failure{"writing to the container: " + text::os_error_text(errno)};
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Milliseconds from the first write to the second trailer, and, when checked, to the
// supervisor's `ready`.
struct Timed {
    double total = 0;
    double ready = 0;
};

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Feeds `box` the script, with the run's start when `checked`, as a run does: all
// of it at once, then the end of input.
Timed timed_run(Box& box, bool checked) {
    const std::string marker = zc::new_trailer_marker();
    std::string feed;
    const std::string armed = zc::arm_script(kScript, marker);
    feed = checked ? zc::start_run(marker, kTimeLimit, armed) : armed;
    feed.append("\n");

    const auto start = Clock::now();
    write_all(box.client.stdin_pipe.get(), feed);
    box.client.stdin_pipe.reset();
    std::string err_start;
    Timed timed;
    if (checked) {
        auto answer = zc::await_box(box.client.stderr_pipe.get(), marker, kAnswerWait);
        auto* ready = std::get_if<zc::BoxAnswer>(&answer);
        if (!ready || ready->state != zc::BoxState::ready) {
            throw Failure{fmt::format("container {} did not answer ready", box.name)};
        }
        timed.ready = ms_since(start);
        err_start = std::move(ready->before) + std::move(ready->rest);
    }
    auto collected = zc::collect(
        box.client.stdout_pipe.get(), box.client.stderr_pipe.get(), kOutputLimit, marker, [] {},
        err_start);
    timed.total = ms_since(start);

    if (auto* error = std::get_if<int>(&collected)) {
        throw Failure{"reading the container's output: " + text::os_error_text(*error)};
    }
    const zc::Collected& streams = std::get<zc::Collected>(collected);
    const std::string_view side = checked ? "checked" : "plain";
    if (!streams.out.trailer || !streams.err.trailer) {
        throw Failure{fmt::format("{} run in {}: no trailer; stdout {:?}, stderr {:?}", side,
                                  box.name, streams.out.bytes, streams.err.bytes)};
    }
    if (streams.out.bytes != kExpected || !streams.err.bytes.empty()) {
        throw Failure{fmt::format("{} run in {}: stdout {:?}, stderr {:?}", side, box.name,
                                  streams.out.bytes, streams.err.bytes)};
    }
    const auto trailer = zc::parse_trailer(*streams.out.trailer);
    if (!trailer || trailer->timed_out || trailer->status != 0) {
        throw Failure{
            fmt::format("{} run in {}: report {:?}", side, box.name, *streams.out.trailer)};
    }
    return timed;
}

// Drains what is left of the container's output and reaps its client: the container has
// ended when this returns.
void finish(Box& box) {
    box.client.stdin_pipe.reset();
    if (box.client.stdout_pipe && box.client.stderr_pipe) {
        zc::discard(box.client.stdout_pipe.get(), box.client.stderr_pipe.get());
    }
    box.client.stdout_pipe.reset();
    box.client.stderr_pipe.reset();
    box.client.child.wait();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string json_list(const std::vector<double>& values) {
    std::string list = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        list += fmt::format("{}{:.3f}", i == 0 ? "" : ", ", values[i]);
    }
    return list + "]";
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 0;
    const std::string_view arg = argc == 2 ? argv[1] : "";
    const auto parsed = std::from_chars(arg.data(), arg.data() + arg.size(), rounds);
    if (argc != 2 || parsed.ec != std::errc() || parsed.ptr != arg.data() + arg.size() ||
        rounds < 1) {
        fmt::print(stderr, "usage: zembo_warm_check ROUNDS (1 or more)\n");
        return 2;
    }
    // A container that ends early makes a write fail with EPIPE, reported, not a signal.
    ::signal(SIGPIPE, SIG_IGN);

    zc::ContainerShape shape;
    try {
        shape = zc::container_shape(kImage, kMemory, "", zc::exec_settings_from_env());
    } catch (const std::exception& e) {  // a bad RUN_* value, named in the message
        fmt::print(stderr, "{}\n", e.what());
        return 1;
    }

    std::vector<double> checked_ms;
    std::vector<double> plain_ms;
    std::vector<double> ready_ms;
    for (int round = 0; round < rounds; ++round) {
        std::optional<Box> checked;
        std::optional<Box> plain;
        try {
            checked.emplace(start_box(shape, true));
            plain.emplace(start_box(shape, false));
            await_running({&*checked, &*plain});
            // Every other round the plain side goes first.
            const bool checked_first = round % 2 == 0;
            for (const bool is_checked : {checked_first, !checked_first}) {
                Box& box = is_checked ? *checked : *plain;
                const Timed timed = timed_run(box, is_checked);
                (is_checked ? checked_ms : plain_ms).push_back(timed.total);
                if (is_checked) ready_ms.push_back(timed.ready);
                finish(box);
                std::this_thread::sleep_for(kBetweenSides);
            }
        } catch (const Failure& failure) {
            fmt::print(stderr, "round {}: {}\n", round + 1, failure.what);
            for (auto* box : {&checked, &plain}) {
                if (!*box) continue;
                remove_quietly((*box)->name);
                finish(**box);
            }
            return 1;
        }
    }

    const double checked_median = median(checked_ms);
    const double plain_median = median(plain_ms);
    fmt::print(
        "{{\"rounds\": {}, \"image\": \"{}\", \"memory\": \"{}\", \"script\": \"{}\",\n"
        " \"checked\": {{\"ms\": {}, \"median_ms\": {:.3f},\n"
        "             \"ready_ms\": {}, \"ready_median_ms\": {:.3f}}},\n"
        " \"plain\": {{\"ms\": {}, \"median_ms\": {:.3f}}},\n"
        " \"ratio\": {:.4f}, \"difference_ms\": {:.3f}}}\n",
        rounds, kImage, kMemory, kScript, json_list(checked_ms), checked_median,
        json_list(ready_ms), median(ready_ms), json_list(plain_ms), plain_median,
        checked_median / plain_median, checked_median - plain_median);
    return 0;
}
