// The answer of GET /api/v2/languages, built from the folder of templates once and again only
// when the folder changes. The folder is watched with inotify on the list's own thread, where
// the answer is also built: an I/O thread never reads a template for it.
//
// A request never gets an answer older than a change to the folder that was complete before
// it arrived. The kernel queues a change's event before the call that made it returns
// (close, rename, unlink, chmod, mkdir), so whoever asks first takes the queued events, under
// the list's lock: each batch that touches the list bumps a generation, and an answer is
// current only when it was read after the generation it carries was reached. A request that
// finds a newer generation than the answer waits for the read that covers it; requests that
// wait together share one read.
//
// When the folder cannot be watched (no inotify, or the watch limit reached) this is said
// once in the log, and the folder is read for every request, still on the list's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "http/message.hpp"

namespace zembo_code::api {

class LanguageList {
public:
    // What a read of the folder gave, and the generation of changes it covers.
    struct Listing {
        std::uint64_t generation = 0;
        http::Response response;
    };
    using Read = std::function<http::Response()>;

    // Watches `folder` (it may be missing, and be created, replaced or removed later; its
    // parent folder must stay) and reads it at once with `read`. Each read counts in the
    // metrics (zembo_language_list_reads_total).
    LanguageList(std::filesystem::path folder, Read read);
    // Stops the list's thread. Callbacks still waiting are dropped: the server, whose
    // requests wait here, must have stopped first.
    ~LanguageList();
    LanguageList(const LanguageList&) = delete;
    LanguageList& operator=(const LanguageList&) = delete;

    // The answer when the one read last covers every change complete before this call;
    // nothing when a read must come first (then when_current). Cheap: one non-blocking read
    // of the event queue under the lock.
    std::shared_ptr<const Listing> current();

    // Calls `done` with an answer that covers every change complete before this call: at
    // once on this thread when there is one, else on the list's thread after its read.
    void when_current(std::function<void(std::shared_ptr<const Listing>)> done);

    // Whether the folder is watched (false once it has fallen back to a read per request).
    bool watching();

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace zembo_code::api
