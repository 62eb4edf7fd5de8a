// A real PostgreSQL 15 server for the tests: Debian's, made with initdb in a temporary
// folder and listening on a free port of 127.0.0.1 (and a socket in the folder), stopped
// and removed at destruction. The server refuses to run as root: under root the folder is
// the `postgres` user's, and the server runs as that user. Each test takes a database of
// its own.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <string>

#include "support/temp_dir.hpp"

namespace zembo_test {

class PostgresServer {
public:
    // Throws std::runtime_error with the server's own log when it cannot be started.
    PostgresServer();
    ~PostgresServer();
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    int port() const { return port_; }

    // A new, empty database: its libpq connection string.
    std::string new_database();

    // What `sql` returns on the database of `connection`: rows on lines, columns joined
    // with '|' (as sqlite3 prints them). Throws std::runtime_error when it fails.
    static std::string query(const std::string& connection, const std::string& sql);

private:
    std::string as_owner(const std::string& command) const;

    TempDir dir_;
    int port_ = 0;
    int databases_ = 0;
    bool started_ = false;
};

// A test suite with a server of its own, started once for all its tests. A server that
// cannot start fails each test (SetUp), never skips it.
class PostgresSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        try {
            server_ = new PostgresServer();
        } catch (const std::exception& e) {
            failure_ = new std::string(e.what());
        }
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override { ASSERT_NE(server_, nullptr) << (failure_ ? *failure_ : ""); }

    static inline PostgresServer* server_ = nullptr;
    static inline std::string* failure_ = nullptr;
};

}  // namespace zembo_test
