// File and rolling_file appenders, rollers, reloading, threads.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <set>

#include "log/appenders.hpp"
#include "log/config_file.hpp"
#include "log/pattern_encoder.hpp"
#include "log/rolling.hpp"
#include "log_test_util.hpp"

namespace zlog {
namespace {

namespace fs = std::filesystem;
using test::ErrorCapture;
using test::read_file;
using test::TempDir;
using test::write_file;

// Drives appenders directly, through a loaded configuration and through a reload worker, then
// judges them by the bytes left on disk. Direct tests build records with a fixed target and a
// message-only encoder, so sizes and roll points can be computed from the message text alone. The
// reload tests replace the configuration file, move its modification time, and poll with a time
// bound until the worker thread has reacted. Error lines are gathered by a capture object that
// must be alive before the code under test runs.
Record rec(std::string_view message, Level level = Level::info) {
    return test::make_record(level, "zembo_code", message);
}

// Adds neither separator nor newline, so a record takes exactly as many bytes as its message; the
// size limits below are worked out on that basis.
std::unique_ptr<Encoder> msg_only() { return std::make_unique<PatternEncoder>("{m}"); }

TEST(LogFileAppender, AppendOrTruncateAndParentFolders) {
    TempDir dir;
    // None of a, b and c exists yet: building the appender has to create the whole chain before it
    // can open the file.
    std::string path = dir / "a/b/c/app.log";
    {
        FileAppender a(path, true, msg_only());
        a.append(rec("one"));
        EXPECT_EQ(read_file(path), "one");  // flushed after the record
    }
    {
        // The inner scopes destroy one appender before the next opens the same path, so "onetwo"
        // shows that the text survives a close and a reopen.
        FileAppender a(path, true, msg_only());
        a.append(rec("two"));
    }
    EXPECT_EQ(read_file(path), "onetwo");
    {
        FileAppender a(path, false, msg_only());
        EXPECT_EQ(read_file(path), "");  // truncated when built
        a.append(rec("three"));
    }
    EXPECT_EQ(read_file(path), "three");
    // Larger than the 1024-byte buffer.
    std::string big(5000, 'x');
    FileAppender a(path, false, msg_only());
    a.append(rec(big));
    // A short record after an oversized one must land behind it: 5001 bytes, in order.
    a.append(rec("!"));
    EXPECT_EQ(read_file(path), big + "!");
}

TEST(LogFileAppender, AppendFalseTruncatesAtEachInstall) {
    TempDir dir;
    ErrorCapture errors;
    std::string config = dir / "logging.yaml";
    std::string log = dir / "app.log";
    // The encoder ends each record with a newline here, unlike msg_only, hence "first\n" in the
    // checks below.
    write_file(config, "root: {level: info, appenders: [f]}\nappenders:\n  f:\n    kind: file\n    path: " + log +
                           "\n    append: false\n    encoder: {pattern: \"{m}{n}\"}\n");
    write_file(log, "old content\n");
    auto first = load_config(config, Registry::with_defaults()).config;
    EXPECT_EQ(read_file(log), "");
    first->log(rec("first"));
    EXPECT_EQ(read_file(log), "first\n");
    // The first configuration is still alive when the second is loaded, so it is the building of
    // the new appender that empties the file, not the closing of the old one.
    auto second = load_config(config, Registry::with_defaults()).config;
    EXPECT_EQ(read_file(log), "");
    second->log(rec("second"));
    EXPECT_EQ(read_file(log), "second\n");
    EXPECT_TRUE(errors.lines().empty());
}

// Fixture giving each test its own directory and live log path. Members initialise in declaration
// order, so dir_ has to stay above log_, whose initialiser uses it.
class Rolling : public testing::Test {
protected:
    std::unique_ptr<RollingFileAppender> appender(std::uint64_t limit, std::unique_ptr<Roller> roller,
                                                  bool append = true) {
        // Ownership nests: the appender takes the policy, which takes the trigger and the roller.
        // A test therefore sets its limit and roller here and afterwards only watches files.
        auto policy = std::make_unique<CompoundPolicy>(std::make_unique<SizeTrigger>(limit), std::move(roller));
        return std::make_unique<RollingFileAppender>(log_, append, msg_only(), std::move(policy));
    }
    TempDir dir_;
    std::string log_ = dir_ / "app.log";
};

TEST_F(Rolling, RollsWhenGreaterThanTheLimit) {
    auto a = appender(100, std::make_unique<FixedWindowRoller>(dir_ / "app.{}.log", 0, 2));
    a->append(rec(std::string(100, 'a')));
    EXPECT_EQ(fs::file_size(log_), 100u);  // exactly the limit: no roll
    EXPECT_FALSE(fs::exists(dir_ / "app.0.log"));
    a->append(rec("b"));  // 101 bytes: rolls once this record is written
    // A roll moves the live file away and leaves nothing in its place; the next append creates it
    // again.
    EXPECT_FALSE(fs::exists(log_));
    EXPECT_EQ(read_file(dir_ / "app.0.log"), std::string(100, 'a') + "b");
    a->append(rec("c"));  // re-opened
    EXPECT_EQ(read_file(log_), "c");
}

TEST_F(Rolling, RunningLengthStartsAtTheFileSizeInAppendMode) {
    // The 95 bytes already present count: 95 + 5 = 100 is not above the limit, while 100 + 1 = 101
    // is, so the single byte "6" triggers the roll.
    write_file(log_, std::string(95, 'x'));
    auto a = appender(100, std::make_unique<DeleteRoller>());
    a->append(rec("12345"));  // 100: no roll
    EXPECT_EQ(fs::file_size(log_), 100u);
    a->append(rec("6"));
    EXPECT_FALSE(fs::exists(log_));  // deleted
    a->append(rec("7"));
    EXPECT_EQ(read_file(log_), "7");
}

TEST_F(Rolling, TruncateModeStartsAtZero) {
    write_file(log_, std::string(95, 'x'));
    // With append false the 95 old bytes are dropped when the appender is built, so just the five
    // new ones are left.
    auto a = appender(100, std::make_unique<DeleteRoller>(), false);
    a->append(rec("12345"));
    EXPECT_EQ(read_file(log_), "12345");
}

TEST_F(Rolling, NeverAsksTheFileSystemForTheSize) {
    auto a = appender(10, std::make_unique<DeleteRoller>());
    a->append(rec("123456"));
    // Growing the file behind the appender's back does not make it roll.
    { std::ofstream(log_, std::ios::app) << std::string(100, 'z'); }
    // The appender has counted 6 + 4 = 10, which is not above 10, although the file on disk
    // already held 106 bytes before this record.
    a->append(rec("1234"));
    EXPECT_TRUE(fs::exists(log_));
    a->append(rec("x"));  // 11 by the running length
    EXPECT_FALSE(fs::exists(log_));
}

TEST_F(Rolling, FixedWindowAfterFourRolls) {
    // With limit 0 each non-empty record exceeds the limit and rolls at once. Base 1 and count 3
    // give the archive indexes 1, 2 and 3.
    auto a = appender(0, std::make_unique<FixedWindowRoller>(dir_ / "log/app.{}.log", 1, 3));
    // Each roll shifts the archives up by one before filling index 1. After three rolls index 3
    // holds roll1; the fourth pushes roll2 into that slot, so roll1 is lost.
    for (const char* m : {"roll1", "roll2", "roll3", "roll4"}) a->append(rec(m));
    EXPECT_EQ(read_file(dir_ / "log/app.1.log"), "roll4");
    EXPECT_EQ(read_file(dir_ / "log/app.2.log"), "roll3");
    EXPECT_EQ(read_file(dir_ / "log/app.3.log"), "roll2");
    EXPECT_FALSE(fs::exists(dir_ / "log/app.4.log"));
    EXPECT_FALSE(fs::exists(dir_ / "log/app.0.log"));
    EXPECT_FALSE(fs::exists(log_));
    std::set<std::string> names;
    // Listing the directory also catches leftovers under names that the single checks above would
    // not look for.
    for (const auto& e : fs::directory_iterator(dir_.path() / "log")) names.insert(e.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"app.1.log", "app.2.log", "app.3.log"}));
}

TEST_F(Rolling, CountZeroRemovesTheLogFile) {
    // A window of zero slots has nowhere to keep an archive: 4 bytes exceed the limit of 3, and
    // the roll simply discards the file.
    auto a = appender(3, std::make_unique<FixedWindowRoller>(dir_ / "app.{}.log", 0, 0));
    a->append(rec("abcd"));
    EXPECT_FALSE(fs::exists(log_));
    a->append(rec("efgh"));
    EXPECT_FALSE(fs::exists(log_));
    // Zero entries means that neither an archive nor a temporary file was left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator{}), 0);
}

TEST_F(Rolling, BracesInTheDirectoryPart) {
    // The index stands in a folder name, so each shift moves a file into another folder, and
    // arch/0, arch/1 and arch/2 have to be created along the way.
    auto a = appender(0, std::make_unique<FixedWindowRoller>(dir_ / "arch/{}/app.log", 0, 3));
    for (const char* m : {"r1", "r2", "r3"}) a->append(rec(m));
    EXPECT_EQ(read_file(dir_ / "arch/0/app.log"), "r3");
    EXPECT_EQ(read_file(dir_ / "arch/1/app.log"), "r2");
    EXPECT_EQ(read_file(dir_ / "arch/2/app.log"), "r1");
}

TEST_F(Rolling, CopyThenRemoveAcrossFileSystems) {
    struct stat tmp {}, shm {};
    // Equal device numbers mean one file system, where a plain rename would succeed and the copy
    // path would not be exercised; the test is then skipped.
    if (::stat(dir_.path().c_str(), &tmp) != 0 || ::stat("/dev/shm", &shm) != 0 || tmp.st_dev == shm.st_dev ||
        ::access("/dev/shm", W_OK) != 0) {
        GTEST_SKIP() << "no second writable file system";
    }
    // This folder lies outside the fixture's directory, so the test clears it before and after by
    // itself. The process id keeps concurrent runs apart.
    std::string archive_dir = "/dev/shm/zlog-test-" + std::to_string(::getpid());
    fs::remove_all(archive_dir);
    auto a = appender(0, std::make_unique<FixedWindowRoller>(archive_dir + "/app.{}.log", 0, 2));
    a->append(rec("first"));
    // The second roll mixes both kinds of move: app.0 to app.1 stays within /dev/shm, while the
    // live log crosses over to it.
    a->append(rec("second"));
    EXPECT_EQ(read_file(archive_dir + "/app.0.log"), "second");
    EXPECT_EQ(read_file(archive_dir + "/app.1.log"), "first");
    EXPECT_FALSE(fs::exists(log_));
    fs::remove_all(archive_dir);
}

TEST_F(Rolling, FinalMoveFailurePrintsErrCompressing) {
    // The archive is a non-empty directory: rename and copy both fail.
    std::string archive = dir_ / "arch.0";
    fs::create_directories(archive + "/keep");
    // Count 1 leaves index 0 as the sole slot, so the roll's target is exactly the directory made
    // above.
    auto a = appender(0, std::make_unique<FixedWindowRoller>(dir_ / "arch.{}", 0, 1));
    // The "err compressing" line goes to standard output, apart from the exception that append
    // throws; the two are checked separately.
    testing::internal::CaptureStdout();
    std::string error;
    try {
        a->append(rec("x"));
    } catch (const std::exception& e) {
        error = e.what();
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "err compressing: \"" + log_ + "\", dst: \"" + archive + "\"\n");
    EXPECT_FALSE(error.empty());
    // Through the configuration the failure is reported for the record.
    ErrorCapture errors;
    write_file(dir_ / "logging.yaml",
               "root: {level: info, appenders: [r]}\nappenders:\n  r:\n    kind: rolling_file\n    path: " + log_ +
                   "\n    policy:\n      trigger: {kind: size, limit: 0}\n"
                   "      roller: {kind: fixed_window, pattern: \"" + dir_ / "arch.{}" + "\", count: 1}\n");
    auto config = load_config(dir_ / "logging.yaml", Registry::with_defaults()).config;
    // Captured only to keep the same line out of the test's output; the text is dropped.
    testing::internal::CaptureStdout();
    // No exception leaves log here: the failure arrives as one line at the error sink, with the
    // same text that append threw directly, behind the "zembo-log: " prefix.
    config->log(rec("y"));
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(errors.lines().size(), 1u);
    EXPECT_EQ(errors.lines()[0], "zembo-log: " + error);
}

TEST_F(Rolling, ManyThreadsNoInterleavingNoLoss) {
    // The window must outlast the run, or lost archives would look like lost records. Lines are 39
    // to 41 bytes, 48760 in all, so files rolled just past 2000 bytes number about 24, well below
    // 100.
    auto policy = std::make_unique<CompoundPolicy>(std::make_unique<SizeTrigger>(2000),
                                                   std::make_unique<FixedWindowRoller>(dir_ / "app.{}.log", 0, 100));
    RollingFileAppender a(log_, false, std::make_unique<PatternEncoder>("{m}{n}"), std::move(policy));
    constexpr int kThreads = 4, kRecords = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&a, t] {
            for (int i = 0; i < kRecords; ++i) {
                std::string m = "thread " + std::to_string(t) + " record " + std::to_string(i) + " " +
                                std::string(20, static_cast<char>('a' + t));
                a.append(rec(m));
            }
        });
    }
    for (auto& th : threads) th.join();
    std::vector<std::string> all;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
        // Records are gathered from the archives and the live file alike. Their order across files
        // does not matter, since only the count and the shape of the lines are checked.
        for (auto& l : test::lines_of(read_file(e.path()))) all.push_back(l);
    }
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kRecords));
    std::regex line(R"(thread (\d) record \d+ ([a-d]){20})");
    for (const std::string& l : all) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        // A repeated group keeps its last repetition, so m[2] is the final letter of the twenty.
        // Thread 2 must end in 'c': 2 on both sides.
        EXPECT_EQ(m[1].str()[0] - '0', m[2].str()[0] - 'a') << l;
    }
    // More than ten files proves that rolling really took place while the threads were writing.
    EXPECT_GT(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator{}), 10);
}

TEST(LogConcurrency, FileAppenderFromManyThreads) {
    TempDir dir;
    std::string path = dir / "app.log";
    FileAppender a(path, false, std::make_unique<PatternEncoder>("{l} {m}{n}"));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&a, t] {
            std::string body(1500, static_cast<char>('a' + t));  // larger than the buffer
            for (int i = 0; i < 100; ++i) a.append(rec(body));
        });
    }
    for (auto& th : threads) th.join();
    auto lines = test::lines_of(read_file(path));
    ASSERT_EQ(lines.size(), 400u);
    for (const auto& l : lines) {
        // "INFO " takes 5 characters and the body 1500, which makes 1505; a torn or merged line
        // would have another length.
        ASSERT_EQ(l.size(), 1505u);
        // Index 5 is the first body character. The rest must repeat it, so a piece of another
        // thread's record shows up as a different letter.
        EXPECT_EQ(l.find_first_not_of(l[5], 5), std::string::npos);
    }
}

// ---------------------------------------------------------------- reloading

void bump_mtime(const std::string& path) {
    // Two seconds forward makes the time differ from the one the worker last saw, even if two
    // writes fall within one tick of the file system's clock.
    auto t = fs::last_write_time(path);
    fs::last_write_time(path, t + std::chrono::seconds(2));
}

// Gives `path` the new text at once, as an editor that saves by renaming does:
// a worker polling the file never reads it half written (which it would rightly
// report as faulty).
void replace_file(const std::string& path, std::string_view text) {
    // The temporary file sits beside the target so that the rename stays within one file system
    // and is atomic. Its different name also keeps FileOpenings from counting the write.
    const std::string next = path + ".next";
    write_file(next, text);
    fs::rename(next, path);
}

// Counts the openings of the file `name` in `dir`, as the kernel reports them:
// the reload worker opens the file only to read it once its modification time
// has changed, so a new opening shows that a look at a change has happened.
// The test itself never opens the file (it writes a new one and renames it).
class FileOpenings {
public:
    // Watches the directory rather than the file, because a rename puts a new inode under the name
    // and a watch on the old one would miss it. `name` is therefore the bare file name, as events
    // report it. Build this before the worker, since earlier openings are not seen.
    FileOpenings(const std::string& dir, std::string name)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), name_(std::move(name)) {
        EXPECT_GE(fd_, 0) << std::strerror(errno);
        EXPECT_GE(::inotify_add_watch(fd_, dir.c_str(), IN_OPEN), 0) << std::strerror(errno);
    }
    ~FileOpenings() { ::close(fd_); }
    // A copy would close the same descriptor twice.
    FileOpenings(const FileOpenings&) = delete;
    FileOpenings& operator=(const FileOpenings&) = delete;

    // The openings so far.
    std::size_t count() {
        // Events are read in place from this buffer through a cast pointer, so it needs their
        // alignment.
        alignas(inotify_event) char buffer[4096];
        // Drains the queue: the descriptor is non-blocking, so read returns -1 once nothing is
        // pending and the loop ends instead of hanging.
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // Events about the directory itself carry no name and have len 0. Otherwise the
                // name is null-terminated and may be padded, so it is compared as a C string and
                // not by len.
                if (event->len > 0 && name_ == event->name) ++count_;
                // Events vary in size: a fixed header followed by len bytes of name, padding
                // included.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return count_;
    }

    // Waits (bounded) until the file has been opened more than `seen` times.
    bool more_than(std::size_t seen) {
        // Take `seen` from count() before causing the change; taken afterwards, it could already
        // include the opening being waited for, and the wait would run out.
        return test::eventually([&] {
            pollfd polled{fd_, POLLIN, 0};
            ::poll(&polled, 1, 100);
            return count() > seen;
        });
    }

private:
    int fd_;
    std::string name_;
    std::size_t count_ = 0;
};

TEST(LogReload, ChangesLevelsWhileAnotherThreadLogs) {
    TempDir dir;
    ErrorCapture errors;
    std::string config = dir / "logging.yaml";
    std::string log = dir / "app.log";
    // The texts differ only in the level, so a change in behaviour after a reload can come from
    // nothing else.
    auto yaml = [&](const char* level) {
        return std::string("refresh_rate: 20ms\nroot: {level: ") + level +
               ", appenders: [f]}\nappenders:\n  f:\n    kind: file\n    path: " + log +
               "\n    encoder: {pattern: \"{l} {m}{n}\"}\n";
    };
    write_file(config, yaml("info"));
    configure_from_file(config);
    EXPECT_EQ(max_level(), Level::info);

    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop.load(); ++i) {
            LOG_INFO("zembo_code", "{}", i);
            LOG_DEBUG("zembo_code", "{}", i);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // By the time "INFO 5" is in the file the writer has also issued debug records 0 to 4, so
    // finding no DEBUG shows that they were filtered, not that they were late.
    EXPECT_TRUE(test::eventually([&] { return read_file(log).find("INFO 5\n") != std::string::npos; }));
    EXPECT_EQ(read_file(log).find("DEBUG"), std::string::npos);

    replace_file(config, yaml("debug"));
    bump_mtime(config);
    EXPECT_TRUE(test::eventually([&] { return read_file(log).find("DEBUG") != std::string::npos; }));
    EXPECT_EQ(max_level(), Level::debug);

    replace_file(config, yaml("warn"));
    bump_mtime(config);
    // At warn neither of the writer's calls produces output, so the log cannot show this change
    // and the global level is polled instead.
    EXPECT_TRUE(test::eventually([&] { return max_level() == Level::warn; }));
    // The writer is stopped and joined first, so it is no longer logging when the shutdown runs.
    stop = true;
    writer.join();
    shutdown_for_tests();

    std::regex line(R"((INFO|DEBUG) \d+)");
    // The file was written across several configurations; a record torn during a switch would fail
    // the match.
    for (const std::string& l : test::lines_of(read_file(log))) EXPECT_TRUE(std::regex_match(l, line)) << l;
    EXPECT_TRUE(errors.lines().empty());
}

TEST(LogReload, FaultyYamlReportedOnceSameTextIgnoredThreadEnds) {
    TempDir dir;
    ErrorCapture errors;
    std::string path = dir / "logging.yaml";
    const std::string first = "refresh_rate: 10ms\nroot: {level: info}\n";
    write_file(path, first);
    std::atomic<int> installs{0};
    std::atomic<int> last_level{-1};
    std::shared_ptr<const Registry> registry = std::make_shared<Registry>(Registry::with_defaults());
    FileOpenings openings(dir.path(), "logging.yaml");
    // The worker is given the current text and time as already known, so the first look has
    // nothing to install. 10000000 nanoseconds are the file's 10 ms. It is declared last and thus
    // destroyed first, while the counters its callback refers to still exist.
    ReloadWorker worker(path, Duration{0, 10000000}, first, fs::last_write_time(path), registry,
                        [&](std::shared_ptr<Configuration> c) {
                            // Stored before the count is raised, so a test that has seen the new
                            // count also reads the level belonging to it.
                            last_level = static_cast<int>(c->max_level());
                            ++installs;
                        });
    // Only the modification time changes: the worker reads the file again and
    // installs nothing. The worker does one thing at a time: whatever it made of
    // that reading is done before it reads the next file (the faulty one), whose
    // report is waited for below, so the counts checked after it are final.
    const std::string loud_error =
        "zembo-log: root.level: unknown variant `loud`, expected one of `OFF`, `ERROR`, `WARN`, "
        "`INFO`, `DEBUG`, `TRACE` at line 2 column 15";
    std::size_t seen = openings.count();
    bump_mtime(path);
    EXPECT_TRUE(openings.more_than(seen)) << "the worker never read the touched file";

    // Faulty YAML: reported once, even when the file is touched again.
    replace_file(path, "refresh_rate: 10ms\nroot: {level: loud}\n");
    bump_mtime(path);
    EXPECT_TRUE(test::eventually([&] { return !errors.lines().empty(); }));
    // Covers both the touched but unchanged text and the faulty one: neither may replace the
    // running configuration.
    EXPECT_EQ(installs.load(), 0);
    seen = openings.count();
    bump_mtime(path);
    EXPECT_TRUE(openings.more_than(seen)) << "the worker never read the touched file";

    // A good file is installed once, reported parts included; the faulty one's
    // report came once in all.
    replace_file(path, "refresh_rate: 10ms\nroot: {level: trace, appenders: [ghost]}\n");
    bump_mtime(path);
    EXPECT_TRUE(test::eventually([&] { return installs.load() == 1; }));
    EXPECT_EQ(last_level.load(), static_cast<int>(Level::trace));
    EXPECT_EQ(errors.lines(),
              (std::vector<std::string>{loud_error,
                                        "zembo-log: Reference to nonexistent appender: `ghost`"}));
    // This text still has a refresh_rate, so the worker keeps polling; the next one drops it.
    EXPECT_FALSE(worker.finished());

    // A file without refresh_rate: installed, then the thread ends.
    replace_file(path, "root: {level: error}\n");
    bump_mtime(path);
    EXPECT_TRUE(test::eventually([&] { return worker.finished(); }));
    EXPECT_EQ(installs.load(), 2);
    EXPECT_EQ(last_level.load(), static_cast<int>(Level::error));
}

TEST(LogReload, UnreadableFileReportedAndKeptTrying) {
    TempDir dir;
    ErrorCapture errors;
    std::string path = dir / "logging.yaml";
    write_file(path, "refresh_rate: 10ms\n");
    std::atomic<int> installs{0};
    ReloadWorker worker(path, Duration{0, 10000000}, "refresh_rate: 10ms\n", fs::last_write_time(path),
                        std::make_shared<Registry>(Registry::with_defaults()),
                        [&](std::shared_ptr<Configuration>) { ++installs; });
    // A missing file must not end the worker: it reports the failure and goes on looking, which
    // the later installation proves.
    fs::remove(path);
    EXPECT_TRUE(test::eventually([&] { return !errors.lines().empty(); }));
    // Only the first line is checked, as the number of failed looks before the file returns
    // depends on timing.
    EXPECT_EQ(errors.lines()[0], "zembo-log: No such file or directory (os error 2)");
    replace_file(path, "refresh_rate: 10ms\nroot: {level: warn}\n");
    EXPECT_TRUE(test::eventually([&] { return installs.load() == 1; }));
}

TEST(LogReload, StopIsPrompt) {
    TempDir dir;
    std::string path = dir / "logging.yaml";
    write_file(path, "refresh_rate: 1h\n");
    // Taken before the worker is built and compared after the inner scope has destroyed it, so the
    // measured span includes the stop.
    auto start = std::chrono::steady_clock::now();
    {
        ReloadWorker worker(path, Duration{3600, 0}, "refresh_rate: 1h\n", std::nullopt,
                            std::make_shared<Registry>(Registry::with_defaults()));
    }
    // The stop interrupts the hour's sleep rather than waiting it out: any bound
    // far below the hour tells the two apart, a loaded machine's thread start
    // and join included.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
}

}  // namespace
}  // namespace zlog
