/*
 * Keeps the service's running totals in one process-wide set of atomics and writes them out as
 * text on request. The event functions may be called from many threads at once; they update that
 * shared set and take no lock. Runs that have a duration also go into a histogram, while runs
 * dropped or refused from the line only raise their outcome's count. The render step reads the
 * atomics one by one, so its text is not a snapshot of a single instant. Enum values serve as
 * array indexes, so the order of the enums, arrays and label names must agree.
 */
#include "metrics/metrics.hpp"

#include <array>
#include <atomic>
#include <cstdint>

#include <fmt/format.h>

#include "exec/warm_pool.hpp"

namespace zembo_code::metrics {
namespace {

// Upper bounds of the run time buckets, in seconds: from a refused request
// (microseconds) to the longest time limits.
constexpr std::array<double, 12> kBounds = {0.005, 0.01, 0.05, 0.1, 0.25, 0.5,
                                            1,     2.5,  5,    10,  30,   60};
// Both ends are inclusive and give the answers array 599 - 100 + 1 = 500 slots; status 404 lives
// in slot 304.
constexpr unsigned kFirstStatus = 100;
constexpr unsigned kLastStatus = 599;

// Must equal the number of Api enumerators: a new one without a larger value here would index past
// the end of by_api.
constexpr std::size_t kApis = 3;

// The series of one API.
struct RunCounters {
    std::array<std::atomic<std::uint64_t>, 5> runs{};  // by Outcome
    // Each slot counts only the runs between the previous bound and its own. A run longer than the
    // last bound, 60 seconds, enters no slot and shows up only through run_count.
    std::array<std::atomic<std::uint64_t>, kBounds.size()> run_buckets{};
    std::atomic<std::uint64_t> run_count{0};
    std::atomic<std::uint64_t> run_nanoseconds{0};
};

struct Counters {
    std::array<RunCounters, kApis> by_api{};
    // The gauges are signed because they go down as well as up, and submissions even receives
    // negative changes.
    std::atomic<std::int64_t> in_progress{0};
    std::atomic<std::int64_t> waiting{0};
    std::atomic<std::int64_t> connections{0};
    std::array<std::atomic<std::int64_t>, 3> submissions{};  // queued, running, done
    std::array<std::atomic<std::uint64_t>, 3> callbacks{};   // by CallbackResult
    std::array<std::atomic<std::uint64_t>, kLastStatus - kFirstStatus + 1> answers{};
    std::atomic<std::uint64_t> language_list_reads{0};
    std::atomic<std::int64_t> language_list_watched{0};
};

// The static is built on first use, and the language makes that safe when several threads arrive
// together, so events can be counted from any point in the program's start.
Counters& counters() {
    static Counters instance;
    return instance;
}

// Enough for independent totals: no addition is lost, but a reader may see one counter's change
// before another's.
constexpr auto kRelaxed = std::memory_order_relaxed;

// Indexed by Outcome, so the names must stay in the enumerators' order or counts appear under the
// wrong label.
constexpr std::array<const char*, 5> kOutcomeNames = {"ran", "time_limit", "error", "refused",
                                                      "dropped"};
constexpr std::array<const char*, kApis> kApiNames = {"v1", "v2", "console"};

RunCounters& of(Api api) { return counters().by_api[static_cast<std::size_t>(api)]; }

// Goes once before a metric's samples. The help text is written unescaped, so it must hold no line
// break or backslash.
void header(std::string& out, const char* name, const char* type, const char* help) {
    fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name,
                   type);
}

void count(Api api, Outcome outcome) {
    of(api).runs[static_cast<std::size_t>(outcome)].fetch_add(1, kRelaxed);
}

void record(Api api, Outcome outcome, std::chrono::steady_clock::duration took) {
    RunCounters& c = of(api);
    count(api, outcome);
    auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
    // A negative value would wrap to a huge number in the unsigned sum below.
    if (nanoseconds < 0) nanoseconds = 0;
    double seconds = static_cast<double>(nanoseconds) / 1e9;
    // Buckets are kept per bound and made cumulative when rendered.
    for (std::size_t i = 0; i < kBounds.size(); ++i) {
        // The first bound that is not exceeded takes the run: 0.3 seconds passes 0.25 and lands in
        // the 0.5 slot, while exactly 0.25 stays in the 0.25 slot.
        if (seconds <= kBounds[i]) {
            c.run_buckets[i].fetch_add(1, kRelaxed);
            break;
        }
    }
    c.run_nanoseconds.fetch_add(static_cast<std::uint64_t>(nanoseconds), kRelaxed);
    c.run_count.fetch_add(1, kRelaxed);
}

}  // namespace

// Each call must be matched by exactly one of run_started, run_dropped or run_turned_away, or the
// waiting gauge drifts.
void run_queued() { counters().waiting.fetch_add(1, kRelaxed); }

void run_dropped(Api api) {
    counters().waiting.fetch_sub(1, kRelaxed);
    count(api, Outcome::dropped);
}

void run_turned_away(Api api) {
    counters().waiting.fetch_sub(1, kRelaxed);
    count(api, Outcome::refused);
}

void run_answered(Api api, Outcome outcome, std::chrono::steady_clock::duration took) {
    record(api, outcome, took);
}

// Leaves the waiting gauge alone, since this request was never counted as queued; run_turned_away
// is for one that was.
void run_refused(Api api) { count(api, Outcome::refused); }

void run_started() {
    counters().waiting.fetch_sub(1, kRelaxed);
    counters().in_progress.fetch_add(1, kRelaxed);
}

void run_finished(Api api, Outcome outcome, std::chrono::steady_clock::duration took) {
    counters().in_progress.fetch_sub(1, kRelaxed);
    record(api, outcome, took);
}

// Takes differences, not totals: one submission going from queued to running is -1, 1, 0.
void submissions_changed(std::int64_t queued, std::int64_t running, std::int64_t done) {
    auto& s = counters().submissions;
    s[0].fetch_add(queued, kRelaxed);
    s[1].fetch_add(running, kRelaxed);
    s[2].fetch_add(done, kRelaxed);
}

void callback_ended(CallbackResult result) {
    counters().callbacks[static_cast<std::size_t>(result)].fetch_add(1, kRelaxed);
}

void connection_opened() { counters().connections.fetch_add(1, kRelaxed); }
void connection_closed() { counters().connections.fetch_sub(1, kRelaxed); }

void language_list_read() { counters().language_list_reads.fetch_add(1, kRelaxed); }
void language_list_watched(bool watched) {
    counters().language_list_watched.store(watched ? 1 : 0, kRelaxed);
}

void answer_sent(unsigned status) {
    // A status outside the range is ignored, as it would index outside the array.
    if (status < kFirstStatus || status > kLastStatus) return;
    counters().answers[status - kFirstStatus].fetch_add(1, kRelaxed);
}

std::string render() {
    const Counters& c = counters();
    std::string out;
    // The iterator refers to the string itself, not to a position in it, so it stays valid while
    // header() appends to the same string.
    auto it = std::back_inserter(out);

    header(out, "zembo_runs_total", "counter",
           "Run requests that passed the intake, by API and outcome.");
    for (std::size_t api = 0; api < kApis; ++api) {
        for (std::size_t i = 0; i < kOutcomeNames.size(); ++i) {
            fmt::format_to(it, "zembo_runs_total{{api=\"{}\",outcome=\"{}\"}} {}\n", kApiNames[api],
                           kOutcomeNames[i], c.by_api[api].runs[i].load(kRelaxed));
        }
    }

    header(out, "zembo_run_duration_seconds", "histogram",
           "Time from a pool thread taking a run request to its answer, by API.");
    for (std::size_t api = 0; api < kApis; ++api) {
        const RunCounters& r = c.by_api[api];
        const char* name = kApiNames[api];
        // The count is read first: a run finishing meanwhile can't make a bucket
        // exceed it.
        std::uint64_t count = r.run_count.load(kRelaxed);
        std::uint64_t cumulative = 0;
        for (std::size_t i = 0; i < kBounds.size(); ++i) {
            cumulative += r.run_buckets[i].load(kRelaxed);
            // Adds up the slots so that each bound includes all shorter runs. With count read as 4
            // and a fifth run landing meanwhile, the bucket is written as 4, never above +Inf.
            fmt::format_to(it, "zembo_run_duration_seconds_bucket{{api=\"{}\",le=\"{}\"}} {}\n", name,
                           kBounds[i], std::min(cumulative, count));
        }
        fmt::format_to(it, "zembo_run_duration_seconds_bucket{{api=\"{}\",le=\"+Inf\"}} {}\n", name,
                       count);
        fmt::format_to(it, "zembo_run_duration_seconds_sum{{api=\"{}\"}} {}\n", name,
                       static_cast<double>(r.run_nanoseconds.load(kRelaxed)) / 1e9);
        fmt::format_to(it, "zembo_run_duration_seconds_count{{api=\"{}\"}} {}\n", name, count);
    }

    header(out, "zembo_runs_in_progress", "gauge", "Runs holding a pool thread now.");
    fmt::format_to(it, "zembo_runs_in_progress {}\n", c.in_progress.load(kRelaxed));
    header(out, "zembo_runs_waiting", "gauge", "Run requests waiting for a pool thread now.");
    fmt::format_to(it, "zembo_runs_waiting {}\n", c.waiting.load(kRelaxed));
    header(out, "zembo_warm_containers_waiting", "gauge",
           "Containers started ahead of need, waiting for a run.");
    // Asked of the warm pool at each rendering; no counter is kept for it here.
    fmt::format_to(it, "zembo_warm_containers_waiting {}\n",
                   zembo_compiler::waiting_container_names().size());
    header(out, "zembo_connections_open", "gauge", "Open connections of the public listener.");
    fmt::format_to(it, "zembo_connections_open {}\n", c.connections.load(kRelaxed));

    header(out, "zembo_submissions", "gauge",
           "Submissions in the store now, by state (done: kept with their answer).");
    constexpr std::array<const char*, 3> kStates = {"queued", "running", "done"};
    for (std::size_t i = 0; i < kStates.size(); ++i) {
        fmt::format_to(it, "zembo_submissions{{state=\"{}\"}} {}\n", kStates[i],
                       c.submissions[i].load(kRelaxed));
    }

    header(out, "zembo_language_list_reads_total", "counter",
           "Reads of the folder of templates for the language list: at start and after each "
           "change, or at every request when the folder is not watched.");
    fmt::format_to(it, "zembo_language_list_reads_total {}\n",
                   c.language_list_reads.load(kRelaxed));
    header(out, "zembo_language_list_watched", "gauge",
           "1 when the folder of templates is watched for changes, 0 when it is read at every "
           "request.");
    fmt::format_to(it, "zembo_language_list_watched {}\n", c.language_list_watched.load(kRelaxed));
    header(out, "zembo_callbacks_total", "counter",
           "Submissions' callbacks that ended, by result.");
    constexpr std::array<const char*, 3> kCallbackResults = {"sent", "failed", "refused"};
    for (std::size_t i = 0; i < kCallbackResults.size(); ++i) {
        fmt::format_to(it, "zembo_callbacks_total{{result=\"{}\"}} {}\n", kCallbackResults[i],
                       c.callbacks[i].load(kRelaxed));
    }

    header(out, "zembo_http_answers_total", "counter",
           "Answers of the public listener, by HTTP status.");
    for (unsigned status = kFirstStatus; status <= kLastStatus; ++status) {
        auto n = c.answers[status - kFirstStatus].load(kRelaxed);
        // Statuses not sent so far are left out, which spares up to 500 lines of zeros; a status's
        // series first appears with its first answer.
        if (n != 0) fmt::format_to(it, "zembo_http_answers_total{{status=\"{}\"}} {}\n", status, n);
    }
    return out;
}

}  // namespace zembo_code::metrics
