// The submissions' store: one SQLite file in WAL mode. A submission is a row from the
// moment it is accepted until its result has been kept for the keep time. Every call
// blocks on the file: callers are the store's own pool, the feeder and the run pool,
// never an I/O thread. One connection, used under a lock: SQLite takes one writer at a
// time in any case, and each statement is short.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace zembo_code::submissions {

enum class State { queued, running, done };

// The word a state is shown as ("queued", "running", "done").
const char* state_name(State state);

struct Counts {
    std::int64_t queued = 0;
    std::int64_t running = 0;
    std::int64_t done = 0;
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

// A new submission: its token, its request and its callback address ("" when none).
struct NewSubmission {
    std::string token;
    std::string body;
    std::string callback_url;
};

// Times are milliseconds since the epoch (`now_ms`, unix_now_ms()).
class Store {
public:
    // Opens (or creates) `file`, in WAL mode, with the table. Submissions left running
    // by an earlier instance (stopped before its runs ended) go back to the queue: only
    // one service uses a file. Throws std::runtime_error naming the file on failure.
    Store(const std::filesystem::path& file, std::int64_t keep_seconds);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Adds queued submissions in one transaction. Throws std::runtime_error on failure.
    void add(const std::vector<NewSubmission>& submissions, std::int64_t now_ms);

    // The submission, or nothing when there is none of that token or its result has
    // been kept longer than the keep time.
    std::optional<Entry> find(const std::string& token, std::int64_t now_ms);

    // The oldest queued submission, now running; nothing when none is queued.
    std::optional<Job> take();

    // A running submission goes back to the queue, in its old place (the service stops).
    void put_back(const std::string& token);

    // A running submission is done with this answer; its callback, if it has one, pending.
    void finish(const std::string& token, unsigned status, const std::string& answer,
                std::int64_t now_ms);

    // The done submissions whose callbacks are pending, oldest first (at start: those an
    // earlier instance had not ended).
    std::vector<PendingCallback> pending_callbacks(std::int64_t now_ms);

    // A callback has ended after `attempts` attempts (`state` sent, failed or refused).
    void callback_ended(const std::string& token, CallbackState state, int attempts);

    // Removes the results kept longer than the keep time; how many.
    std::int64_t remove_expired(std::int64_t now_ms);

    Counts counts();

private:
    void exec(const char* sql);
    bool has_column(const char* name);

    std::mutex mutex_;
    sqlite3* db_ = nullptr;
    std::filesystem::path file_;
    std::int64_t keep_ms_;
};

}  // namespace zembo_code::submissions
