// The PostgreSQL store against a real server of the test's own: leases and what comes of
// a lost one, instances that share the queue, a connection that breaks.
#include "submissions/postgres_store.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "postgres_server.hpp"

namespace zembo_test {
namespace {

using namespace zembo_code::submissions;

class PostgresStoreTest : public PostgresSuite {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(PostgresSuite::SetUp());
        connection_ = server_->new_database();
    }

    std::unique_ptr<PostgresStore> open(std::int64_t margin_seconds = 60) {
        PostgresSettings settings;
        settings.connection = connection_;
        settings.lease_margin_seconds = margin_seconds;
        settings.lost_status = 500;
        settings.lost_answer = R"({"error":{"kind":"run_failed","message":"lost"}})";
        return std::make_unique<PostgresStore>(settings);
    }

    std::string sql(const std::string& query) const {
        return PostgresServer::query(connection_, query);
    }

    // The leases of every running row pass now.
    void leases_pass() const {
        sql("UPDATE submissions SET lease_until = now() - interval '1 second' WHERE state = 1");
    }

    std::string connection_;
};

NewSubmission submission(const std::string& token, const std::string& callback = "") {
    return NewSubmission{token, "{\"lang\":\"bash\",\"code\":\"" + token + "\"}", callback, 10};
}

TEST_F(PostgresStoreTest, KeepsBodiesAndAnswersByteForByte) {
    auto store = open();
    // Bytes no text column of a UTF-8 database would take.
    const std::string body = std::string("{\"x\":\"\xff\xfe\"}") + std::string(1, '\0') + "end";
    store->add({NewSubmission{"t1", body, "", 10}}, 0);
    const auto job = store->take();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->body, body);
    const std::string answer = "{\"runs\":[\"\xc3\"]}";
    EXPECT_TRUE(store->finish("t1", 200, answer, 0));
    const auto entry = store->find("t1", 0);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->state, State::done);
    EXPECT_EQ(entry->status, 200u);
    EXPECT_EQ(entry->answer, answer);
}

TEST_F(PostgresStoreTest, LeaseComesFromTheLimitAndTheMarginByTheDatabasesClock) {
    auto store = open(7);
    store->add({submission("t1")}, 0);
    ASSERT_TRUE(store->take());
    // limit_seconds 10 + margin 7, from the database's now().
    EXPECT_EQ(sql("SELECT round(extract(epoch FROM lease_until - now())), attempts"
                  " FROM submissions"),
              "17|1\n");
}

TEST_F(PostgresStoreTest, LostRunIsTakenOnceMoreThenEndsFailed) {
    auto store = open();
    store->add({submission("with", "http://127.0.0.1:9/hook"), submission("without")}, 0);
    ASSERT_EQ(store->take()->token, "with");
    ASSERT_EQ(store->take()->token, "without");
    EXPECT_FALSE(store->take()) << "a lease that has not passed is not taken";
    EXPECT_TRUE(store->end_lost_runs().empty());

    // The first lease passes: each is taken again, oldest first.
    leases_pass();
    ASSERT_EQ(store->take()->token, "with");
    ASSERT_EQ(store->take()->token, "without");
    EXPECT_EQ(sql("SELECT token, state, attempts FROM submissions ORDER BY seq"),
              "with|1|2\nwithout|1|2\n");

    // The second: never taken again; ended as lost, its callback due.
    leases_pass();
    EXPECT_FALSE(store->take());
    const auto ended = store->end_lost_runs();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].token, "with");
    EXPECT_EQ(ended[0].callback_url, "http://127.0.0.1:9/hook");
    EXPECT_EQ(ended[0].entry.status, 500u);
    for (const char* token : {"with", "without"}) {
        SCOPED_TRACE(token);
        const auto entry = store->find(token, 0);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->state, State::done);
        EXPECT_EQ(entry->status, 500u);
        EXPECT_EQ(entry->answer, R"({"error":{"kind":"run_failed","message":"lost"}})");
    }
    // Ended once: the instance that ended them sends the callback, no other.
    EXPECT_TRUE(store->end_lost_runs().empty());
    EXPECT_TRUE(open()->pending_callbacks(0).empty());
    // The run that outlived its lease comes back too late: the first end stands.
    EXPECT_FALSE(store->finish("with", 200, "{}", 0));
    EXPECT_EQ(store->find("with", 0)->status, 500u);
}

TEST_F(PostgresStoreTest, StartingInstanceLeavesAnothersRunsRunning) {
    auto first = open();
    first->add({submission("a"), submission("b")}, 0);
    ASSERT_EQ(first->take()->token, "a");
    auto second = open();
    EXPECT_EQ(second->find("a", 0)->state, State::running);
    EXPECT_EQ(second->take()->token, "b");
    EXPECT_FALSE(second->take());
    EXPECT_EQ(second->counts().running, 2);
    // A stop puts back what had not started, in its old place, its attempt uncounted.
    first->put_back("a");
    EXPECT_EQ(sql("SELECT token, state, attempts FROM submissions ORDER BY seq"), "a|0|0\nb|1|1\n");
    EXPECT_EQ(second->take()->token, "a");
}

TEST_F(PostgresStoreTest, InstancesTakingAtOnceTakeEachSubmissionOnce) {
    constexpr int kRows = 200;
    constexpr int kTakers = 8;
    {
        auto store = open();
        std::vector<NewSubmission> rows;
        for (int i = 0; i < kRows; ++i) {
            // In steps: g++ 12 at -O3 takes a literal plus a temporary for an overlapping copy.
            std::string token = "t";
            token += std::to_string(i);
            rows.push_back(submission(token));
        }
        store->add(rows, 0);
    }
    // A store each, as instances have: their connections compete for the same rows.
    std::vector<std::future<std::vector<std::string>>> takers;
    for (int t = 0; t < kTakers; ++t) {
        takers.push_back(std::async(std::launch::async, [this] {
            auto store = open();
            std::vector<std::string> taken;
            while (auto job = store->take()) taken.push_back(job->token);
            return taken;
        }));
    }
    std::multiset<std::string> all;
    for (auto& taker : takers) {
        for (const std::string& token : taker.get()) all.insert(token);
    }
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kRows));
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(),
              static_cast<std::size_t>(kRows));
    EXPECT_EQ(sql("SELECT count(*) FROM submissions WHERE state = 1 AND attempts = 1"), "200\n");
}

TEST_F(PostgresStoreTest, PendingCallbacksAreClaimedByOneInstance) {
    auto first = open();
    first->add({submission("a", "http://127.0.0.1:9/a")}, 0);
    ASSERT_TRUE(first->take());
    ASSERT_TRUE(first->finish("a", 200, "{}", 0));
    // Its finisher sends it: no one else takes it up while that may still be going on.
    EXPECT_TRUE(open()->pending_callbacks(0).empty());
    // Claimed long ago (its instance went): the next to look takes it, and only it.
    sql("UPDATE submissions SET callback_claimed = now() - interval '1 hour'");
    auto second = open();
    const auto pending = second->pending_callbacks(0);
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].token, "a");
    EXPECT_TRUE(open()->pending_callbacks(0).empty());
    second->callback_ended("a", CallbackState::sent, 1);
    sql("UPDATE submissions SET callback_claimed = now() - interval '1 hour'");
    EXPECT_TRUE(open()->pending_callbacks(0).empty());
}

TEST_F(PostgresStoreTest, BrokenConnectionFailsTheCallAndIsMadeAgain) {
    auto store = open();
    store->add({submission("a")}, 0);
    ASSERT_TRUE(store->find("a", 0));
    // Every connection of the store ends under it, as when the server restarts.
    sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
        " WHERE datname = current_database() AND pid <> pg_backend_pid()");
    // The call on the broken connection may fail, cleanly; the next ones work.
    try {
        store->find("a", 0);
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("the store failed"), std::string::npos) << e.what();
    }
    const auto entry = store->find("a", 0);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->state, State::queued);
}

TEST_F(PostgresStoreTest, UnreachableDatabaseFailsTheStartWithoutTheConnectionString) {
    PostgresSettings settings;
    settings.connection = "host=127.0.0.1 port=" + std::to_string(server_->port()) +
                          " user=zembo dbname=no_such_database password=s3cret";
    try {
        PostgresStore store(settings);
        FAIL() << "opened a database that does not exist";
    } catch (const std::runtime_error& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find("SUBMISSIONS_DATABASE"), std::string::npos) << message;
        EXPECT_NE(message.find("no_such_database"), std::string::npos) << message;
        EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
    }
}

}  // namespace
}  // namespace zembo_test
