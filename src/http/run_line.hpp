// The line of runs: at most `in_flight` runs at once, each on a thread of a pool of its
// own (a run blocks its thread for its whole container); later runs wait in arrival order,
// and past `waiting` of them a new run is refused at once rather than held with its body.
#pragma once

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <memory>

#include "http/message.hpp"

namespace zembo_code::http {

struct RunLineSettings {
    std::size_t in_flight = 1;
    std::size_t waiting = 64;
};

// RUNS_IN_FLIGHT (1 to 1024; default `processors`, kept in that range) and
// RUNS_WAITING_LIMIT (0 to 1000000; default 64). Throws std::runtime_error naming the
// variable and the bad value.
RunLineSettings run_line_settings_from_env(std::size_t processors);

// One run's place in the line, shared by its connection and the pool.
class RunTicket {
public:
    RunTicket(std::atomic<std::size_t>& in_line, const std::atomic<bool>& closed)
        : in_line_(in_line), closed_(closed) {}

    enum class Start {
        run,      // go on with the run; finish() once its container has ended
        dropped,  // its client went away while it waited: nobody to answer
        closed,   // the line closed while it waited: it leaves unstarted
    };
    // On the pool, before the run.
    Start start();
    // On the pool, after the run: it leaves the line.
    void finish();
    // The connection is gone: a run that still waits is dropped and leaves the line (true);
    // one that has started goes on.
    bool drop();

private:
    enum State { waiting, started, dropped };
    std::atomic<State> state_{waiting};
    std::atomic<std::size_t>& in_line_;
    const std::atomic<bool>& closed_;
};

class RunLine {
public:
    explicit RunLine(const RunLineSettings& settings);

    // A place at the end of the line, or nothing when the line is full or closed.
    std::shared_ptr<RunTicket> enter();

    // A place only when a pool thread is free for it at once (fewer runs in the line than
    // in flight), or nothing: for work that waits elsewhere (a stored submission) and
    // must not take a waiting place from a caller who holds a connection open.
    std::shared_ptr<RunTicket> enter_if_idle();

    // From now on no run enters, and none that waits starts: the service is stopping.
    void close() { closed_.store(true); }

    // Held by a connection from the moment its run enters the line until its answer is
    // written (or the connection has ended).
    std::shared_ptr<void> answering();

    // No run waits, runs or has an answer still to write.
    bool settled() const { return in_line_.load() == 0 && answering_.load() == 0; }

    boost::asio::thread_pool& pool() { return pool_; }

private:
    std::size_t in_flight_;
    std::size_t capacity_;  // in flight plus waiting
    std::atomic<std::size_t> in_line_{0};
    std::atomic<std::size_t> answering_{0};
    std::atomic<bool> closed_{false};
    boost::asio::thread_pool pool_;
};

// The answer to a run that finds the line full: 503, retry-after, a plain-text reason.
Response line_full_response();

}  // namespace zembo_code::http
