// Submissions: runs that outlive their request. A submission is stored queued, taken by
// the feeder whenever the run line has a pool thread free for it at once, run on that
// pool exactly as POST /api/v2/run runs, and its answer kept in the store for the keep
// time. Queued submissions hold no place in the line: the store is their waiting line,
// and it survives a stop. Nothing here runs on an I/O thread: the store's calls go to its
// own small pool (`pool()`), the runs to the run line's.
//
// With a shared store (PostgreSQL, several instances) the feeder also looks for work
// every kSharedLook when it has a slot free, since other instances add submissions; once
// a second it ends the runs lost twice, takes up the callbacks of instances that have
// gone and reads the counts for the metrics from the store.
#pragma once

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "http/run_line.hpp"
#include "submissions/callback.hpp"
#include "submissions/store.hpp"

namespace zembo_code::submissions {

// The longest long-poll a GET may ask for (`?wait=`), in seconds.
inline constexpr int kMostWait = 60;
// How often, with a shared store, an instance with a slot free looks for another's
// submissions, and a long-poll looks at its row.
inline constexpr std::chrono::milliseconds kSharedLook{200};

struct Settings {
    std::filesystem::path state_dir = ".state";
    std::int64_t keep_seconds = 86400;
    std::string database;  // "": the SQLite file in the state folder
    std::int64_t lease_margin_seconds = 60;
    CallbackSettings callbacks;
};

// STATE_DIR (a folder, created when missing; default .state in the working directory),
// SUBMISSIONS_KEEP_SECONDS (1 to 315360000; default 86400), SUBMISSIONS_DATABASE (a
// PostgreSQL connection string or URI; unset or empty: SQLite),
// SUBMISSIONS_LEASE_MARGIN_SECONDS (1 to 86400; default 60) and the callbacks' settings
// (callback_settings_from_env). Throws std::runtime_error naming the variable and the bad
// value.
Settings settings_from_env();

// The store the settings name: PostgreSQL when `database` is set, else the SQLite file.
// Throws std::runtime_error when it cannot be opened.
std::unique_ptr<Store> open_store(const Settings& settings);

// The store's file in the state folder.
std::filesystem::path store_file(const Settings& settings);

// Milliseconds since the epoch: the store's clock.
std::int64_t unix_now_ms();

// What GET /api/v2/submissions/{token} answers for `entry`: the token and the state, and
// once done the status and the answer /api/v2/run gave, its bytes as they were. A
// callback's body is this too.
std::string state_body(const std::string& token, const Entry& entry);

class Submissions {
public:
    // Opens the store (throws std::runtime_error when it, or the callbacks' CA file,
    // cannot be opened). Callbacks are sent from `callback_io`.
    Submissions(const Settings& settings, http::RunLine& line,
                boost::asio::io_context& callback_io);
    ~Submissions();
    Submissions(const Submissions&) = delete;
    Submissions& operator=(const Submissions&) = delete;

    // Starts the feeder: queued submissions, those of an earlier instance first, start
    // as soon as the line has room. Callbacks an earlier instance left pending are sent.
    void start();
    // Ends the feeder (the line is closed by then: nothing new starts).
    void stop();

    // The store and the pool its calls are made on.
    Store& store() { return *store_; }
    boost::asio::thread_pool& pool() { return pool_; }

    // Submissions were added: the feeder looks at once.
    void added(std::size_t count);

    // `wake` is called once, on the thread that finished it, when `token` is done (or
    // never); forget() before `wake`'s target goes. Returns the watch's id.
    std::uint64_t watch(const std::string& token, std::function<void()> wake);
    void forget(const std::string& token, std::uint64_t id);

private:
    void feed();
    void take_while_free();
    void run(std::shared_ptr<http::RunTicket> ticket, Job job);
    void poke();
    void call_back(const std::string& token, const std::string& url, std::string body);
    void sweep();
    // The metrics' counts moved by this instance (a shared store's are read from it).
    void changed(std::int64_t queued, std::int64_t running, std::int64_t done);

    Settings settings_;
    http::RunLine& line_;
    std::unique_ptr<Store> store_;
    boost::asio::thread_pool pool_;
    Callbacks callbacks_;

    // Submissions queued in the store, as far as this instance has added and taken them.
    std::atomic<std::int64_t> queued_{0};
    std::atomic<bool> unsigned_told_{false};

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool poked_ = false;
    std::thread feeder_;

    std::mutex watch_mutex_;
    std::uint64_t next_watch_ = 0;
    std::multimap<std::string, std::pair<std::uint64_t, std::function<void()>>> watches_;
};

}  // namespace zembo_code::submissions
