#include "agent.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "box_files.hpp"
#include "saved_state.hpp"
#include "spawn.hpp"
#include "step_env.hpp"
#include "sysv_ipc.hpp"

extern char** environ;

namespace zembo_box {

namespace {

// Output waiting for the service beyond this stops the reading of the steps' streams until
// it has gone: a service that reads slowly slows the program, never the agent's memory.
constexpr std::size_t kQueueMost = 1 << 20;
// How long the agent waits for its last frames to be taken before it exits.
constexpr int kFlushMs = 2000;

std::uint64_t micros(std::chrono::steady_clock::duration duration) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(duration).count());
}

}  // namespace

Agent::Agent(Options options, Channel& channel, Reaper& reaper)
    : options_(std::move(options)), channel_(channel), reaper_(reaper) {
    if (::geteuid() == 0) step_user_ = options_.step_user;
    environment_ = step_environment(environ, step_user_, options_.passwd);
    for (std::string& entry : environment_) environment_pointers_.push_back(entry.data());
    environment_pointers_.push_back(nullptr);
    box_deadline_ = Clock::now() + options_.box_limit;
    places_ = options_.writable;
    jobs_left_ = options_.runs;
    if (options_.runs > 1) {
        for (const std::string& place : options_.cleared) {
            struct stat st {};
            if (::stat(place.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) places_.push_back(place);
        }
        // Queues a reset could not list are never made.
        struct stat st {};
        no_queues_ = ::stat(options_.queues.c_str(), &st) != 0 || !S_ISDIR(st.st_mode);
    }
}

std::optional<ErrorReport> Agent::not_fresh() const {
    if (const auto used = first_not_empty(places_)) {
        return ErrorReport{ErrorCode::stale_box, "a writable folder is not empty", *used};
    }
    if (options_.runs == 1) return std::nullopt;
    if (reaper_.others_left()) {
        return ErrorReport{ErrorCode::stale_box, "a process is left", "processes"};
    }
    // In a box (the agent is process 1) the IPC namespace is the box's: nothing may be left
    // in it. On a host only the step user's objects are the box's.
    if (const auto left = ipc_object_left(step_user_, ::getpid() == 1)) {
        return ErrorReport{ErrorCode::stale_box, "an IPC object is left", *left};
    }
    return std::nullopt;
}

int Agent::run() {
    // Ready only as a new box is: nothing in the writable folders.
    if (const auto stale = not_fresh()) {
        channel_.send_value(FrameKind::error, *stale);
        return stop(0);
    }
    channel_.send_value(FrameKind::ready, Ready{});
    while (true) {
        // A box of more than one run waits for its reset once its job is over.
        if (job_over_ && !step_ && jobs_left_ == 0) return stop(exit_status_);
        // 1. What to wait for.
        std::vector<pollfd> polled;
        polled.push_back({reaper_.fd(), POLLIN, 0});
        polled.push_back(
            {channel_.in_fd(), static_cast<short>(channel_.in_open() ? POLLIN : 0), 0});
        polled.push_back(
            {channel_.out_fd(), static_cast<short>(channel_.queued() > 0 ? POLLOUT : 0), 0});
        const bool room = channel_.queued() < kQueueMost;
        // The step whose pipes are polled: a job that comes in this round starts one the
        // poll did not look at.
        const std::int64_t polled_step = step_ ? std::int64_t{step_->index} : -1;
        if (step_) {
            for (Stream& stream : step_->streams) {
                polled.push_back({stream.fd.get(), static_cast<short>(room ? POLLIN : 0), 0});
            }
            const bool feed = step_->in && !step_->pending.empty();
            polled.push_back({step_->in.get(), static_cast<short>(feed ? POLLOUT : 0), 0});
        }
        Clock::time_point wake = box_deadline_;
        if (step_ && !step_->status) wake = std::min(wake, step_->deadline);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now());
        const int timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));

        // 2. Wait. Descriptors of -1 (a stream that ended) are skipped by poll.
        if (::poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) {
            channel_.send_error(ErrorCode::internal, std::strerror(errno), "poll");
            return stop(5);
        }
        const auto now = Clock::now();
        if (now >= box_deadline_) {
            channel_.send_error(ErrorCode::box_deadline, "the box's limit has passed");
            return stop(4);
        }

        // 3. Ends of children, the service's frames and its reading.
        if (polled[0].revents != 0) {
            reaper_.reap_ended(step_ ? step_->usage : between_steps_,
                               [this](pid_t pid, int status) { on_reaped(pid, status); });
        }
        // POLLERR comes whatever was asked: the reader of the frames has gone, and nobody is
        // left to report to.
        if ((polled[2].revents & POLLERR) != 0 ||
            (polled[2].revents != 0 && !channel_.write_out())) {
            return stop(0);
        }
        if (polled[1].revents != 0) {
            const bool open = channel_.read_in();
            if (take_frames() == Next::exit) return stop(exit_status_);
            if (!open) {
                if (channel_.reader().finish()) {
                    channel_.send_error(ErrorCode::bad_frame, "the input ended inside a frame",
                                        fault_name(ReadFault::truncated));
                    return stop(3);
                }
                return stop(0);
            }
        }

        // 4. The step: its streams, its input, its limit and its end.
        if (!step_) continue;
        if (polled_step == std::int64_t{step_->index}) {
            for (std::size_t at = 0; at < step_->streams.size(); ++at) {
                if (polled[3 + at].revents != 0) read_stream(step_->streams[at]);
            }
            if (polled[5].revents != 0) write_input(polled[5].revents);
        }
        if (!step_->status && Clock::now() >= step_->deadline) {
            step_->timed_out = true;
            step_->ended = Clock::now();
            end_step_processes();
        }
        // Once its shell has ended, what it left running ends too.
        if (step_->status && !step_->all_ended) end_step_processes();
        if (step_->all_ended && !step_->streams[0].fd && !step_->streams[1].fd) {
            finish_step();
            if (!job_over_ && start_step() == Next::exit) return stop(exit_status_);
        }
    }
}

Agent::Next Agent::take_frames() {
    while (true) {
        ReadResult got = channel_.reader().next();
        if (std::holds_alternative<NeedMore>(got)) return Next::go_on;
        if (const auto* fault = std::get_if<ReadFault>(&got)) {
            channel_.send_error(ErrorCode::bad_frame, "a frame the agent cannot read",
                                fault_name(*fault));
            exit_status_ = 3;
            return Next::exit;
        }
        if (take_frame(std::move(std::get<Frame>(got))) == Next::exit) return Next::exit;
    }
}

Agent::Next Agent::take_frame(Frame frame) {
    const std::optional<Payload> payload = decode_payload(frame);
    if (!payload) {
        channel_.send_error(ErrorCode::bad_payload, "a payload that does not decode",
                            kind_name(frame.kind));
        exit_status_ = 3;
        return Next::exit;
    }
    switch (frame.kind) {
        case FrameKind::job:
            if (job_) {
                channel_.send_error(ErrorCode::unexpected_frame, "this box has a job already",
                                    kind_name(frame.kind));
                return Next::go_on;
            }
            return take_job(std::get<Job>(*payload));
        case FrameKind::stdin_data:
            // Input for a step whose input has ended, or that has ended, goes nowhere.
            if (step_ && step_->in && step_->input_open) {
                step_->pending.append(std::get<StdinData>(*payload).bytes);
            }
            return Next::go_on;
        case FrameKind::stdin_end:
            if (step_ && step_->input_open) {
                step_->input_open = false;
                if (step_->pending.empty()) step_->in.reset();
            }
            return Next::go_on;
        case FrameKind::signal: {
            const std::uint32_t signal = std::get<SignalSend>(*payload).signal;
            if (signal == 0 || signal >= static_cast<std::uint32_t>(NSIG)) {
                channel_.send_error(ErrorCode::bad_payload, "no such signal",
                                    std::to_string(signal));
                return Next::go_on;
            }
            // To the step's process group; a step that has ended has none.
            if (step_ && !step_->status) ::kill(-step_->pid, static_cast<int>(signal));
            return Next::go_on;
        }
        case FrameKind::reset:
            if (options_.runs == 1 || jobs_left_ == 0) {
                channel_.send_error(ErrorCode::not_supported, "this box serves no more jobs",
                                    kind_name(frame.kind));
                return Next::go_on;
            }
            if (job_ && (!job_over_ || step_)) {
                channel_.send_error(ErrorCode::unexpected_frame, "the job still runs",
                                    kind_name(frame.kind));
                return Next::go_on;
            }
            return take_reset();
        case FrameKind::probe:
            // A box started ahead is asked before it is given a job: still waiting, and
            // still as new (the same check as at the start and at the job).
            if (job_) {
                channel_.send_error(ErrorCode::unexpected_frame, "this box has a job already",
                                    kind_name(frame.kind));
                return Next::go_on;
            }
            if (const auto stale = not_fresh()) {
                channel_.send_value(FrameKind::error, *stale);
                exit_status_ = 0;
                return Next::exit;
            }
            channel_.send_value(FrameKind::ready, Ready{});
            return Next::go_on;
        default:
            // The reader takes only the kinds that come in.
            return Next::go_on;
    }
}

Agent::Next Agent::take_job(Job job) {
    // A box that is not as new (something left in a writable folder) runs nothing.
    if (const auto stale = not_fresh()) {
        channel_.send_value(FrameKind::error, *stale);
        exit_status_ = 0;
        return Next::exit;
    }
    --jobs_left_;
    if (auto fault = write_files(options_.workdir, job.files, step_user_)) {
        channel_.send_error(fault->code, fault->message, fault->name);
        exit_status_ = fault->code == ErrorCode::bad_file ? 0 : 5;
        return Next::exit;
    }
    total_left_ = job.total_cap;
    job_ = std::move(job);
    // The files are on disk: the agent keeps only what the steps still need.
    job_->files.clear();
    if (job_->steps.empty()) {
        job_over_ = true;
        return Next::go_on;
    }
    return start_step();
}

Agent::Next Agent::start_step() {
    const auto index = static_cast<std::uint32_t>(next_step_);
    StepSpec& spec = job_->steps[next_step_++];
    if (spec.time_limit_ms == 0) {
        // No time at all: the step does not start.
        StepEnd end;
        end.step = index;
        end.timed_out = true;
        end.job_over = spec.gate || next_step_ == job_->steps.size();
        channel_.send_value(FrameKind::step_end, end);
        job_over_ = end.job_over;
        return job_over_ ? Next::go_on : start_step();
    }
    if (job_->saved_cap && !prepare_box(spec)) return Next::exit;
    const auto started = Clock::now();
    auto spawned = spawn_step(spec.script, options_.workdir, step_user_,
                              environment_pointers_.data(), no_queues_);
    if (const int* error = std::get_if<int>(&spawned)) {
        channel_.send_error(ErrorCode::start_failed, std::strerror(*error), std::to_string(index));
        // The child that reported it is reaped with the rest.
        Usage ignored;
        reaper_.end_all(ignored, [](pid_t, int) {});
        exit_status_ = 5;
        return Next::exit;
    }
    StepProcess& process = std::get<StepProcess>(spawned);
    RunningStep& step = step_.emplace();
    step.index = index;
    step.pid = process.pid;
    step.in = std::move(process.in);
    step.pending = std::move(spec.input);
    step.input_open = spec.input_open;
    step.streams[0] = Stream{std::move(process.out), FrameKind::stdout_chunk};
    step.streams[1] = Stream{std::move(process.err), FrameKind::stderr_chunk};
    step.started = started;
    step.deadline = started + std::chrono::milliseconds(spec.time_limit_ms);
    spec.script.clear();
    if (step.pending.empty() && !step.input_open) step.in.reset();
    return Next::go_on;
}

Agent::Next Agent::take_reset() {
    const auto failed = [this](std::string message, std::string subject) {
        if (Clock::now() >= box_deadline_) {
            channel_.send_error(ErrorCode::box_deadline, "the box's limit has passed");
            exit_status_ = 4;
        } else {
            channel_.send_error(ErrorCode::reset_failed, std::move(message), std::move(subject));
            exit_status_ = 0;
        }
        return Next::exit;
    };
    // 1. Every process but the agent's own self: the job's steps have ended, and whatever a
    // step left (stopped, traced, in a session of its own) was ended with it; this ends
    // anything that is still there.
    Usage ignored;
    reaper_.end_all(ignored, [](pid_t, int) {});
    // 2. Every place a run can write emptied, as the step user, who owns what is in them
    // (restoring an empty state is emptying); then its System V objects (POSIX shared memory
    // and queues are files of /dev/shm and /dev/mqueue, emptied with them).
    if (auto fault = restore_state(places_, step_user_, empty_state(), box_deadline_)) {
        return failed(fault->message, fault->subject);
    }
    // Most runs make none: then no child is started for them (a fork costs gVisor's box
    // milliseconds).
    const bool in_box = ::getpid() == 1;
    if (ipc_object_left(step_user_, in_box)) {
        if (const int error = remove_ipc_objects(step_user_, box_deadline_); error != 0) {
            return failed(std::strerror(error), "ipc");
        }
    }
    // 3. The check a new box passes. Nothing of the job's environment, limits, umask or
    // folder was ever the agent's: each step is a process of its own, started from the
    // agent's own, which no step may change.
    if (auto stale = not_fresh()) return failed(stale->message, stale->subject);
    // 4. The agent forgets the job.
    job_.reset();
    next_step_ = 0;
    total_left_ = 0;
    step_.reset();
    job_over_ = false;
    saved_.reset();
    box_used_ = false;
    between_steps_ = Usage{};
    exit_status_ = 0;
    channel_.send_value(FrameKind::ready, Ready{});
    return Next::go_on;
}

bool Agent::prepare_box(const StepSpec& spec) {
    std::optional<StateFault> fault;
    if (!saved_) {
        // The gates that lead the job (the build) build on what the ones before them left;
        // the state is saved before the first step that is not one.
        if (spec.gate) return true;
        auto saved = save_state(options_.writable, step_user_, *job_->saved_cap, box_deadline_);
        if (auto* failed = std::get_if<StateFault>(&saved)) {
            fault = std::move(*failed);
        } else {
            saved_ = std::move(std::get<std::string>(saved));
        }
    } else if (box_used_) {
        // Every process of the last step has ended: nothing writes to the folders meanwhile.
        fault = restore_state(options_.writable, step_user_, *saved_, box_deadline_);
    }
    if (fault) {
        if (Clock::now() >= box_deadline_) {
            channel_.send_error(ErrorCode::box_deadline, "the box's limit has passed");
            exit_status_ = 4;
            return false;
        }
        channel_.send_error(fault->code, fault->message, fault->subject);
        exit_status_ = fault->code == ErrorCode::saved_too_large ? 0 : 5;
        return false;
    }
    box_used_ = true;
    return true;
}

void Agent::read_stream(Stream& stream) {
    std::array<char, 65536> buffer;
    const ssize_t got = ::read(stream.fd.get(), buffer.data(), buffer.size());
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (got <= 0) {
        stream.fd.reset();
        return;
    }
    const auto size = static_cast<std::uint64_t>(got);
    const std::uint64_t cap = job_->steps[step_->index].stream_cap;
    const std::uint64_t room = std::min(cap - std::min(cap, stream.kept), total_left_);
    const std::uint64_t taken = std::min(size, room);
    if (taken > 0) {
        channel_.send_value(stream.kind, Chunk{step_->index, std::string(buffer.data(), taken)});
        stream.kept += taken;
        total_left_ -= taken;
    }
    if (size > room) {
        // Past the cap nothing more is wanted of the step: it ends now.
        stream.truncated = true;
        if (!step_->status) step_->ended = Clock::now();
        if (!step_->all_ended) end_step_processes();
    }
}

void Agent::write_input(short revents) {
    RunningStep& step = *step_;
    if ((revents & POLLERR) != 0) {
        // The step closed its input (the error comes even when nothing waits to be
        // written): what it did not read, and what may still come, is dropped.
        step.pending.clear();
        step.in.reset();
        return;
    }
    while (step.in && !step.pending.empty()) {
        const ssize_t wrote = ::write(step.in.get(), step.pending.data(), step.pending.size());
        if (wrote > 0) {
            step.pending.erase(0, static_cast<std::size_t>(wrote));
            continue;
        }
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0 && errno == EAGAIN) return;
        // The step closed its input: what it did not read is dropped.
        step.pending.clear();
        step.in.reset();
    }
    if (step.pending.empty() && !step.input_open) step.in.reset();
}

void Agent::end_step_processes() {
    reaper_.end_all(
        step_->usage, [this](pid_t pid, int status) { on_reaped(pid, status); }, step_->pid);
    step_->all_ended = true;
    step_->in.reset();
    step_->pending.clear();
}

void Agent::on_reaped(pid_t pid, int status) {
    if (!step_ || pid != step_->pid || step_->status) return;
    step_->status = status;
    if (!step_->timed_out && step_->ended == Clock::time_point{}) step_->ended = Clock::now();
}

void Agent::finish_step() {
    RunningStep& step = *step_;
    const StepSpec& spec = job_->steps[step.index];
    StepEnd end;
    end.step = step.index;
    if (step.status && WIFEXITED(*step.status)) end.exit_status = WEXITSTATUS(*step.status);
    if (step.status && WIFSIGNALED(*step.status)) end.signal = WTERMSIG(*step.status);
    end.wall_us = micros(step.ended - step.started);
    end.cpu_us = step.usage.cpu_us;
    end.peak_memory_bytes = step.usage.peak_bytes;
    end.timed_out = step.timed_out;
    end.stdout_truncated = step.streams[0].truncated;
    end.stderr_truncated = step.streams[1].truncated;
    const bool whole =
        end.exit_status == 0 && !end.timed_out && !end.stdout_truncated && !end.stderr_truncated;
    end.job_over = (spec.gate && !whole) || next_step_ == job_->steps.size();
    channel_.send_value(FrameKind::step_end, end);
    job_over_ = end.job_over;
    step_.reset();
}

int Agent::stop(int exit_status) {
    reaper_.end_all(
        step_ ? step_->usage : between_steps_, [](pid_t, int) {}, step_ ? step_->pid : 0);
    step_.reset();
    channel_.flush(kFlushMs);
    return exit_status;
}

}  // namespace zembo_box
