// The submissions' store, as the feeder, the routes and the callbacks use it. A
// submission is a row from the moment it is accepted until its result has been kept for
// the keep time. Two kinds: one SQLite file of one service (sqlite_store.hpp), or a
// PostgreSQL database that several instances share (postgres_store.hpp). Every call
// blocks: callers are the store's own pool, the feeder and the run pool, never an I/O
// thread. Every call may be made from any thread; failures throw std::runtime_error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zembo_code::submissions {

enum class State { queued, running, done };

// The word a state is shown as ("queued", "running", "done").
const char* state_name(State state);

struct Counts {
    std::int64_t queued = 0;
    std::int64_t running = 0;
    std::int64_t done = 0;

    // Adds `n` submissions of `state` as a table holds it (0 queued, 1 running, 2 done, as
    // both stores keep it); another number counts for nothing.
    void add(std::int64_t state, std::int64_t n);
};

// What the store holds of a submission, as its owner asks for it.
struct Entry {
    State state = State::queued;
    unsigned status = 0;  // done: the status /api/v2/run would have answered
    std::string answer;   // done: its body
};

// A submission taken from the queue to run.
struct Job {
    std::string token;
    std::string body;          // the request as accepted
    std::string callback_url;  // "" when none
};

// Where a submission's callback is: none asked for; to be sent (its run is done, and no
// attempt has ended it yet, across a restart too); ended (CallbackEnd).
enum class CallbackState { none = 0, pending = 1, sent = 2, failed = 3, refused = 4 };

// A done submission whose callback is still to be sent.
struct PendingCallback {
    std::string token;
    std::string callback_url;
    Entry entry;
};

// A new submission: its token, its request, its callback address ("" when none) and the
// longest its box may live by its limits (box_limit), in seconds.
struct NewSubmission {
    std::string token;
    std::string body;
    std::string callback_url;
    std::int64_t limit_seconds = 0;
};

// Times are milliseconds since the epoch (`now_ms`, unix_now_ms()); a shared store goes
// by its database's clock instead, so that instances whose clocks differ agree.
class Store {
public:
    virtual ~Store() = default;

    // Whether other instances use the store too: its rows change without this one's
    // calls, so it is looked at again now and then rather than only when told.
    virtual bool shared() const = 0;

    // Adds queued submissions in one transaction.
    virtual void add(const std::vector<NewSubmission>& submissions, std::int64_t now_ms) = 0;

    // The submission, or nothing when there is none of that token or its result has
    // been kept longer than the keep time.
    virtual std::optional<Entry> find(const std::string& token, std::int64_t now_ms) = 0;

    // The oldest submission waiting to run, now running; nothing when none waits.
    virtual std::optional<Job> take() = 0;

    // A running submission goes back to the queue, in its old place (the service stops).
    virtual void put_back(const std::string& token) = 0;

    // A running submission is done with this answer; its callback, if it has one,
    // pending. False when it was not running any more (another instance ended it): its
    // callback is not this instance's to send.
    virtual bool finish(const std::string& token, unsigned status, const std::string& answer,
                        std::int64_t now_ms) = 0;

    // The done submissions whose callbacks are pending and are this instance's to send
    // now, oldest first: at start, those an earlier instance had not ended; in a shared
    // store, also those of an instance that has gone.
    virtual std::vector<PendingCallback> pending_callbacks(std::int64_t now_ms) = 0;

    // Ends as done, with the lost-run answer, the runs whose instances went before they
    // ended, and more than once; the ended ones that have a callback to send.
    virtual std::vector<PendingCallback> end_lost_runs() = 0;

    // A callback has ended after `attempts` attempts (`state` sent, failed or refused).
    virtual void callback_ended(const std::string& token, CallbackState state, int attempts) = 0;

    // Removes the results kept longer than the keep time; how many.
    virtual std::int64_t remove_expired(std::int64_t now_ms) = 0;

    virtual Counts counts() = 0;
};

}  // namespace zembo_code::submissions
