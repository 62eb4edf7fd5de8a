#include "api/language_list.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.hpp"
#include "metrics/metrics.hpp"
#include "text/os_error.hpp"

namespace zembo_code::api {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "zembo_code::api";

// What changes the list inside the folder: a file written and closed (`cp` over it), moved
// in or out (an editor's atomic save, `mv`), created, deleted, its mode changed (now
// unreadable, or readable again); and the folder itself removed or moved away.
constexpr std::uint32_t kFolderEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE |
                                        IN_DELETE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// What in the parent folder can make the folder's name lead elsewhere: the folder created,
// replaced by a rename, removed, or its mode changed.
constexpr std::uint32_t kParentEvents =
    IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB;

// A file of the folder that can be in the list.
bool is_template_name(std::string_view name) { return name.ends_with(".json"); }

}  // namespace

struct LanguageList::State {
    State(std::filesystem::path folder, Read read)
        : folder(std::move(folder)), read(std::move(read)) {
        parent = this->folder.has_parent_path() ? this->folder.parent_path()
                                                : std::filesystem::path(".");
        folder_name = this->folder.filename().string();
    }

    // The folder's events, taken by whoever holds the lock first: a request on an I/O
    // thread or the watch on the list's thread. Bumps the generation when a batch changes
    // the list, and watches the folder anew when its name may lead elsewhere.
    void take_events_locked() {
        if (!watching) return;
        alignas(inotify_event) char buffer[8 * 1024];
        bool changed = false;
        bool settled = false;
        bool moved = false;
        while (true) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (n <= 0) {
                fall_back_locked("cannot read its events: " + text::os_error_text(errno));
                return;
            }
            for (const char* at = buffer; at < buffer + n;) {
                inotify_event event{};
                std::memcpy(&event, at, sizeof event);
                const std::string_view name(at + sizeof event,
                                            ::strnlen(at + sizeof event, event.len));
                at += sizeof event + event.len;
                // A lost event may be any of them.
                if (event.mask & IN_Q_OVERFLOW) {
                    changed = moved = settled = true;
                } else if (event.wd == parent_wd) {
                    if (name == folder_name) changed = moved = settled = true;
                } else if (event.wd == folder_wd) {
                    if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                        changed = moved = settled = true;
                    } else if (event.len == 0 || is_template_name(name)) {
                        changed = true;  // a template, or the folder's own mode
                        // A file just created is mostly still empty: its close, or the
                        // next request, reads it.
                        if (event.mask != IN_CREATE) settled = true;
                    }
                }
                // Anything else is of a watch given up before (the folder replaced).
            }
        }
        if (moved) watch_folder_locked();
        if (changed) ++generation;
        if (settled) read_ahead = true;
    }

    // Watches what the folder's name leads to now: the same folder keeps its watch, another
    // one replaces it. No folder (or none that may be read) is no list and no watch: the
    // parent's events tell when there is one again.
    void watch_folder_locked() {
        const int wd = ::inotify_add_watch(fd, folder.c_str(), kFolderEvents | IN_ONLYDIR);
        if (wd < 0 && errno != ENOENT && errno != ENOTDIR && errno != EACCES && errno != ELOOP) {
            fall_back_locked("cannot watch it: " + text::os_error_text(errno));
            return;
        }
        if (folder_wd >= 0 && folder_wd != wd) ::inotify_rm_watch(fd, folder_wd);
        folder_wd = wd;
    }

    // From now on the folder is read at every request; the watch coroutine closes the queue.
    void fall_back_locked(const std::string& why) {
        watching = false;
        metrics::language_list_watched(false);
        LOG_WARN(kTarget, "{} is not watched ({}): the language list is read at every request",
                 folder.string(), why);
    }

    // The answer is current when it was read after the generation it carries was reached,
    // and no change has come since.
    bool current_locked() const { return watching && built && built->generation == generation; }

    // On the list's thread: one read of the folder, handed to every request that waited
    // for a generation it covers. Another follows when changes came meanwhile.
    void refresh() {
        std::uint64_t covers = 0;
        {
            std::lock_guard lock(mutex);
            take_events_locked();
            covers = generation;
            read_ahead = false;
        }
        auto listing = std::make_shared<const Listing>(Listing{covers, read()});
        metrics::language_list_read();
        LOG_DEBUG(kTarget, "{} read for the language list (generation {})", folder.string(),
                  covers);
        std::vector<std::function<void(std::shared_ptr<const Listing>)>> ready;
        bool again = false;
        {
            std::lock_guard lock(mutex);
            built = listing;
            take_events_locked();
            std::erase_if(waiters, [&](auto& waiter) {
                if (waiter.first > covers) return false;
                ready.push_back(std::move(waiter.second));
                return true;
            });
            again = !waiters.empty() || (watching && read_ahead && generation > covers);
            read_posted = again;
        }
        for (auto& done : ready) done(listing);
        if (again) asio::post(io, [this] { refresh(); });
    }

    // On the list's thread: wakes when the queue has events, takes them, and reads the
    // folder anew when they changed it, so that the next request finds the list current.
    asio::awaitable<void> watch() {
        while (true) {
            auto [ec] = co_await events.async_wait(asio::posix::descriptor_base::wait_read,
                                                   asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            bool read_now = false;
            {
                std::lock_guard lock(mutex);
                take_events_locked();
                if (!watching) break;
                read_now = read_ahead && !read_posted && !current_locked();
                if (read_now) read_posted = true;
            }
            if (read_now) refresh();
        }
        boost::system::error_code ignored;
        events.close(ignored);
    }

    const std::filesystem::path folder;
    std::filesystem::path parent;
    std::string folder_name;
    const Read read;

    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    asio::posix::stream_descriptor events{io};
    std::thread thread;

    std::mutex mutex;
    // Under the mutex:
    int fd = -1;
    int parent_wd = -1;
    int folder_wd = -1;
    bool watching = false;
    std::uint64_t generation = 1;  // of the changes taken so far
    // The watch reads the folder ahead of any request when a change taken since the last
    // read is complete as it stands (a close, a rename, a removal), not only a creation.
    bool read_ahead = false;
    std::shared_ptr<const Listing> built;
    bool read_posted = false;  // a refresh is queued or running
    std::vector<std::pair<std::uint64_t, std::function<void(std::shared_ptr<const Listing>)>>>
        waiters;
};

LanguageList::LanguageList(std::filesystem::path folder, Read read)
    : state_(std::make_unique<State>(std::move(folder), std::move(read))) {
    State& s = *state_;
    {
        std::lock_guard lock(s.mutex);
        s.fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (s.fd < 0) {
            s.fall_back_locked("no inotify: " + text::os_error_text(errno));
        } else {
            s.events.assign(s.fd);
            s.watching = true;
            metrics::language_list_watched(true);
            s.parent_wd = ::inotify_add_watch(s.fd, s.parent.c_str(), kParentEvents | IN_ONLYDIR);
            if (s.parent_wd < 0) {
                s.fall_back_locked("cannot watch " + s.parent.string() + ": " +
                                   text::os_error_text(errno));
            } else {
                s.watch_folder_locked();
            }
        }
        s.read_posted = true;
    }
    asio::post(s.io, [&s] { s.refresh(); });
    if (s.watching) {
        asio::co_spawn(s.io, s.watch(), asio::detached);
    } else if (s.events.is_open()) {
        boost::system::error_code ignored;
        s.events.close(ignored);
    }
    s.thread = std::thread([&s] { s.io.run(); });
}

LanguageList::~LanguageList() {
    state_->io.stop();
    state_->thread.join();
}

std::shared_ptr<const LanguageList::Listing> LanguageList::current() {
    std::lock_guard lock(state_->mutex);
    state_->take_events_locked();
    return state_->current_locked() ? state_->built : nullptr;
}

void LanguageList::when_current(std::function<void(std::shared_ptr<const Listing>)> done) {
    State& s = *state_;
    std::shared_ptr<const Listing> ready;
    bool post = false;
    {
        std::lock_guard lock(s.mutex);
        s.take_events_locked();
        // Unwatched, every request is a change that a read must follow.
        if (!s.watching) ++s.generation;
        if (s.current_locked()) {
            ready = s.built;
        } else {
            s.waiters.emplace_back(s.generation, std::move(done));
            post = !s.read_posted;
            s.read_posted = true;
        }
    }
    if (ready) {
        done(std::move(ready));
        return;
    }
    if (post) asio::post(s.io, [&s] { s.refresh(); });
}

bool LanguageList::watching() {
    std::lock_guard lock(state_->mutex);
    return state_->watching;
}

}  // namespace zembo_code::api
