/*
 * Builds shell commands for initdb and pg_ctl to bring up a throwaway server, and talks to it
 * through libpq. The constructor hands the folder over, creates the cluster and starts it; the
 * port that worked is then used by new_database() for its connection strings. Failures surface as
 * exceptions carrying the server's log or libpq's message.
 */
#include "postgres_server.hpp"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "service_process.hpp"

namespace zembo_test {

namespace {

constexpr const char* kBin = "/usr/lib/postgresql/15/bin";

int run(const std::string& command) { return std::system(command.c_str()); }

}  // namespace

// Prefixes only the program itself: a redirection appended after the call is opened by the calling
// shell, under the test's own user.
std::string PostgresServer::as_owner(const std::string& command) const {
    if (::geteuid() != 0) return command;
    return "runuser -u postgres -- " + command;
}

PostgresServer::PostgresServer() {
    const std::string dir = dir_.path().string();
    // Must come before initdb, which as `postgres` could not otherwise create `data` inside the
    // folder.
    if (::geteuid() == 0 && run("chown postgres: '" + dir + "'") != 0) {
        throw std::runtime_error("cannot give " + dir + " to the postgres user");
    }
    // No fsync: the tests' data need not outlive a power cut, and it is much faster.
    if (run(as_owner(fmt::format("{}/initdb -D '{}/data' -A trust -U zembo -E UTF8 --locale=C "
                                 "--no-sync",
                                 kBin, dir)) +
            " > '" + dir + "/initdb.log' 2>&1") != 0) {
        throw std::runtime_error("initdb failed:\n" + read_file(dir_.path() / "initdb.log"));
    }
    // The port was free a moment ago; another may take it meanwhile: a few tries.
    for (int attempt = 0; attempt < 3 && !started_; ++attempt) {
        port_ = free_port();
        started_ =
            run(as_owner(fmt::format("{}/pg_ctl -D '{}/data' -l '{}/server.log' -w -t 120 -o "
                                     "\"-k '{}' -p {} -c listen_addresses=127.0.0.1 -c fsync=off "
                                     "-c max_connections=200\" start",
                                     kBin, dir, dir, dir, port_)) +
                " > /dev/null") == 0;
    }
    // A throw from here skips the destructor body, but dir_ is already constructed and is still
    // destroyed.
    if (!started_) {
        throw std::runtime_error("the PostgreSQL server did not start:\n" +
                                 read_file(dir_.path() / "server.log"));
    }
}

PostgresServer::~PostgresServer() {
    if (started_) {
        // Immediate mode skips the shutdown checkpoint, as the data is discarded; -w holds until
        // the server has ended, before dir_ is destroyed.
        run(as_owner(fmt::format("{}/pg_ctl -D '{}/data' -m immediate -w stop", kBin,
                                 dir_.path().string())) +
            " > /dev/null 2>&1");
    }
}

std::string PostgresServer::new_database() {
    // Incremented first, so the names run test_1, test_2 and so on.
    const std::string name = fmt::format("test_{}", ++databases_);
    query(fmt::format("host=127.0.0.1 port={} user=zembo dbname=postgres", port_),
          "CREATE DATABASE " + name);
    return fmt::format("host=127.0.0.1 port={} user=zembo dbname={}", port_, name);
}

std::string PostgresServer::query(const std::string& connection, const std::string& sql) {
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(connection.c_str()), &PQfinish);
    if (PQstatus(conn.get()) != CONNECTION_OK) {
        throw std::runtime_error(std::string("cannot connect: ") + PQerrorMessage(conn.get()));
    }
    // Declared after conn, so it is cleared before the connection is finished.
    std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(conn.get(), sql.c_str()), &PQclear);
    const ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        throw std::runtime_error(sql + ": " + PQerrorMessage(conn.get()));
    }
    std::string rows;
    // Two rows of two columns give "a|1\nb|2\n"; a command without rows gives an empty string.
    // NULL reads as an empty field.
    for (int row = 0; row < PQntuples(result.get()); ++row) {
        for (int column = 0; column < PQnfields(result.get()); ++column) {
            if (column > 0) rows += '|';
            rows += PQgetvalue(result.get(), row, column);
        }
        rows += '\n';
    }
    return rows;
}

}  // namespace zembo_test
