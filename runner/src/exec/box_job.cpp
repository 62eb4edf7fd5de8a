#include "exec/box_job.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "box/frame.hpp"
#include "exec/collect.hpp"
#include "exec/container_end.hpp"
#include "exec/detached.hpp"
#include "exec/live_containers.hpp"
#include "exec/pipe.hpp"
#include "exec/process.hpp"
#include "exec/run_timer.hpp"
#include "exec/uuid.hpp"
#include "exec/warm_pool.hpp"
#include "log/log.hpp"
#include "text/os_error.hpp"

namespace zembo_compiler {

namespace {

using zembo_box::Frame;
using zembo_box::FrameKind;

// A box started ahead answers a probe within milliseconds; one that has not after this is
// taken for dead (paused, or its engine stuck) and the run starts a box of its own.
constexpr std::chrono::milliseconds kWarmAnswerWait{3000};
// The service removes a box this much after its run's limit at the latest, whether it was
// started for the run or ahead: the agent ends it itself at each step's limit.
constexpr std::int64_t kRemovalMargin = 5;
// A box that serves another run answers its reset within milliseconds (tens under gVisor);
// one that has not after this is removed.
constexpr std::chrono::milliseconds kResetWait{10000};
// The engine's words on standard error are a few lines; past this they are dropped.
constexpr std::size_t kBoxErrMost = 65536;

// The client's two streams: frames on standard output, the engine's words on standard
// error.
class BoxStreams {
public:
    BoxStreams(int out_fd, int err_fd) : out_fd_(out_fd), err_fd_(err_fd) {}

    struct Ended {};      // standard output ended (standard error read to its end too)
    struct WaitedOut {};  // `wait_ms` passed first
    struct BadFrame {};   // what came is not frames of the box
    using Next = std::variant<Frame, Ended, WaitedOut, BadFrame, int>;

    // The next frame; a negative `wait_ms` waits as long as it takes.
    Next next(int wait_ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        while (true) {
            zembo_box::ReadResult got = reader_.next();
            if (auto* frame = std::get_if<Frame>(&got)) return std::move(*frame);
            if (std::holds_alternative<zembo_box::ReadFault>(got)) return BadFrame{};
            if (!out_open_) {
                if (reader_.finish()) return BadFrame{};
                if (const int error = drain_err(); error != 0) return error;
                return Ended{};
            }
            int timeout = -1;
            if (wait_ms >= 0) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) return WaitedOut{};
                timeout = static_cast<int>(left.count());
            }
            std::array<pollfd, 2> polled{{{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}}};
            const nfds_t count = err_open_ ? 2 : 1;
            const int ready = ::poll(polled.data(), count, timeout);
            if (ready < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            if (ready == 0) continue;
            if (count == 2 && polled[1].revents != 0) {
                if (const int error = read_err(); error != 0) return error;
            }
            if (polled[0].revents != 0) {
                const ssize_t got_bytes = ::read(out_fd_, buffer_.data(), buffer_.size());
                if (got_bytes < 0) {
                    if (errno == EINTR || errno == EAGAIN) continue;
                    return errno;
                }
                if (got_bytes == 0) {
                    out_open_ = false;
                    continue;
                }
                reader_.feed(std::string_view(buffer_.data(), static_cast<std::size_t>(got_bytes)));
            }
        }
    }

    std::string& err() { return err_; }

private:
    int read_err() {
        const ssize_t got = ::read(err_fd_, buffer_.data(), buffer_.size());
        if (got < 0) return errno == EINTR || errno == EAGAIN ? 0 : errno;
        if (got == 0) {
            err_open_ = false;
            return 0;
        }
        const std::size_t room = kBoxErrMost - std::min(kBoxErrMost, err_.size());
        err_.append(buffer_.data(), std::min(room, static_cast<std::size_t>(got)));
        return 0;
    }

    int drain_err() {
        while (err_open_) {
            pollfd polled{err_fd_, POLLIN, 0};
            if (::poll(&polled, 1, -1) < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            if (const int error = read_err(); error != 0) return error;
        }
        return 0;
    }

    int out_fd_;
    int err_fd_;
    bool out_open_ = true;
    bool err_open_ = true;
    zembo_box::FrameReader reader_{zembo_box::Direction::out_of_box};
    std::string err_;
    std::array<char, 65536> buffer_{};
};

// What is left of a run once its job is over: the rest of the container's output, its end,
// the client's reaping and the timer's end. The timer keeps guarding the container until
// then. The box's input closes here, when nothing holds it any more.
struct Teardown {
    std::string name;
    std::shared_ptr<PipedChild> client;
    std::shared_ptr<Fd> input;
    std::shared_ptr<RunTimer> timer;
    std::shared_ptr<RunInProgress> in_progress;  // none for a container the run gave up on
    std::shared_ptr<ContainerEnd> end;

    void operator()() const {
        discard(client->stdout_pipe.get(), client->stderr_pipe.get());
        client->stdout_pipe.reset();
        client->stderr_pipe.reset();
        client->child.wait();
        timer->finish();
        note_gone(name);
        // Its place among the runs in progress goes only now, with its container.
        if (in_progress) in_progress->leave();
        end->mark_ended();
    }
};

// Leaves the container's end to a thread of its own, which the run's thread can wait for.
void end_later(Teardown teardown) {
    auto end = teardown.end;
    // The input is the feeder's and the teardown's no more: once both let go the agent sees
    // it end (it has ended its job already, or ends everything now).
    teardown.input.reset();
    if (start_detached("teardown", teardown)) teardown();
    note_container_end(std::move(end));
}

void remove_soon(const std::string& name) {
    if (start_detached("remover", [name] { remove_container(name); })) {
        remove_container(name);
    }
}

// A container with its client, the timer that removes it, and its input, which stays open
// while the job runs: the agent ends everything when its input ends.
struct Launched {
    std::string name;
    std::shared_ptr<PipedChild> client;
    std::shared_ptr<Fd> input;
    std::shared_ptr<RunTimer> timer;
};

// Starts the timer of `name`, then the client (a warm container's, or a new one).
std::variant<Launched, RunError> launch(std::string name, std::optional<PipedChild> warm_client,
                                        const ContainerShape& shape, std::int32_t timeout) {
    auto timer = std::make_shared<RunTimer>();
    const std::int64_t removal =
        std::min<std::int64_t>(static_cast<std::int64_t>(timeout) + kRemovalMargin, INT32_MAX);
    note_live(name, LiveClock::now() + std::chrono::seconds(removal));
    if (auto failure = start_detached("timer", [name, timer, removal] {
            timer->run(name, static_cast<std::int32_t>(removal));
        })) {
        // A warm container ends as its client goes: its input closes, its agent ends.
        note_gone(name);
        return RunError{RunFailure::no_thread, std::move(*failure)};
    }
    std::variant<PipedChild, int> started =
        warm_client ? std::variant<PipedChild, int>(std::move(*warm_client))
                    : spawn_piped(docker_run_command(shape, name));
    if (auto* error = std::get_if<int>(&started)) {
        // The timer is left to run out; its removal finds nothing.
        note_gone(name);
        std::string text = text::os_error_text(*error);
        fmt::print(stdout, "error:{}\n", text);
        std::fflush(stdout);
        return RunError{RunFailure::docker_unstartable, std::move(text)};
    }
    auto client = std::make_shared<PipedChild>(std::move(std::get<PipedChild>(started)));
    timer->guard_client(client->child.pid());
    if (!client->stdin_pipe) {
        note_gone(name);
        return RunError{RunFailure::no_stdin, "Failed to open stdin"};
    }
    auto input = std::make_shared<Fd>(std::move(client->stdin_pipe));
    return Launched{std::move(name), std::move(client), std::move(input), std::move(timer)};
}

// Writes the job on a thread of its own (it may be larger than a pipe holds, and the agent
// reads it while the run's thread reads the frames), then what the control gives while the
// job runs, and lets go of the input after.
std::optional<RunError> feed(const Launched& box, std::shared_ptr<const std::string> bytes,
                             std::shared_ptr<BoxJobControl> control) {
    auto input = box.input;
    auto failure = start_detached("feeder", [input, bytes, control] {
        // A box that ended leaves the pipe without a reader: EPIPE, not the signal.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        int error = write_all(input->get(), *bytes);
        while (error == 0 && control) {
            std::optional<std::string> frames = control->next_frames();
            if (!frames) break;
            error = write_all(input->get(), *frames);
        }
        if (error != 0 && error != EPIPE) {
            fmt::print(stderr, "Failed to write to stdin: {}\n", text::os_error_text(error));
        }
    });
    if (failure) return RunError{RunFailure::no_thread, std::move(*failure)};
    return std::nullopt;
}

// A box the run could not give its job: its input closes, so its agent ends, and the run
// waits for its client.
void end_now(Launched& box) {
    box.input.reset();
    box.client->stdout_pipe.reset();
    box.client->stderr_pipe.reset();
    box.client->child.wait();
    box.timer->finish();
    note_gone(box.name);
}

Teardown teardown_of(const Launched& box, std::shared_ptr<RunInProgress> in_progress) {
    return Teardown{box.name,
                    box.client,
                    box.input,
                    box.timer,
                    std::move(in_progress),
                    std::make_shared<ContainerEnd>()};
}

// A box whose run is over and that may serve another: on a thread of its own, its agent is
// told to reset it and, once it says it is as new, the box goes back to the warm pool;
// otherwise it is removed. The run is answered meanwhile.
struct Reuse {
    ContainerShape shape;
    Launched box;
    BoxStreams streams;
    std::shared_ptr<RunInProgress> in_progress;
    std::uint32_t runs_done;
    std::chrono::steady_clock::time_point born;
    std::shared_ptr<ContainerEnd> end = std::make_shared<ContainerEnd>();

    void operator()() {
        // Its own end of the input: the feeder's copy goes with the feeder.
        Fd input(::fcntl(box.input->get(), F_DUPFD_CLOEXEC, 0));
        box.input.reset();
        // What the engine said during the run went into its answer: only what comes now counts.
        streams.err().clear();
        bool ready = false;
        std::string why = "no answer";
        if (input && write_all(input.get(), zembo_box::encode_frame(FrameKind::reset, "")) == 0) {
            BoxStreams::Next answer = streams.next(static_cast<int>(kResetWait.count()));
            const auto* frame = std::get_if<Frame>(&answer);
            ready = frame && frame->kind == FrameKind::ready && streams.err().empty();
            const auto error = frame && frame->kind == FrameKind::error
                                   ? zembo_box::decode_error(frame->payload)
                                   : std::nullopt;
            if (error) why = error->message + ": " + error->subject;
        }
        if (!ready || box.timer->fired()) {
            LOG_WARN("zembo_compiler::exec", "container {} was not reset ({}); removing it",
                     box.name, why);
            note_reset_failed(shape);
            input.reset();
            remove_container(box.name);
            Teardown{box.name, box.client, nullptr, box.timer, in_progress, end}();
            return;
        }
        box.timer->finish();
        note_gone(box.name);
        PipedChild client = std::move(*box.client);
        client.stdin_pipe = std::move(input);
        give_back_warm(shape, WarmContainer{box.name, std::move(client), runs_done, born});
        in_progress->leave();
        end->mark_ended();
    }
};

void reset_later(Reuse reuse) {
    note_reset_begun(reuse.shape);
    auto shared = std::make_shared<Reuse>(std::move(reuse));
    note_container_end(shared->end);
    if (start_detached("resetter", [shared] { (*shared)(); })) (*shared)();
}

}  // namespace

ShellEnd step_end_of(const zembo_box::StepEnd& end) {
    if (end.signal) return ShellEnd{std::nullopt, *end.signal};
    if (end.exit_status) return shell_end(*end.exit_status);
    return ShellEnd{};
}

void BoxJobControl::send_input(std::string bytes) {
    const std::string frame = zembo_box::encode_frame(
        FrameKind::stdin_data, zembo_box::encode(zembo_box::StdinData{std::move(bytes)}));
    std::lock_guard lock(mutex_);
    if (closed_) return;
    (reached_ >= input_step_ ? ready_ : held_) += frame;
    changed_.notify_all();
}

void BoxJobControl::end_input() {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    (reached_ >= input_step_ ? ready_ : held_) += zembo_box::encode_frame(FrameKind::stdin_end, "");
    changed_.notify_all();
}

void BoxJobControl::send_signal(int signal) {
    const std::string frame = zembo_box::encode_frame(
        FrameKind::signal,
        zembo_box::encode(zembo_box::SignalSend{static_cast<std::uint32_t>(signal)}));
    std::lock_guard lock(mutex_);
    if (closed_) return;
    ready_ += frame;
    changed_.notify_all();
}

void BoxJobControl::abort() {
    std::string name;
    {
        std::lock_guard lock(mutex_);
        if (aborted_) return;
        aborted_ = true;
        // A job that is over ends its container itself.
        if (!closed_) name = name_;
        changed_.notify_all();
    }
    // The engine takes its time: the caller (an I/O thread) does not wait for it.
    if (!name.empty()) remove_soon(name);
}

bool BoxJobControl::aborted() const {
    std::lock_guard lock(mutex_);
    return aborted_;
}

void BoxJobControl::attach(const std::string& name) {
    bool remove = false;
    {
        std::lock_guard lock(mutex_);
        name_ = name;
        remove = aborted_;
    }
    if (remove) remove_soon(name);
}

void BoxJobControl::set_input_step(std::uint32_t step) {
    std::lock_guard lock(mutex_);
    input_step_ = step;
}

void BoxJobControl::reached(std::uint32_t step) {
    std::lock_guard lock(mutex_);
    reached_ = std::max(reached_, step);
    if (reached_ >= input_step_ && !held_.empty()) {
        ready_ += held_;
        held_.clear();
        changed_.notify_all();
    }
}

std::optional<std::string> BoxJobControl::next_frames() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return closed_ || aborted_ || !ready_.empty(); });
    if (closed_ || aborted_) return std::nullopt;
    return std::exchange(ready_, std::string());
}

void BoxJobControl::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.clear();
    held_.clear();
    changed_.notify_all();
}

std::variant<BoxJobResult, RunError> run_box_job(const ContainerShape& shape,
                                                 const zembo_box::Job& job,
                                                 std::int32_t limit_seconds) {
    return run_box_job(shape, job, limit_seconds, BoxJobHooks{});
}

std::variant<BoxJobResult, RunError> run_box_job(const ContainerShape& shape,
                                                 const zembo_box::Job& job,
                                                 std::int32_t limit_seconds,
                                                 const BoxJobHooks& hooks) {
    const std::shared_ptr<BoxJobControl>& control = hooks.control;
    // Whatever way the job ends, its input thread stops waiting for more.
    struct Closer {
        BoxJobControl* control;
        ~Closer() {
            if (control) control->close();
        }
    } closer{control.get()};
    if (control && control->aborted()) {
        return RunError{RunFailure::read_failed, "The run was ended before its box started"};
    }
    auto job_bytes = std::make_shared<const std::string>(
        zembo_box::encode_frame(FrameKind::job, zembo_box::encode(job)));

    // A box of the same shape that was started ahead and said it was ready, if there is one:
    // the run then skips creating one, once its agent has said again that it is fresh. A job
    // that takes no input while it runs follows the probe at once, without waiting for the
    // answer: an agent that does not find its box fresh says so and ends without reading
    // further, and the job goes to a box of the run's own. (A round trip through the
    // engine's attached streams saved.)
    auto in_progress = std::make_shared<RunInProgress>();
    std::optional<Launched> run;
    std::optional<BoxStreams> streams;
    // The runs the box has served before this one, and its start.
    std::uint32_t runs_done = 0;
    auto born = std::chrono::steady_clock::now();
    if (std::optional<WarmContainer> warm = in_progress->take_warm(shape)) {
        runs_done = warm->runs_done;
        born = warm->born;
        auto launched =
            launch(std::move(warm->name), std::move(warm->client), shape, limit_seconds);
        if (auto* error = std::get_if<RunError>(&launched)) return std::move(*error);
        Launched& box = std::get<Launched>(launched);
        if (control) control->attach(box.name);
        BoxStreams warm_streams(box.client->stdout_pipe.get(), box.client->stderr_pipe.get());
        // The probe is five bytes: far less than the pipe holds.
        const int wrote =
            write_all(box.input->get(), zembo_box::encode_frame(FrameKind::probe, ""));
        // A job given input while it runs waits for the answer: its feeder goes on writing
        // what the control gives, which must reach the box that runs it and no other.
        const bool job_behind_probe = wrote == 0 && !control;
        if (job_behind_probe) {
            if (auto failure = feed(box, job_bytes, nullptr)) {
                end_now(box);
                return std::move(*failure);
            }
        }
        auto answer = wrote == 0 ? warm_streams.next(static_cast<int>(kWarmAnswerWait.count()))
                                 : BoxStreams::Next(wrote);
        const auto* frame = std::get_if<Frame>(&answer);
        if (frame && frame->kind == FrameKind::ready && warm_streams.err().empty()) {
            if (!job_behind_probe) {
                if (auto failure = feed(box, job_bytes, control)) {
                    end_now(box);
                    return std::move(*failure);
                }
            }
            run = std::move(box);
            streams.emplace(std::move(warm_streams));
        } else {
            runs_done = 0;
            born = std::chrono::steady_clock::now();
            // Removed, paused or used while it waited: a box of the run's own gives the
            // answer a cold run gives.
            LOG_WARN("zembo_compiler::exec", "waiting container {} could not run; starting one",
                     box.name);
            remove_soon(box.name);
            end_later(teardown_of(box, nullptr));
        }
    }
    BoxJobResult result;
    result.steps.resize(job.steps.size());
    if (!run) {
        // A caller that gave up while the waiting box was tried starts no box of its own.
        if (control && control->aborted()) {
            return RunError{RunFailure::read_failed, "The run was ended before its box started"};
        }
        auto launched = launch(new_uuid_v4(), std::nullopt, shape, limit_seconds);
        if (auto* error = std::get_if<RunError>(&launched)) return std::move(*error);
        run = std::move(std::get<Launched>(launched));
        if (control) control->attach(run->name);
        // The agent reads the job once it has found its box fresh and said so.
        if (auto failure = feed(*run, job_bytes, control)) {
            end_now(*run);
            return std::move(*failure);
        }
        streams.emplace(run->client->stdout_pipe.get(), run->client->stderr_pipe.get());
        // Until the agent speaks, only the engine does: what it says (an image it cannot
        // find, a runtime it does not know) is part of the answer.
        auto answer = streams->next(-1);
        const auto* frame = std::get_if<Frame>(&answer);
        if (frame && frame->kind == FrameKind::error) {
            // A box just made is empty: its agent could not take the run.
            end_later(teardown_of(*run, nullptr));
            return RunError{RunFailure::docker_unstartable,
                            "The new container could not start the run"};
        }
        if (frame && frame->kind == FrameKind::ready) {
            result.started = true;
        } else if (std::holds_alternative<BoxStreams::Ended>(answer)) {
            result.box_err = std::move(streams->err());
            streams.reset();
        } else {
            remove_soon(run->name);
            end_later(teardown_of(*run, nullptr));
            return RunError{RunFailure::read_failed,
                            "Failed to read stdout: the box did not start its agent"};
        }
    } else {
        result.started = true;
    }

    // The job's frames, until the step after which nothing follows, an error, or the box's
    // end.
    bool over = false;
    std::optional<RunError> failed;
    while (streams && !over) {
        BoxStreams::Next next = streams->next(-1);
        if (std::holds_alternative<BoxStreams::Ended>(next)) {
            result.ended_early = true;
            break;
        }
        if (const int* error = std::get_if<int>(&next)) {
            failed = RunError{RunFailure::read_failed,
                              "Failed to read stdout: " + text::os_error_text(*error)};
            break;
        }
        const Frame* frame = std::get_if<Frame>(&next);
        const std::optional<zembo_box::Payload> payload =
            frame ? zembo_box::decode_payload(*frame) : std::nullopt;
        if (!payload) {
            failed = RunError{RunFailure::read_failed,
                              "Failed to read stdout: a frame the service cannot read"};
            break;
        }
        if (const auto* chunk = std::get_if<zembo_box::Chunk>(&*payload)) {
            if (chunk->step < result.steps.size()) {
                const bool is_stdout = frame->kind == FrameKind::stdout_chunk;
                if (hooks.on_chunk) {
                    hooks.on_chunk(chunk->step, is_stdout, chunk->bytes);
                } else {
                    BoxStep& step = result.steps[chunk->step];
                    (is_stdout ? step.out : step.err).append(chunk->bytes);
                }
            }
        } else if (const auto* end = std::get_if<zembo_box::StepEnd>(&*payload)) {
            if (end->step < result.steps.size()) {
                result.steps[end->step].end = *end;
                if (hooks.on_step_end) hooks.on_step_end(*end);
            }
            // The next step runs: input held for it may go.
            if (control) control->reached(end->step + 1);
            over = end->job_over;
        } else if (const auto* error = std::get_if<zembo_box::ErrorReport>(&*payload)) {
            result.error = *error;
            over = true;
        }
    }
    if (streams) result.box_err = std::move(streams->err());

    // A box of more than one run that ended its job as a job ends serves the next run of
    // its shape once reset: any error frame, a failure here or the run's limit ends it. A
    // job given input while it ran is never followed by another in its box: its feeder may
    // still be writing what its client sent last. Without a running pool nothing would keep
    // the box, nor reap its client: it ends as a box of one run does.
    if (over && !failed && !result.error && runs_done + 1 < shape.runs && streams &&
        !run->timer->fired() && !control && warm_pool_on()) {
        reset_later(
            Reuse{shape, std::move(*run), std::move(*streams), in_progress, runs_done + 1, born});
        return result;
    }
    if (over || failed) {
        // The job is over: answer now, and let the container's end, which the engine takes
        // its time over, happen after the answer.
        // A job whose last step was cut at its cap wanted nothing more of its box: it is
        // removed at once, as the engine would otherwise take its time over a box that
        // still drains output on its way out.
        const auto& last = result.steps.empty() ? std::nullopt : result.steps.back().end;
        if (failed || (last && (last->stdout_truncated || last->stderr_truncated))) {
            remove_soon(run->name);
        }
        result.timed_out =
            run->timer->fired() ||
            (result.error && result.error->code == zembo_box::ErrorCode::box_deadline);
        end_later(teardown_of(*run, in_progress));
        if (failed) return std::move(*failed);
        return result;
    }

    // The box ended before the job was over: the run ends with the container.
    run->input.reset();
    run->client->stdout_pipe.reset();
    run->client->stderr_pipe.reset();
    const int wait_error = run->client->child.wait();
    note_gone(run->name);
    if (wait_error != 0) {
        return RunError{RunFailure::read_failed,
                        "Failed to read stdout: " + text::os_error_text(wait_error)};
    }
    // The container has ended: the timer wakes and, unless the limit came first, removes
    // nothing.
    result.timed_out = run->timer->finish();
    // The agent ends the box itself, and with status 0. A box that took the job and then
    // ended otherwise, before the job was over, was ended from outside.
    const std::optional<int> status = run->client->child.status();
    result.ended_early = result.started && status && *status != 0;
    return result;
}

}  // namespace zembo_compiler
