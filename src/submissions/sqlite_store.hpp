// The store of one service: one SQLite file in WAL mode. One connection, used under a
// lock: SQLite takes one writer at a time in any case, and each statement is short.
#pragma once

#include <filesystem>
#include <mutex>

#include "submissions/store.hpp"

struct sqlite3;

namespace zembo_code::submissions {

class SqliteStore final : public Store {
public:
    // Opens (or creates) `file`, in WAL mode, with the table. Submissions left running
    // by an earlier instance (stopped before its runs ended) go back to the queue: only
    // one service uses a file. Throws std::runtime_error naming the file on failure.
    SqliteStore(const std::filesystem::path& file, std::int64_t keep_seconds);
    ~SqliteStore() override;
    SqliteStore(const SqliteStore&) = delete;
    SqliteStore& operator=(const SqliteStore&) = delete;

    bool shared() const override { return false; }
    void add(const std::vector<NewSubmission>& submissions, std::int64_t now_ms) override;
    std::optional<Entry> find(const std::string& token, std::int64_t now_ms) override;
    std::optional<Job> take() override;
    void put_back(const std::string& token) override;
    bool finish(const std::string& token, unsigned status, const std::string& answer,
                std::int64_t now_ms) override;
    std::vector<PendingCallback> pending_callbacks(std::int64_t now_ms) override;
    // None: every run of the file is this instance's, and a stopped one was put back.
    std::vector<PendingCallback> end_lost_runs() override { return {}; }
    void callback_ended(const std::string& token, CallbackState state, int attempts) override;
    std::int64_t remove_expired(std::int64_t now_ms) override;
    Counts counts() override;

private:
    void exec(const char* sql);
    bool has_column(const char* name);

    std::mutex mutex_;
    sqlite3* db_ = nullptr;
    std::filesystem::path file_;
    std::int64_t keep_ms_;
};

}  // namespace zembo_code::submissions
