#include "exec/warm_pool.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

#include "box/frame.hpp"
#include "box/payload.hpp"
#include "exec/detached.hpp"
#include "exec/env_number.hpp"
#include "exec/pipe.hpp"
#include "exec/run_timer.hpp"
#include "exec/uuid.hpp"

namespace zembo_compiler {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How often the keeper looks at the waiting containers when nothing wakes it.
constexpr auto kLookPeriod = 1s;
// After a warm start that failed, none of that shape for this long, doubling per failure
// up to the maximum; runs of the shape start cold meanwhile and report what the engine says.
constexpr auto kFirstBackoff = 2s;
constexpr auto kMaxBackoff = 60s;
// A container whose input was closed and that has not ended after this is removed by force.
constexpr auto kEndGrace = 10s;
// A run that finds no box waiting while boxes of its shape are being reset waits this long
// at most for one of them (a reset takes milliseconds, a new container hundreds) before it
// starts cold.
constexpr auto kResetAwaitMost = 250ms;

struct Waiting {
    std::string name;
    PipedChild client;
    Clock::time_point since = Clock::now();
    std::string said;  // what its agent said so far: its `ready` frame, or a part of it
    std::uint32_t runs_done = 0;
    Clock::time_point born = since;
};

// A box lives its shape's life at most (its agent ends it then); one that has lived half of
// it is retired while a run still has the time it needs.
bool too_old(const ContainerShape& shape, const Waiting& waiting, Clock::time_point now) {
    return now - waiting.born >= std::chrono::milliseconds(shape.life_ms / 2);
}

// What a healthy agent says once it has found its box fresh, and then nothing more.
const std::string& ready_frame() {
    static const std::string frame =
        zembo_box::encode_frame(zembo_box::FrameKind::ready, zembo_box::encode(zembo_box::Ready{}));
    return frame;
}

// A waiting container is alive while its client runs and has said nothing but its agent's
// `ready`: anything else (an engine's complaint, the agent's error) or a hang-up means the
// container is dead or about to be. Reads what the agent said meanwhile.
bool alive(Waiting& waiting) {
    std::array<pollfd, 2> fds{{{waiting.client.stdout_pipe.get(), POLLIN, 0},
                               {waiting.client.stderr_pipe.get(), POLLIN, 0}}};
    int ready = 0;
    do {
        ready = ::poll(fds.data(), fds.size(), 0);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0 || fds[1].revents != 0) return false;
    if (fds[0].revents != 0) {
        const std::string& whole = ready_frame();
        if (waiting.said.size() >= whole.size()) return false;
        std::array<char, 16> bytes;
        const std::size_t want = std::min(bytes.size(), whole.size() - waiting.said.size());
        const ssize_t got = ::read(waiting.client.stdout_pipe.get(), bytes.data(), want);
        if (got <= 0) return false;
        waiting.said.append(bytes.data(), static_cast<std::size_t>(got));
        if (!whole.starts_with(waiting.said)) return false;
    }
    return !waiting.client.child.exited();
}

bool said_ready(const Waiting& waiting) { return waiting.said == ready_frame(); }

struct Ending {
    Waiting waiting;
    Clock::time_point since;
    bool forced = false;
};

struct ShapePool {
    ContainerShape shape;
    std::list<Waiting> waiting;  // oldest first
    Clock::time_point last_wanted;
    Clock::time_point retry_at{};
    Clock::duration backoff = kFirstBackoff;
    std::size_t starting = 0;  // spawns decided but not yet in `waiting`
    // Taken by runs still in progress: each is replaced when its run ends.
    std::size_t held = 0;
    // Of the held ones, boxes being reset for another run; and the runs that wait for one.
    std::size_t resetting = 0;
    std::size_t awaiting = 0;
};

class Pool {
public:
    Pool() = default;
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    // At the process's exit the waiting containers go with it. A run answered before its
    // container ended has a thread that still reports here: it is waited for (it ends with
    // the container, by the run's time limit at the latest).
    ~Pool() {
        {
            std::unique_lock lock(mutex_);
            idle_.wait(lock, [this] { return running_ == 0; });
        }
        stop();
    }

    void start(const WarmSettings& settings) {
        stop();
        std::lock_guard lock(mutex_);
        settings_ = settings;
        stopping_ = false;
        if (settings_.per_shape == 0 || settings_.total == 0) return;
        keeper_ = std::thread([this] { keep(); });
    }

    void stop() {
        std::thread keeper;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            keeper = std::move(keeper_);
        }
        wake_.notify_all();
        if (keeper.joinable()) keeper.join();
        std::unique_lock lock(mutex_);
        for (ShapePool& pool : shapes_) retire_all(pool);
        shapes_.clear();
        // Every input is closed: wait for the containers to end, forcing the slow ones.
        while (!ending_.empty()) {
            lock.unlock();
            std::this_thread::sleep_for(50ms);
            lock.lock();
            reap_ended();
        }
    }

    std::optional<WarmContainer> take(const ContainerShape& shape) {
        std::unique_lock lock(mutex_);
        if (!keeper_.joinable() || stopping_) return std::nullopt;
        const auto now = Clock::now();
        auto found = find(shape);
        if (found == shapes_.end()) {
            shapes_.push_front(ShapePool{shape, {}, now});
        } else {
            // Most recently wanted first: it is filled first when the total is short.
            shapes_.splice(shapes_.begin(), shapes_, found);
        }
        shapes_.front().last_wanted = now;
        std::optional<WarmContainer> taken = take_ready(shapes_.front(), now);
        // None waits, but boxes of the shape are being reset and more than the runs that
        // wait for them already: one is soon as ready as a new container would be.
        const auto until = now + kResetAwaitMost;
        while (!taken && !stopping_) {
            auto pool = find(shape);
            if (pool == shapes_.end() || pool->resetting <= pool->awaiting) break;
            ++pool->awaiting;
            const bool in_time = wake_.wait_until(lock, until, [&] {
                auto again = find(shape);
                return stopping_ || again == shapes_.end() || again->resetting < again->awaiting ||
                       std::any_of(again->waiting.begin(), again->waiting.end(), said_ready);
            });
            pool = find(shape);
            if (pool == shapes_.end()) break;
            --pool->awaiting;
            if (auto ready = stopping_ ? std::nullopt : take_ready(*pool, Clock::now())) {
                taken.emplace(std::move(*ready));
            }
            if (!in_time) break;
        }
        lock.unlock();
        wake_.notify_all();
        return taken;
    }

    bool on() {
        std::lock_guard lock(mutex_);
        return keeper_.joinable() && !stopping_;
    }

    void reset_begun(const ContainerShape& shape) {
        std::lock_guard lock(mutex_);
        auto found = find(shape);
        if (found != shapes_.end()) ++found->resetting;
    }

    // A reset that failed: its box is not coming back.
    void reset_failed(const ContainerShape& shape) {
        {
            std::lock_guard lock(mutex_);
            reset_over(shape);
        }
        wake_.notify_all();
    }

    void give_back(const ContainerShape& shape, WarmContainer box) {
        Waiting waiting{std::move(box.name), std::move(box.client), Clock::now(),
                        ready_frame(),       box.runs_done,         box.born};
        {
            std::lock_guard lock(mutex_);
            reset_over(shape);
            auto found = find(shape);
            if (!keeper_.joinable() || stopping_ || found == shapes_.end() ||
                found->waiting.size() >= settings_.per_shape ||
                too_old(shape, waiting, Clock::now())) {
                retire(std::move(waiting));
            } else {
                // First in line: it has served runs of the shape already.
                found->waiting.push_front(std::move(waiting));
            }
        }
        // A run may be waiting for it.
        wake_.notify_all();
    }

    void run_started() {
        std::lock_guard lock(mutex_);
        ++running_;
    }

    // `took` is the shape of the container the run took, if it took one.
    void run_ended(const std::optional<ContainerShape>& took) {
        std::lock_guard lock(mutex_);
        --running_;
        if (took) {
            // The shape may have been dropped meanwhile (idle, or the pool restarted).
            auto found = find(*took);
            if (found != shapes_.end() && found->held > 0) --found->held;
        }
        // Under the lock: once it is released, the pool may be gone (the process's exit).
        wake_.notify_all();
        idle_.notify_all();
    }

    std::uint64_t looks() {
        std::lock_guard lock(mutex_);
        return looks_;
    }

    std::vector<std::string> names() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> names;
        for (const ShapePool& pool : shapes_) {
            for (const Waiting& waiting : pool.waiting) names.push_back(waiting.name);
        }
        return names;
    }

private:
    std::list<ShapePool>::iterator find(const ContainerShape& shape) {
        return std::find_if(shapes_.begin(), shapes_.end(),
                            [&](const ShapePool& pool) { return pool.shape == shape; });
    }

    // The oldest box of `pool` that is alive and has said it is ready; those still starting
    // wait on.
    std::optional<WarmContainer> take_ready(ShapePool& pool, Clock::time_point now) {
        for (auto it = pool.waiting.begin(); it != pool.waiting.end();) {
            if (!alive(*it)) {
                Waiting dead = std::move(*it);
                it = pool.waiting.erase(it);
                failed(pool, std::move(dead), now);
            } else if (said_ready(*it)) {
                pool.backoff = kFirstBackoff;
                ++pool.held;
                WarmContainer taken{std::move(it->name), std::move(it->client), it->runs_done,
                                    it->born};
                pool.waiting.erase(it);
                return taken;
            } else {
                ++it;
            }
        }
        return std::nullopt;
    }

    void reset_over(const ContainerShape& shape) {
        auto found = find(shape);
        if (found != shapes_.end() && found->resetting > 0) --found->resetting;
    }

    // The keeper: discards dead containers, drops idle shapes, refills the rest.
    void keep() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            const auto now = Clock::now();
            reap_ended();
            for (ShapePool& pool : shapes_) {
                for (auto it = pool.waiting.begin(); it != pool.waiting.end();) {
                    if (too_old(pool.shape, *it, now)) {
                        retire(std::move(*it));
                        it = pool.waiting.erase(it);
                        continue;
                    }
                    if (alive(*it)) {
                        ++it;
                        continue;
                    }
                    Waiting dead = std::move(*it);
                    it = pool.waiting.erase(it);
                    failed(pool, std::move(dead), now);
                }
            }
            for (auto it = shapes_.begin(); it != shapes_.end();) {
                if (now - it->last_wanted >= settings_.idle && it->starting == 0 && it->held == 0) {
                    retire_all(*it);
                    it = shapes_.erase(it);
                } else {
                    ++it;
                }
            }
            refill(lock, now);
            ++looks_;
            if (stopping_) break;
            wake_.wait_for(lock, kLookPeriod);
        }
    }

    // Starts what is missing, most recently wanted shapes first, within the total. The
    // clients are started without the lock: takers need not wait for them.
    void refill(std::unique_lock<std::mutex>& lock, Clock::time_point now) {
        if (running_ >= std::max<std::size_t>(settings_.busy_runs, 1)) return;
        std::size_t count = 0;
        for (const ShapePool& pool : shapes_) count += pool.waiting.size() + pool.starting;
        std::vector<std::pair<ContainerShape, std::size_t>> wanted;
        for (ShapePool& pool : shapes_) {
            if (now < pool.retry_at) continue;
            const std::size_t have = pool.waiting.size() + pool.starting + pool.held;
            const std::size_t more =
                std::min(settings_.per_shape - std::min(settings_.per_shape, have),
                         settings_.total - std::min(settings_.total, count));
            if (more == 0) continue;
            pool.starting += more;
            count += more;
            wanted.emplace_back(pool.shape, more);
        }
        if (wanted.empty()) return;
        lock.unlock();
        std::vector<std::pair<ContainerShape, std::variant<Waiting, int>>> started;
        for (const auto& [shape, more] : wanted) {
            for (std::size_t i = 0; i < more; ++i) {
                std::string name = new_uuid_v4();
                auto spawned = spawn_piped(docker_run_command(shape, name));
                if (auto* error = std::get_if<int>(&spawned)) {
                    started.emplace_back(shape, *error);
                } else {
                    started.emplace_back(shape, Waiting{std::move(name),
                                                        std::move(std::get<PipedChild>(spawned)),
                                                        Clock::now(),
                                                        {}});
                }
            }
        }
        lock.lock();
        for (auto& entry : started) {
            auto found = find(entry.first);
            Waiting* waiting = std::get_if<Waiting>(&entry.second);
            if (found == shapes_.end()) {
                if (waiting) retire(std::move(*waiting));
                continue;
            }
            --found->starting;
            if (!waiting) {
                // No client could be started: as a failed warm start.
                found->retry_at = Clock::now() + found->backoff;
                found->backoff = std::min<Clock::duration>(found->backoff * 2, kMaxBackoff);
            } else if (stopping_) {
                retire(std::move(*waiting));
            } else {
                found->waiting.push_back(std::move(*waiting));
            }
        }
    }

    // A container of `pool` died before any run took it: the shape waits before its next
    // warm start, so an engine that refuses the shape is not asked again and again.
    void failed(ShapePool& pool, Waiting dead, Clock::time_point now) {
        pool.retry_at = now + pool.backoff;
        pool.backoff = std::min<Clock::duration>(pool.backoff * 2, kMaxBackoff);
        retire(std::move(dead));
    }

    void retire_all(ShapePool& pool) {
        while (!pool.waiting.empty()) {
            retire(std::move(pool.waiting.front()));
            pool.waiting.pop_front();
        }
    }

    // Closing the input ends the agent, and "--rm" removes the container; the client is reaped
    // once it has exited.
    void retire(Waiting waiting) {
        waiting.client.stdin_pipe.reset();
        ending_.push_back(Ending{std::move(waiting), Clock::now()});
    }

    void reap_ended() {
        const auto now = Clock::now();
        for (auto it = ending_.begin(); it != ending_.end();) {
            if (it->waiting.client.child.exited()) {
                it = ending_.erase(it);  // reaps the client, which has exited
                continue;
            }
            if (!it->forced && now - it->since >= kEndGrace) {
                // Off the lock: an engine that takes its time must not hold up the takers
                // and the metrics page. Without a thread, the next look tries again.
                const std::string name = it->waiting.name;
                it->forced = !start_detached("remover", [name] { remove_container(name); });
            } else if (it->forced && now - it->since >= 2 * kEndGrace) {
                // An engine that cannot be reached: the client would wait for it forever.
                ::kill(it->waiting.client.child.pid(), SIGKILL);
            }
            ++it;
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;  // a run ended: the exit waits for the last one
    bool stopping_ = true;
    WarmSettings settings_;
    std::list<ShapePool> shapes_;  // most recently wanted first
    std::list<Ending> ending_;
    std::size_t running_ = 0;  // runs in progress, warm or cold
    std::uint64_t looks_ = 0;  // finished by the keeper, for tests
    std::thread keeper_;
};

Pool& pool() {
    static Pool instance;
    return instance;
}

}  // namespace

WarmSettings warm_settings_from_env() {
    // Each waiting container runs on the engine and holds its memory while it waits: past
    // these counts the pool would tie up a machine's worth for nothing. An idle time past a
    // year is a slip for "never".
    constexpr std::size_t most_per_shape = 64;
    constexpr std::size_t most_total = 1024;
    constexpr std::uint32_t most_idle = 31536000;  // 365 days
    WarmSettings settings;
    if (auto n = whole_number_from_env<std::size_t>("RUN_WARM_PER_SHAPE", "containers", 0,
                                                    most_per_shape)) {
        settings.per_shape = *n;
    }
    if (auto n =
            whole_number_from_env<std::size_t>("RUN_WARM_TOTAL", "containers", 0, most_total)) {
        settings.total = *n;
    }
    if (auto n = whole_number_from_env<std::uint32_t>("RUN_WARM_IDLE_SECONDS", "seconds", 1,
                                                      most_idle)) {
        settings.idle = std::chrono::seconds(*n);
    }
    return settings;
}

void start_warm_pool(const WarmSettings& settings) { pool().start(settings); }

void stop_warm_pool() { pool().stop(); }

bool warm_pool_on() { return pool().on(); }

void note_reset_begun(const ContainerShape& shape) { pool().reset_begun(shape); }

void note_reset_failed(const ContainerShape& shape) { pool().reset_failed(shape); }

void give_back_warm(const ContainerShape& shape, WarmContainer box) {
    pool().give_back(shape, std::move(box));
}

RunInProgress::RunInProgress() { pool().run_started(); }

RunInProgress::~RunInProgress() { leave(); }

void RunInProgress::leave() {
    if (left_) return;
    left_ = true;
    pool().run_ended(took_);
}

std::optional<WarmContainer> RunInProgress::take_warm(const ContainerShape& shape) {
    std::optional<WarmContainer> taken = pool().take(shape);
    if (taken) took_ = shape;
    return taken;
}

std::vector<std::string> waiting_container_names() { return pool().names(); }

std::uint64_t warm_pool_looks() { return pool().looks(); }

}  // namespace zembo_compiler
