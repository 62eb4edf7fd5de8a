#include "submissions/submissions.hpp"

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <stdexcept>
#include <system_error>

#include "api/v2_error.hpp"
#include "api/v2_request.hpp"
#include "api/v2_run.hpp"
#include "exec/container_end.hpp"
#include "exec/env_number.hpp"
#include "http/listen_address.hpp"
#include "log/log.hpp"
#include "metrics/metrics.hpp"
#include "submissions/postgres_store.hpp"
#include "submissions/sqlite_store.hpp"

namespace zembo_code::submissions {

namespace {

constexpr std::string_view kTarget = "zembo_code::submissions";
// How often the feeder looks without being told (a run ended, a submission came) and
// removes what has been kept long enough.
constexpr auto kFeederPeriod = std::chrono::seconds(1);
// Two threads: a slow commit does not hold up every reader.
constexpr std::size_t kStoreThreads = 2;

// The answer /api/v2/run gives to the request `body`, found and made on this thread.
api::V2Answer answer_of(const std::string& body) {
    auto read = api::read_v2_request(body);
    if (auto* refusal = std::get_if<api::V2Refusal>(&read)) return api::refused(*refusal);
    auto prepared = api::prepare_v2(std::move(std::get<api::V2Request>(read)));
    if (auto* refusal = std::get_if<api::V2Refusal>(&prepared)) return api::refused(*refusal);
    return api::execute_v2(std::move(std::get<api::PreparedV2>(prepared)));
}

// The longest a callback takes from its first attempt to its last one's end.
std::int64_t most_callback_seconds(const CallbackSettings& callbacks) {
    std::chrono::milliseconds total = callbacks.timeout * callbacks.attempts;
    std::chrono::milliseconds backoff = callbacks.backoff;
    for (int attempt = 1; attempt < callbacks.attempts; ++attempt, backoff *= 4) total += backoff;
    return std::chrono::duration_cast<std::chrono::seconds>(total).count() + 1;
}

}  // namespace

Settings settings_from_env() {
    Settings settings;
    if (auto dir = http::env_text("STATE_DIR")) {
        if (dir->empty()) throw std::runtime_error("STATE_DIR: expected a folder, got ``");
        settings.state_dir = *dir;
    }
    // Ten years: far past any use, far from the clock's range.
    if (auto keep = zembo_compiler::whole_number_from_env<std::int64_t>("SUBMISSIONS_KEEP_SECONDS",
                                                                        "seconds", 1, 315360000)) {
        settings.keep_seconds = *keep;
    }
    if (auto database = http::env_text("SUBMISSIONS_DATABASE")) settings.database = *database;
    // At most a day: the margin covers a box's start and the engine's delays, not a run.
    if (auto margin = zembo_compiler::whole_number_from_env<std::int64_t>(
            "SUBMISSIONS_LEASE_MARGIN_SECONDS", "seconds", 1, 86400)) {
        settings.lease_margin_seconds = *margin;
    }
    settings.callbacks = callback_settings_from_env();
    std::error_code ec;
    std::filesystem::create_directories(settings.state_dir, ec);
    if (ec) {
        throw std::runtime_error("STATE_DIR: cannot create " + settings.state_dir.string() + ": " +
                                 ec.message());
    }
    return settings;
}

std::filesystem::path store_file(const Settings& settings) {
    return settings.state_dir / "submissions.sqlite3";
}

std::unique_ptr<Store> open_store(const Settings& settings) {
    if (settings.database.empty()) {
        return std::make_unique<SqliteStore>(store_file(settings), settings.keep_seconds);
    }
    PostgresSettings postgres;
    postgres.connection = settings.database;
    postgres.keep_seconds = settings.keep_seconds;
    postgres.lease_margin_seconds = settings.lease_margin_seconds;
    const http::Response lost = api::v2_error_response(
        api::run_failed("The run was lost: the instances that took it stopped before it "
                        "ended, twice"));
    postgres.lost_status = lost.result_int();
    postgres.lost_answer = lost.body();
    // Twice the longest a callback takes: one claimed that long ago has lost its instance.
    postgres.callback_claim_seconds = 2 * most_callback_seconds(settings.callbacks);
    return std::make_unique<PostgresStore>(std::move(postgres));
}

std::int64_t unix_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string state_body(const std::string& token, const Entry& entry) {
    boost::json::object object;
    object["token"] = token;
    object["state"] = state_name(entry.state);
    std::string body = boost::json::serialize(object);
    if (entry.state == State::done) {
        // The answer goes in as it was written: the same bytes /api/v2/run sent.
        body.pop_back();
        body += fmt::format(",\"status\":{},\"answer\":{}}}", entry.status, entry.answer);
    }
    return body;
}

Submissions::Submissions(const Settings& settings, http::RunLine& line,
                         boost::asio::io_context& callback_io)
    : settings_(settings),
      line_(line),
      store_(open_store(settings)),
      pool_(kStoreThreads),
      callbacks_(callback_io, settings.callbacks) {
    const Counts counts = store_->counts();
    queued_.store(counts.queued);
    metrics::submissions_changed(counts.queued, counts.running, counts.done);
}

Submissions::~Submissions() {
    stop();
    pool_.join();
}

void Submissions::start() {
    try {
        for (PendingCallback& pending : store_->pending_callbacks(unix_now_ms())) {
            call_back(pending.token, pending.callback_url,
                      state_body(pending.token, pending.entry));
        }
    } catch (const std::exception& e) {
        LOG_ERROR(kTarget, "the pending callbacks are not sent: {}", e.what());
    }
    feeder_ = std::thread([this] { feed(); });
}

void Submissions::call_back(const std::string& token, const std::string& url, std::string body) {
    // Told once, when it first matters: a service that sends no callback needs no secret.
    if (settings_.callbacks.secret.empty() && !unsigned_told_.exchange(true)) {
        LOG_WARN(kTarget, "CALLBACK_SECRET is not set: callbacks are sent unsigned");
    }
    callbacks_.send(url, std::move(body), [this, token](const CallbackEnd& end) {
        metrics::callback_ended(end.state == CallbackState::sent ? metrics::CallbackResult::sent
                                : end.state == CallbackState::refused
                                    ? metrics::CallbackResult::refused
                                    : metrics::CallbackResult::failed);
        if (end.state == CallbackState::sent) {
            LOG_DEBUG(kTarget, "the callback of {} was sent ({} attempts)", token, end.attempts);
        } else {
            LOG_WARN(kTarget, "the callback of {} {} after {} attempts: {}", token,
                     end.state == CallbackState::refused ? "was refused" : "failed", end.attempts,
                     end.reason);
        }
        // The store blocks: its pool, not this I/O thread.
        boost::asio::post(pool_, [this, token, end] {
            try {
                store_->callback_ended(token, end.state, end.attempts);
            } catch (const std::exception& e) {
                LOG_ERROR(kTarget, "{}", e.what());
            }
        });
    });
}

void Submissions::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (feeder_.joinable()) feeder_.join();
}

void Submissions::poke() {
    {
        std::lock_guard lock(mutex_);
        poked_ = true;
    }
    wake_.notify_all();
}

void Submissions::added(std::size_t count) {
    queued_.fetch_add(static_cast<std::int64_t>(count));
    changed(static_cast<std::int64_t>(count), 0, 0);
    poke();
}

void Submissions::changed(std::int64_t queued, std::int64_t running, std::int64_t done) {
    if (!store_->shared()) metrics::submissions_changed(queued, running, done);
}

void Submissions::feed() {
    auto next_sweep = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        poked_ = false;
        lock.unlock();
        take_while_free();
        if (std::chrono::steady_clock::now() >= next_sweep) {
            next_sweep = std::chrono::steady_clock::now() + kFeederPeriod;
            sweep();
        }
        lock.lock();
        // Another instance's submissions tell this one nothing: a shared store is looked
        // at more often.
        if (!stopping_ && !poked_) {
            wake_.wait_for(
                lock, store_->shared() ? kSharedLook : std::chrono::milliseconds(kFeederPeriod));
        }
    }
}

void Submissions::sweep() {
    try {
        if (auto removed = store_->remove_expired(unix_now_ms())) {
            changed(0, 0, -removed);
            LOG_DEBUG(kTarget, "removed {} expired submissions", removed);
        }
        if (!store_->shared()) return;
        for (PendingCallback& lost : store_->end_lost_runs()) {
            call_back(lost.token, lost.callback_url, state_body(lost.token, lost.entry));
        }
        // Those whose instance went before their callbacks ended.
        for (PendingCallback& pending : store_->pending_callbacks(unix_now_ms())) {
            call_back(pending.token, pending.callback_url,
                      state_body(pending.token, pending.entry));
        }
        const Counts counts = store_->counts();
        metrics::submissions_counted(counts.queued, counts.running, counts.done);
    } catch (const std::exception& e) {
        LOG_ERROR(kTarget, "{}", e.what());
    }
}

void Submissions::take_while_free() {
    // A place is taken only when a submission waits for it: a place held for nothing
    // would make a run that comes meanwhile find the line full. A shared store's queue
    // is not counted here: a place is taken for the one look.
    while (store_->shared() || queued_.load() > 0) {
        auto ticket = line_.enter_if_idle();
        if (!ticket) return;
        std::optional<Job> job;
        try {
            job = store_->take();
            // None left after all (the count drifted): none until the next is added.
            if (!job) queued_.store(0);
        } catch (const std::exception& e) {
            LOG_ERROR(kTarget, "{}", e.what());
        }
        if (!job) {
            ticket->drop();
            return;
        }
        queued_.fetch_sub(1);
        changed(-1, 1, 0);
        boost::asio::post(line_.pool(),
                          [this, ticket = std::move(ticket), job = std::move(*job)]() mutable {
                              run(std::move(ticket), std::move(job));
                          });
    }
}

void Submissions::run(std::shared_ptr<http::RunTicket> ticket, Job job) {
    if (ticket->start() != http::RunTicket::Start::run) {
        // The service is stopping: the submission waits in the store for the next start.
        try {
            store_->put_back(job.token);
            queued_.fetch_add(1);
            changed(1, -1, 0);
        } catch (const std::exception& e) {
            LOG_ERROR(kTarget, "{}", e.what());
        }
        return;
    }
    metrics::run_queued();
    metrics::run_started();
    const auto begun = std::chrono::steady_clock::now();
    api::V2Answer answer = answer_of(job.body);
    metrics::run_finished(metrics::Api::v2, api::metrics_outcome(answer.end),
                          std::chrono::steady_clock::now() - begun);
    try {
        const bool finished = store_->finish(job.token, answer.response.result_int(),
                                             answer.response.body(), unix_now_ms());
        changed(0, -1, 1);
        if (!finished) {
            LOG_WARN(kTarget, "{} was ended by another instance while its run went on", job.token);
        } else if (!job.callback_url.empty()) {
            const Entry done{State::done, answer.response.result_int(), answer.response.body()};
            call_back(job.token, job.callback_url, state_body(job.token, done));
        }
    } catch (const std::exception& e) {
        LOG_ERROR(kTarget, "the answer of {} is lost: {}", job.token, e.what());
    }
    // Those who wait for it are told before the container has ended.
    std::vector<std::function<void()>> wakes;
    {
        std::lock_guard lock(watch_mutex_);
        auto [first, last] = watches_.equal_range(job.token);
        for (auto it = first; it != last; ++it) wakes.push_back(std::move(it->second.second));
        watches_.erase(first, last);
    }
    for (auto& wake : wakes) wake();
    // As for every run, its place is kept until its container has ended.
    zembo_compiler::wait_for_container_ends();
    ticket->finish();
    poke();
}

std::uint64_t Submissions::watch(const std::string& token, std::function<void()> wake) {
    std::lock_guard lock(watch_mutex_);
    const std::uint64_t id = ++next_watch_;
    watches_.emplace(token, std::make_pair(id, std::move(wake)));
    return id;
}

void Submissions::forget(const std::string& token, std::uint64_t id) {
    std::lock_guard lock(watch_mutex_);
    auto [first, last] = watches_.equal_range(token);
    for (auto it = first; it != last; ++it) {
        if (it->second.first == id) {
            watches_.erase(it);
            return;
        }
    }
}

}  // namespace zembo_code::submissions
