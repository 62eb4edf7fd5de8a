// The language list on a folder of its own: every kind of change shows at the next request,
// and nothing but a change makes it read the folder again.
#include "api/language_list.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace zembo_code::api {
namespace {

namespace fs = std::filesystem;
using zembo_test::TempDir;
using zembo_test::write_file;

// The folder as a read sees it: "name:mode:content;" for each .json file, sorted; what is not
// a .json file is left out, as the real list leaves it out.
std::string describe(const fs::path& folder) {
    std::vector<std::string> entries;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (it->path().extension() != ".json") continue;
        struct stat st {};
        ::stat(it->path().c_str(), &st);
        entries.push_back(it->path().filename().string() + ":" + std::to_string(st.st_mode & 0777) +
                          ":" + zembo_test::read_file(it->path()) + ";");
    }
    std::sort(entries.begin(), entries.end());
    std::string text;
    for (const auto& entry : entries) text += entry;
    return text;
}

// A list on `folder` whose reads are counted.
struct Counted {
    explicit Counted(const fs::path& folder)
        : list(folder, [this, folder] {
              reads.fetch_add(1);
              return http::make_response(200, describe(folder));
          }) {}
    std::atomic<int> reads{0};
    LanguageList list;
};

// The answer a request gets now: the current one, or the one it waits for.
std::string fetch(LanguageList& list) {
    if (auto listing = list.current()) return listing->response.body();
    std::promise<std::string> body;
    list.when_current([&body](std::shared_ptr<const LanguageList::Listing> listing) {
        body.set_value(listing->response.body());
    });
    return body.get_future().get();
}

// One file written in place: truncated, written, closed (as `cp` over it does).
void write_in_place(const fs::path& path, const std::string& text) { write_file(path, text); }

// One file replaced by a rename, as an editor's atomic save does.
void write_by_rename(const fs::path& path, const std::string& text) {
    const fs::path tmp = path.string() + ".tmp";
    write_file(tmp, text);
    fs::rename(tmp, path);
}

TEST(LanguageList, EveryKindOfChangeShowsAtTheNextRequest) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& lang)> change;
    };
    const std::vector<Case> cases = {
        {"written in place", [](const fs::path& lang) { write_in_place(lang / "a.json", "A2"); }},
        {"renamed over", [](const fs::path& lang) { write_by_rename(lang / "a.json", "A3"); }},
        {"added", [](const fs::path& lang) { write_in_place(lang / "c.json", "C"); }},
        {"added by a rename from another name",
         [](const fs::path& lang) { fs::rename(lang / "notes.txt", lang / "d.json"); }},
        {"hard-linked in",
         [](const fs::path& lang) { fs::create_hard_link(lang / "b.json", lang / "e.json"); }},
        {"removed", [](const fs::path& lang) { fs::remove(lang / "c.json"); }},
        {"moved out", [](const fs::path& lang) { fs::rename(lang / "d.json", lang / "d.old"); }},
        {"its mode changed",
         [](const fs::path& lang) {
             fs::permissions(lang / "b.json", fs::perms::owner_read, fs::perm_options::replace);
         }},
        {"broken", [](const fs::path& lang) { write_in_place(lang / "a.json", "{ \"image\": "); }},
        {"the folder replaced by a rename",
         [](const fs::path& lang) {
             const fs::path next = lang.string() + ".next";
             fs::create_directory(next);
             write_file(next / "n.json", "N");
             fs::rename(lang, lang.string() + ".gone");
             fs::rename(next, lang);
         }},
        {"a file in the replacing folder",
         [](const fs::path& lang) { write_in_place(lang / "m.json", "M"); }},
        {"the folder removed", [](const fs::path& lang) { fs::remove_all(lang); }},
        {"the folder created again",
         [](const fs::path& lang) {
             fs::create_directory(lang);
             write_file(lang / "z.json", "Z");
         }},
        {"a file in the new folder",
         [](const fs::path& lang) { write_by_rename(lang / "y.json", "Y"); }},
    };
    TempDir dir;
    const fs::path lang = dir.path() / "lang";
    write_file(lang / "a.json", "A");
    write_file(lang / "b.json", "B");
    write_file(lang / "notes.txt", "n");
    Counted counted(lang);
    ASSERT_EQ(fetch(counted.list), describe(lang));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.change(lang);
        EXPECT_EQ(fetch(counted.list), describe(lang));
        // The old folder, moved away, is not the list's any more.
        if (fs::exists(lang.string() + ".gone")) {
            write_file(fs::path(lang.string() + ".gone") / "old.json", "O");
            EXPECT_EQ(fetch(counted.list), describe(lang));
        }
    }
    EXPECT_TRUE(counted.list.watching());
}

TEST(LanguageList, AFolderMissingAtStartIsListedOnceItIsCreated) {
    TempDir dir;
    const fs::path lang = dir.path() / "lang";
    Counted counted(lang);
    EXPECT_EQ(fetch(counted.list), "");
    fs::create_directory(lang);
    write_file(lang / "a.json", "A");
    EXPECT_EQ(fetch(counted.list), describe(lang));
    EXPECT_NE(describe(lang), "");
    EXPECT_TRUE(counted.list.watching());
}

TEST(LanguageList, NothingButAChangeOfATemplateReadsTheFolderAgain) {
    TempDir dir;
    const fs::path lang = dir.path() / "lang";
    write_file(lang / "a.json", "A");
    Counted counted(lang);
    const std::string first = fetch(counted.list);
    const int reads = counted.reads.load();
    EXPECT_EQ(reads, 1);
    // Requests, files that are no template, and files beside the folder.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(fetch(counted.list), first);
    write_file(lang / "a.json.swp", "x");
    write_by_rename(lang / "notes.txt", "x");
    write_file(dir.path() / "other.json", "x");
    EXPECT_EQ(fetch(counted.list), first);
    EXPECT_EQ(counted.reads.load(), reads);
    // A change is one more read, however many requests follow it.
    write_file(lang / "a.json", "A2");
    const std::string second = describe(lang);
    ASSERT_NE(second, first);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(fetch(counted.list), second);
    EXPECT_EQ(counted.reads.load(), reads + 1);
}

// Without inotify (here: no descriptor left for it once the list's own I/O has its own), every
// request reads the folder, as the list was read before it was watched.
TEST(LanguageList, WithoutInotifyEveryRequestReadsTheFolder) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' own checks open descriptors (a pipe to probe memory): with none left
    // they report the calls they could not check.
    GTEST_SKIP() << "needs every descriptor to be the program's own";
#endif
    TempDir dir;
    const fs::path lang = dir.path() / "lang";
    write_file(lang / "a.json", "A");
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowest_free = ::dup(0);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    // The fewest descriptors with which the list starts at all: its event loop took them all,
    // and the inotify queue, asked for last, found none.
    std::unique_ptr<Counted> counted;
    for (int room = 0; room < 16 && !counted; ++room) {
        rlimit low = saved;
        low.rlim_cur = static_cast<rlim_t>(lowest_free + room);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        try {
            counted = std::make_unique<Counted>(lang);
        } catch (const std::exception&) {
        }
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    }
    ASSERT_NE(counted, nullptr);
    EXPECT_FALSE(counted->list.watching());
    EXPECT_EQ(counted->list.current(), nullptr);
    EXPECT_EQ(fetch(counted->list), describe(lang));
    const int reads = counted->reads.load();
    EXPECT_EQ(fetch(counted->list), describe(lang));
    EXPECT_EQ(counted->reads.load(), reads + 1);
    write_file(lang / "b.json", "B");
    EXPECT_EQ(fetch(counted->list), describe(lang));
    EXPECT_EQ(counted->reads.load(), reads + 2);
}

// Requests from several threads while one file is replaced again and again: none is answered
// with a version older than the last replacement complete when it was asked.
TEST(LanguageList, ARequestStormNeverSeesAListOlderThanTheLastCompleteChange) {
    TempDir dir;
    const fs::path lang = dir.path() / "lang";
    write_file(lang / "v.json", "0");
    Counted counted(lang);
    constexpr int kVersions = 300;
    std::atomic<int> complete{0};
    std::atomic<bool> done{false};
    std::atomic<int> stale{0};
    std::atomic<long> requests{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            while (!done.load()) {
                const int before = complete.load();
                const std::string body = fetch(counted.list);
                // "v.json:<mode>:N;", or no N when the read came while a write in place had
                // emptied the file: the change after `before` in progress, not an older one.
                const std::string version = body.substr(body.rfind(':') + 1);
                if (version != ";" && std::stoi(version) < before) stale.fetch_add(1);
                requests.fetch_add(1);
            }
        });
    }
    for (int v = 1; v <= kVersions; ++v) {
        // Alternately in place and by rename.
        if (v % 2 == 0) {
            write_by_rename(lang / "v.json", std::to_string(v));
        } else {
            write_in_place(lang / "v.json", std::to_string(v));
        }
        complete.store(v);
    }
    done.store(true);
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(stale.load(), 0) << "of " << requests.load() << " requests";
    EXPECT_EQ(fetch(counted.list), describe(lang));
    // Built in steps: g++ 12 at -O3 takes ":" + a temporary for an overlapping copy.
    std::string last = ":";
    last += std::to_string(kVersions);
    last += ";";
    EXPECT_NE(describe(lang).find(last), std::string::npos);
}

}  // namespace
}  // namespace zembo_code::api
