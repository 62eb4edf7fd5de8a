#include "submissions/postgres_store.hpp"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace zembo_code::submissions {

namespace {

// The states and callback states as the table holds them (as the SQLite file does).
constexpr int kRunning = 1;
constexpr int kDone = 2;

// The key of the advisory lock under which an instance makes the table: two instances
// starting at once would otherwise both try to create it.
constexpr const char* kSchemaLock = "7134250901";

// Bodies and answers are bytea: kept byte for byte, whatever the database's encoding.
const char* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS submissions ("
    " seq bigserial PRIMARY KEY,"
    " token text NOT NULL UNIQUE,"
    " state smallint NOT NULL,"
    " body bytea NOT NULL,"
    " callback_url text NOT NULL DEFAULT '',"
    " created timestamptz NOT NULL DEFAULT now(),"
    " finished timestamptz,"
    " status integer,"
    " answer bytea,"
    " callback_state smallint NOT NULL DEFAULT 0,"
    " callback_attempts integer NOT NULL DEFAULT 0,"
    " callback_claimed timestamptz,"
    " limit_seconds bigint NOT NULL DEFAULT 0,"
    " lease_until timestamptz,"
    " attempts integer NOT NULL DEFAULT 0)",
    "CREATE INDEX IF NOT EXISTS submissions_by_state ON submissions (state, seq)",
};

// A query's parameter: text, or bytes sent as they are (for a bytea column).
struct Param {
    std::string value;
    bool bytes = false;
};

using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

// Runs `sql` with `params`; the result, which is a success. Throws with the server's
// words otherwise.
Result query(PGconn* connection, const char* sql, const std::vector<Param>& params = {}) {
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
    for (const Param& param : params) {
        values.push_back(param.value.c_str());
        lengths.push_back(static_cast<int>(param.value.size()));
        formats.push_back(param.bytes ? 1 : 0);
    }
    Result result(PQexecParams(connection, sql, static_cast<int>(params.size()), nullptr,
                               values.data(), lengths.data(), formats.data(), 0),
                  &PQclear);
    const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        std::string reason = PQerrorMessage(connection);
        while (!reason.empty() && reason.back() == '\n') reason.pop_back();
        throw std::runtime_error(fmt::format("the store failed: {}", reason));
    }
    return result;
}

std::string text(const Result& result, int row, int column) {
    return std::string(PQgetvalue(result.get(), row, column),
                       static_cast<std::size_t>(PQgetlength(result.get(), row, column)));
}

std::int64_t integer(const Result& result, int row, int column) {
    return std::stoll(text(result, row, column));
}

// A bytea column as its bytes (text results show it in hex).
std::string bytes(const Result& result, int row, int column) {
    std::size_t size = 0;
    unsigned char* raw = PQunescapeBytea(
        reinterpret_cast<const unsigned char*>(PQgetvalue(result.get(), row, column)), &size);
    if (raw == nullptr) throw std::runtime_error("the store failed: out of memory");
    std::string value(reinterpret_cast<const char*>(raw), size);
    PQfreemem(raw);
    return value;
}

// Rows of done submissions as their callbacks: token, callback_url, status, answer.
std::vector<PendingCallback> callbacks_of(const Result& result) {
    std::vector<PendingCallback> pending;
    for (int row = 0; row < PQntuples(result.get()); ++row) {
        PendingCallback callback{text(result, row, 0), text(result, row, 1), Entry{}};
        callback.entry.state = State::done;
        callback.entry.status = static_cast<unsigned>(integer(result, row, 2));
        callback.entry.answer = bytes(result, row, 3);
        pending.push_back(std::move(callback));
    }
    return pending;
}

}  // namespace

// A connection of the pool for one call: given back when the call has ended, in a
// transaction or not.
class PostgresStore::Borrowed {
public:
    explicit Borrowed(PostgresStore& store) : store_(store), connection_(store.borrow()) {}
    ~Borrowed() {
        // A call that threw inside a transaction leaves it open: roll it back first.
        if (PQtransactionStatus(connection_) != PQTRANS_IDLE) {
            PQclear(PQexec(connection_, "ROLLBACK"));
        }
        store_.give_back(connection_);
    }
    Borrowed(const Borrowed&) = delete;
    Borrowed& operator=(const Borrowed&) = delete;

    PGconn* get() const { return connection_; }

private:
    PostgresStore& store_;
    PGconn* connection_;
};

PostgresStore::PostgresStore(PostgresSettings settings) : settings_(std::move(settings)) {
    try {
        Borrowed connection(*this);
        query(connection.get(), "BEGIN");
        query(connection.get(),
              fmt::format("SELECT pg_advisory_xact_lock({})", kSchemaLock).c_str());
        for (const char* statement : kSchema) query(connection.get(), statement);
        query(connection.get(), "COMMIT");
    } catch (const std::runtime_error& e) {
        for (PGconn* connection : idle_) PQfinish(connection);
        throw std::runtime_error(
            fmt::format("the submissions' store (SUBMISSIONS_DATABASE): {}", e.what()));
    }
}

PostgresStore::~PostgresStore() {
    for (PGconn* connection : idle_) PQfinish(connection);
}

PGconn* PostgresStore::borrow() {
    PGconn* connection = nullptr;
    {
        std::unique_lock lock(mutex_);
        free_.wait(lock, [this] { return !idle_.empty() || open_ < kMostConnections; });
        if (!idle_.empty()) {
            connection = idle_.back();
            idle_.pop_back();
        } else {
            ++open_;
        }
    }
    if (connection == nullptr) {
        connection = PQconnectdb(settings_.connection.c_str());
        if (connection == nullptr) {
            give_back(nullptr);
            throw std::runtime_error("cannot connect to PostgreSQL: out of memory");
        }
    } else if (PQstatus(connection) != CONNECTION_OK) {
        // Broken by a call before (the server restarted, the network went): once more.
        PQreset(connection);
    }
    if (PQstatus(connection) != CONNECTION_OK) {
        std::string reason = PQerrorMessage(connection);
        while (!reason.empty() && reason.back() == '\n') reason.pop_back();
        // Kept for the next call, which tries it again.
        give_back(connection);
        throw std::runtime_error(fmt::format("cannot connect to PostgreSQL: {}", reason));
    }
    return connection;
}

void PostgresStore::give_back(PGconn* connection) {
    {
        std::lock_guard lock(mutex_);
        if (connection != nullptr) {
            idle_.push_back(connection);
        } else {
            --open_;
        }
    }
    free_.notify_one();
}

void PostgresStore::add(const std::vector<NewSubmission>& submissions, std::int64_t) {
    Borrowed connection(*this);
    query(connection.get(), "BEGIN");
    for (const NewSubmission& submission : submissions) {
        query(connection.get(),
              "INSERT INTO submissions (token, state, body, callback_url, limit_seconds)"
              " VALUES ($1, 0, $2, $3, $4::bigint)",
              {{submission.token},
               {submission.body, true},
               {submission.callback_url},
               {std::to_string(submission.limit_seconds)}});
    }
    query(connection.get(), "COMMIT");
}

std::optional<Entry> PostgresStore::find(const std::string& token, std::int64_t) {
    Borrowed connection(*this);
    // A result past its keep time is as good as gone, swept or not.
    const Result result = query(connection.get(),
                                "SELECT state, status, answer,"
                                " finished <= now() - $2::bigint * interval '1 second'"
                                " FROM submissions WHERE token = $1",
                                {{token}, {std::to_string(settings_.keep_seconds)}});
    if (PQntuples(result.get()) == 0) return std::nullopt;
    Entry entry;
    const std::int64_t state = integer(result, 0, 0);
    if (state == kDone) {
        if (text(result, 0, 3) == "t") return std::nullopt;
        entry.state = State::done;
        entry.status = static_cast<unsigned>(integer(result, 0, 1));
        entry.answer = bytes(result, 0, 2);
    } else {
        entry.state = state == kRunning ? State::running : State::queued;
    }
    return entry;
}

std::optional<Job> PostgresStore::take() {
    Borrowed connection(*this);
    // The oldest that waits: queued, or running on a lease that has passed and not yet
    // lost twice (end_lost_runs ends those). Rows another instance is taking are skipped.
    const Result result =
        query(connection.get(),
              "UPDATE submissions SET state = 1, attempts = attempts + 1,"
              " lease_until = now() + (limit_seconds + $1::bigint) * interval '1 second'"
              " WHERE seq = (SELECT seq FROM submissions"
              "  WHERE state = 0 OR (state = 1 AND lease_until < now() AND attempts < 2)"
              "  ORDER BY seq LIMIT 1 FOR UPDATE SKIP LOCKED)"
              " RETURNING token, body, callback_url",
              {{std::to_string(settings_.lease_margin_seconds)}});
    if (PQntuples(result.get()) == 0) return std::nullopt;
    return Job{text(result, 0, 0), bytes(result, 0, 1), text(result, 0, 2)};
}

void PostgresStore::put_back(const std::string& token) {
    Borrowed connection(*this);
    // Never started: the attempt does not count.
    query(connection.get(),
          "UPDATE submissions SET state = 0, attempts = greatest(attempts - 1, 0),"
          " lease_until = NULL WHERE token = $1 AND state = 1",
          {{token}});
}

bool PostgresStore::finish(const std::string& token, unsigned status, const std::string& answer,
                           std::int64_t) {
    Borrowed connection(*this);
    // Only a running one: a run that outlived its lease may have been ended by another
    // instance meanwhile, and the first answer stands.
    const Result result = query(
        connection.get(),
        "UPDATE submissions SET state = 2, status = $2::integer, answer = $3, finished = now(),"
        " body = '', lease_until = NULL, callback_claimed = now(),"
        " callback_state = CASE WHEN callback_url = '' THEN 0 ELSE 1 END"
        " WHERE token = $1 AND state = 1",
        {{token}, {std::to_string(status)}, {answer, true}});
    return std::string_view(PQcmdTuples(result.get())) != "0";
}

std::vector<PendingCallback> PostgresStore::pending_callbacks(std::int64_t) {
    Borrowed connection(*this);
    // Claimed here: another instance that looks now finds them claimed, and takes them
    // only if this one goes before they end.
    const Result result =
        query(connection.get(),
              "WITH claimed AS (UPDATE submissions SET callback_claimed = now() WHERE seq IN ("
              " SELECT seq FROM submissions WHERE state = 2 AND callback_state = 1"
              "  AND finished > now() - $1::bigint * interval '1 second'"
              "  AND (callback_claimed IS NULL"
              "   OR callback_claimed < now() - $2::bigint * interval '1 second')"
              "  ORDER BY seq FOR UPDATE SKIP LOCKED)"
              " RETURNING seq, token, callback_url, status, answer)"
              // RETURNING keeps no order: by seq, as queued.
              " SELECT token, callback_url, status, answer FROM claimed ORDER BY seq",
              {{std::to_string(settings_.keep_seconds)},
               {std::to_string(settings_.callback_claim_seconds)}});
    return callbacks_of(result);
}

std::vector<PendingCallback> PostgresStore::end_lost_runs() {
    Borrowed connection(*this);
    const Result result = query(
        connection.get(),
        "UPDATE submissions SET state = 2, status = $1::integer, answer = $2, finished = now(),"
        " body = '', lease_until = NULL, callback_claimed = now(),"
        " callback_state = CASE WHEN callback_url = '' THEN 0 ELSE 1 END"
        " WHERE seq IN (SELECT seq FROM submissions"
        "  WHERE state = 1 AND lease_until < now() AND attempts >= 2 FOR UPDATE SKIP LOCKED)"
        " RETURNING token, callback_url, status, answer",
        {{std::to_string(settings_.lost_status)}, {settings_.lost_answer, true}});
    std::vector<PendingCallback> ended = callbacks_of(result);
    std::erase_if(ended, [](const PendingCallback& c) { return c.callback_url.empty(); });
    return ended;
}

void PostgresStore::callback_ended(const std::string& token, CallbackState state, int attempts) {
    Borrowed connection(*this);
    query(connection.get(),
          "UPDATE submissions SET callback_state = $2::smallint, callback_attempts = $3::integer"
          " WHERE token = $1",
          {{token}, {std::to_string(static_cast<int>(state))}, {std::to_string(attempts)}});
}

std::int64_t PostgresStore::remove_expired(std::int64_t) {
    Borrowed connection(*this);
    const Result result = query(connection.get(),
                                "DELETE FROM submissions WHERE state = 2"
                                " AND finished <= now() - $1::bigint * interval '1 second'",
                                {{std::to_string(settings_.keep_seconds)}});
    return std::stoll(PQcmdTuples(result.get()));
}

Counts PostgresStore::counts() {
    Borrowed connection(*this);
    const Result result =
        query(connection.get(), "SELECT state, count(*) FROM submissions GROUP BY state");
    Counts counts;
    for (int row = 0; row < PQntuples(result.get()); ++row) {
        counts.add(integer(result, row, 0), integer(result, row, 1));
    }
    return counts;
}

}  // namespace zembo_code::submissions
