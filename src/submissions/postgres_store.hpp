// The store that several instances share: one table in a PostgreSQL database. Every
// instance takes the next submission when it has a run slot free, and answers every token.
//
// A taken submission carries a lease: until now + its limit + the margin, by the
// database's clock. A run whose instance went (killed, or cut off from the database)
// before it ended is taken again, by any instance, once its lease has passed; after its
// second lost lease it ends done with the lost-run answer. Rows are taken with
// `FOR UPDATE SKIP LOCKED`, so that two instances never take the same one.
//
// Connections: up to kMostConnections, opened when first needed and each used by one call
// at a time; a broken one is reset before its next use, and a call on a connection that
// breaks fails (throws) without being tried again.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "submissions/store.hpp"

struct pg_conn;

namespace zembo_code::submissions {

struct PostgresSettings {
    std::string connection;  // a libpq connection string or URI
    std::int64_t keep_seconds = 86400;
    std::int64_t lease_margin_seconds = 60;
    // What a run lost twice is answered: a status and its JSON body.
    unsigned lost_status = 500;
    std::string lost_answer;
    // A pending callback is this instance's to send when it finished the run, or when
    // the callback was last claimed longer ago than this (its instance has gone).
    std::int64_t callback_claim_seconds = 120;
};

class PostgresStore final : public Store {
public:
    static constexpr std::size_t kMostConnections = 4;

    // Connects and makes the table when there is none. Runs left running stay so: they
    // may be another live instance's. Throws std::runtime_error (never with the
    // connection string, which may hold a password).
    explicit PostgresStore(PostgresSettings settings);
    ~PostgresStore() override;
    PostgresStore(const PostgresStore&) = delete;
    PostgresStore& operator=(const PostgresStore&) = delete;

    bool shared() const override { return true; }
    void add(const std::vector<NewSubmission>& submissions, std::int64_t now_ms) override;
    std::optional<Entry> find(const std::string& token, std::int64_t now_ms) override;
    std::optional<Job> take() override;
    void put_back(const std::string& token) override;
    bool finish(const std::string& token, unsigned status, const std::string& answer,
                std::int64_t now_ms) override;
    std::vector<PendingCallback> pending_callbacks(std::int64_t now_ms) override;
    std::vector<PendingCallback> end_lost_runs() override;
    void callback_ended(const std::string& token, CallbackState state, int attempts) override;
    std::int64_t remove_expired(std::int64_t now_ms) override;
    Counts counts() override;

    class Borrowed;

private:
    pg_conn* borrow();
    void give_back(pg_conn* connection);

    PostgresSettings settings_;
    std::mutex mutex_;
    std::condition_variable free_;
    std::vector<pg_conn*> idle_;
    std::size_t open_ = 0;
};

}  // namespace zembo_code::submissions
