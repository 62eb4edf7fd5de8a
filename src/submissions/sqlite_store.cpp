/*
 * Keeps submissions as rows of one SQLite table, reached through a single connection that the
 * calls share under mutex_. A row goes from 0 (queued) to 1 (running) by take(), back to 0 by
 * put_back(), and to 2 (done) by finish(), until remove_expired() deletes it. Times are the
 * caller's milliseconds, compared with keep_ms_. The constructor must have made the table and its
 * columns before a statement can be prepared, and it runs without the lock, as do exec() and
 * has_column().
 */
#include "submissions/sqlite_store.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <stdexcept>

namespace zembo_code::submissions {

namespace {

// The states as the file holds them.
constexpr int kRunning = 1;
// The SQL below writes these numbers out as literals, so a change here needs the same change in
// the statements and in files already written.
constexpr int kDone = 2;

// A statement, finalized whatever happens.
class Statement {
public:
    // When preparing fails, SQLite leaves statement_ null, so nothing leaks although the
    // destructor does not run for a constructor that throws.
    Statement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK) {
            throw std::runtime_error(
                fmt::format("the store cannot prepare `{}`: {}", sql, sqlite3_errmsg(db)));
        }
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // SQLITE_TRANSIENT makes SQLite copy the text, so a temporary, as in has_column(), may be gone
    // before step(). Parameters count from 1, result columns from 0.
    void bind(int index, const std::string& text) {
        sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT);
    }
    void bind(int index, std::int64_t value) { sqlite3_bind_int64(statement_, index, value); }

    // The next row (true) or the end (false); throws on an error.
    bool step() {
        const int rc = sqlite3_step(statement_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw std::runtime_error(fmt::format("the store failed: {}", sqlite3_errmsg(db_)));
    }

    // sqlite3_reset() alone keeps the bound values; clearing them makes a parameter that is not
    // bound again NULL instead of the previous row's value.
    void reset() {
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }

    std::int64_t integer(int column) { return sqlite3_column_int64(statement_, column); }
    std::string text(int column) {
        // The text is asked for before its size, since that call may convert the value and so
        // change its length. Taking the size keeps text with a zero byte whole; NULL becomes an
        // empty string.
        const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
        const int size = sqlite3_column_bytes(statement_, column);
        return data == nullptr ? std::string() : std::string(data, static_cast<std::size_t>(size));
    }

private:
    sqlite3* db_;
    sqlite3_stmt* statement_ = nullptr;
};

}  // namespace

SqliteStore::SqliteStore(const std::filesystem::path& file, std::int64_t keep_seconds)
    : file_(file), keep_ms_(keep_seconds * 1000) {
    // NOMUTEX turns off SQLite's own locking of the connection, so a method that uses db_ once the
    // store is shared must hold mutex_.
    if (sqlite3_open_v2(file.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        // A failed open usually still gives a handle, which holds the message and has to be
        // closed: the reason is copied first.
        std::string reason = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        throw std::runtime_error(
            fmt::format("cannot open the submissions' store {}: {}", file.string(), reason));
    }
    // The destructor does not run if this constructor throws, so the handler closes db_ itself
    // before it throws again with the file's name.
    try {
        // Another process reading the file (an operator's sqlite3) may hold it a moment.
        sqlite3_busy_timeout(db_, 5000);
        // WAL: readers never wait for the writer, and a commit is one append. NORMAL
        // synchronisation keeps every commit through a crash of the service; only a
        // power cut may lose the last ones.
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=NORMAL");
        exec(
            "CREATE TABLE IF NOT EXISTS submissions ("
            " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
            " token TEXT NOT NULL UNIQUE,"
            " state INTEGER NOT NULL,"
            " body TEXT NOT NULL,"
            " callback_url TEXT NOT NULL DEFAULT '',"
            " created INTEGER NOT NULL,"
            " finished INTEGER,"
            " status INTEGER,"
            " answer TEXT)");
        // Files of an earlier version have no callback columns yet.
        if (!has_column("callback_state")) {
            // Rows already there get 0, which pending_callbacks() does not select: it looks for 1.
            exec("ALTER TABLE submissions ADD COLUMN callback_state INTEGER NOT NULL DEFAULT 0");
        }
        if (!has_column("callback_attempts")) {
            exec("ALTER TABLE submissions ADD COLUMN callback_attempts INTEGER NOT NULL DEFAULT 0");
        }
        exec("CREATE INDEX IF NOT EXISTS submissions_by_state ON submissions (state, seq)");
        // Runs cut short when the process ended are queued again, with their body and their seq,
        // so they come before later submissions. This presumes that no other process is running
        // submissions from the same file.
        exec("UPDATE submissions SET state = 0 WHERE state = 1");
    } catch (const std::runtime_error& e) {
        sqlite3_close(db_);
        throw std::runtime_error(
            fmt::format("the submissions' store {}: {}", file.string(), e.what()));
    }
}

SqliteStore::~SqliteStore() { sqlite3_close(db_); }

void SqliteStore::exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        // The message is SQLite's allocation: copied into the exception's text, then freed.
        std::string reason = message != nullptr ? message : sqlite3_errmsg(db_);
        sqlite3_free(message);
        throw std::runtime_error(fmt::format("`{}` failed: {}", sql, reason));
    }
}

bool SqliteStore::has_column(const char* name) {
    // count(*) gives one row even when nothing matches, so a missing column reads as 0.
    Statement select(db_, "SELECT count(*) FROM pragma_table_info('submissions') WHERE name = ?1");
    select.bind(1, std::string(name));
    return select.step() && select.integer(0) > 0;
}

void SqliteStore::add(const std::vector<NewSubmission>& submissions, std::int64_t now_ms) {
    std::lock_guard lock(mutex_);
    // Takes the write lock at once, so waiting for another writer happens before the first insert.
    // It stands outside the try because a BEGIN that fails leaves nothing to roll back.
    exec("BEGIN IMMEDIATE");
    try {
        Statement insert(db_,
                         "INSERT INTO submissions (token, state, body, callback_url, created)"
                         " VALUES (?1, 0, ?2, ?3, ?4)");
        // All or none: a token already in the table breaks UNIQUE, step() throws, and the rows
        // inserted before it are rolled back too.
        for (const NewSubmission& submission : submissions) {
            insert.bind(1, submission.token);
            insert.bind(2, submission.body);
            insert.bind(3, submission.callback_url);
            insert.bind(4, now_ms);
            insert.step();
            insert.reset();
        }
        exec("COMMIT");
    } catch (...) {
        // Called directly, not through exec(), so that a failing rollback cannot replace the error
        // being rethrown.
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

std::optional<Entry> SqliteStore::find(const std::string& token, std::int64_t now_ms) {
    std::lock_guard lock(mutex_);
    Statement select(db_,
                     "SELECT state, status, answer, finished FROM submissions WHERE token = ?1");
    select.bind(1, token);
    if (!select.step()) return std::nullopt;
    Entry entry;
    const std::int64_t state = select.integer(0);
    if (state == kDone) {
        // The sweep removes it within a second; until then it is as good as gone.
        if (select.integer(3) + keep_ms_ <= now_ms) return std::nullopt;
        entry.state = State::done;
        entry.status = static_cast<unsigned>(select.integer(1));
        entry.answer = select.text(2);
    } else {
        entry.state = state == kRunning ? State::running : State::queued;
    }
    return entry;
}

std::optional<Job> SqliteStore::take() {
    std::lock_guard lock(mutex_);
    // Choosing and marking are one statement, so no row is seen as queued after it was chosen.
    // With nothing queued the subquery is NULL, no row matches, and the result is empty.
    Statement update(db_,
                     "UPDATE submissions SET state = 1 WHERE seq = (SELECT seq FROM submissions"
                     " WHERE state = 0 ORDER BY seq LIMIT 1) RETURNING token, body, callback_url");
    if (!update.step()) return std::nullopt;
    // The columns are copied out now, since the next step() ends the row they belong to.
    Job job{update.text(0), update.text(1), update.text(2)};
    // RETURNING hands the row before the statement has ended: finish it.
    while (update.step()) {
    }
    return job;
}

void SqliteStore::put_back(const std::string& token) {
    std::lock_guard lock(mutex_);
    // The state check leaves a finished row alone. The seq is unchanged, so the submission returns
    // to its old place in the queue.
    Statement update(db_, "UPDATE submissions SET state = 0 WHERE token = ?1 AND state = 1");
    update.bind(1, token);
    update.step();
}

bool SqliteStore::finish(const std::string& token, unsigned status, const std::string& answer,
                         std::int64_t now_ms) {
    std::lock_guard lock(mutex_);
    // The body is emptied because only take() reads it, and a done row is not taken again. A row
    // with a callback URL gets callback_state 1, which is what pending_callbacks() looks for.
    Statement update(db_,
                     "UPDATE submissions SET state = 2, status = ?2, answer = ?3, finished = ?4,"
                     " body = '', callback_state = CASE WHEN callback_url = '' THEN 0 ELSE 1 END"
                     " WHERE token = ?1");
    update.bind(1, token);
    update.bind(2, static_cast<std::int64_t>(status));
    update.bind(3, answer);
    update.bind(4, now_ms);
    update.step();
    return true;
}

std::vector<PendingCallback> SqliteStore::pending_callbacks(std::int64_t now_ms) {
    std::lock_guard lock(mutex_);
    Statement select(db_,
                     "SELECT token, callback_url, status, answer FROM submissions"
                     " WHERE state = 2 AND callback_state = 1 AND finished > ?1 ORDER BY seq");
    // The same limit as in find() and remove_expired(): with 60 seconds to keep, a row finished at
    // 1000 is still listed at 60999, and at 61000 it is left out, not found and due for deletion.
    select.bind(1, now_ms - keep_ms_);
    std::vector<PendingCallback> pending;
    // Reading claims nothing: a second call returns the same rows until callback_ended() stores
    // another state or they expire.
    while (select.step()) {
        PendingCallback callback{select.text(0), select.text(1), Entry{}};
        callback.entry.state = State::done;
        callback.entry.status = static_cast<unsigned>(select.integer(2));
        callback.entry.answer = select.text(3);
        pending.push_back(std::move(callback));
    }
    return pending;
}

void SqliteStore::callback_ended(const std::string& token, CallbackState state, int attempts) {
    std::lock_guard lock(mutex_);
    Statement update(db_,
                     "UPDATE submissions SET callback_state = ?2, callback_attempts = ?3"
                     " WHERE token = ?1");
    update.bind(1, token);
    // The enum's number goes into the file, and pending_callbacks() compares it with 1, so
    // renumbering CallbackState would change the meaning of stored rows.
    update.bind(2, static_cast<std::int64_t>(state));
    update.bind(3, static_cast<std::int64_t>(attempts));
    update.step();
}

std::int64_t SqliteStore::remove_expired(std::int64_t now_ms) {
    std::lock_guard lock(mutex_);
    Statement remove(db_, "DELETE FROM submissions WHERE state = 2 AND finished <= ?1");
    remove.bind(1, now_ms - keep_ms_);
    remove.step();
    // Counts the rows of the connection's latest change, so it must be read before the lock is
    // released and another call writes.
    return sqlite3_changes64(db_);
}

Counts SqliteStore::counts() {
    std::lock_guard lock(mutex_);
    Statement select(db_, "SELECT state, count(*) FROM submissions GROUP BY state");
    Counts counts;
    // A state without rows gives no group, so its count stays as Counts began.
    while (select.step()) {
        counts.add(select.integer(0), select.integer(1));
    }
    return counts;
}

}  // namespace zembo_code::submissions
