// The service's counters and gauges, and their Prometheus text form. They are
// counted whether or not a metrics listener is open: each event is one relaxed
// atomic addition, so the request path pays next to nothing for them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace zembo_code::metrics {

// How a run request that passed the intake ended.
enum class Outcome {
    ran,         // the program ran and its output came back
    time_limit,  // the template's time limit ended it
    error,       // no template, a bad template, or the runner failed
    refused,     // refused before a container was started (sizes, full waiting line)
    dropped,     // its client went away while it waited
};

// Which API a run request came through: POST /api/run, POST /api/v2/run (and its stored
// submissions) or a console of GET /api/v2/connect. All count in the same series, told apart
// by an `api` label.
enum class Api { v1, v2, console };

// A run request was handed to the run pool and waits for a pool thread.
void run_queued();
// It left the line before a pool thread took it (its client went away): counted
// as dropped at once.
void run_dropped(Api api);
// It was turned away from the line before a pool thread took it (the service is
// stopping): counted as refused.
void run_turned_away(Api api);
// It was answered without a container, and without waiting in the line, after
// `took` (an unknown language, a bad template, a size or rule refusal).
void run_answered(Api api, Outcome outcome, std::chrono::steady_clock::duration took);
// The waiting line was full: refused without waiting.
void run_refused(Api api);
// A pool thread took it: no longer waiting, in progress.
void run_started();
// The handler answered after `took`; no longer in progress.
void run_finished(Api api, Outcome outcome, std::chrono::steady_clock::duration took);

// Submissions moved between the store's states: the changes in how many are queued,
// running and done (kept with their answer).
void submissions_changed(std::int64_t queued, std::int64_t running, std::int64_t done);

// How a submission's callback ended: the receiver answered 2xx; every attempt failed (or
// one was answered in a way not worth another); refused before any connection (its host
// is in a reserved range, or has no address).
enum class CallbackResult { sent, failed, refused };
void callback_ended(CallbackResult result);

// A connection of the public listener was accepted / has ended.
void connection_opened();
void connection_closed();

// The language list (GET /api/v2/languages) was read from the folder of templates: once at
// start and once per change, or once per request when the folder is not watched.
void language_list_read();
// Whether the folder of templates is watched for changes.
void language_list_watched(bool watched);

// The public listener wrote an answer with this status.
void answer_sent(unsigned status);

// Every series in the Prometheus text exposition format (version 0.0.4).
std::string render();

}  // namespace zembo_code::metrics
