#include "http/run_line.hpp"

#include <algorithm>
#include <boost/beast/http/field.hpp>
#include <string>

#include "api/run_end.hpp"
#include "exec/env_number.hpp"

namespace zembo_code::http {

RunLineSettings run_line_settings_from_env(std::size_t processors) {
    // Each run in flight holds a thread and a container; each waiting one an open
    // connection. The bounds keep both, and the line's capacity (their sum), far from
    // what a machine or a size_t can hold.
    constexpr std::size_t most_in_flight = 1024;
    constexpr std::size_t most_waiting = 1000000;
    RunLineSettings settings;
    // One per processor, the bound runs always had: more runs at once share the processors
    // and the engine, and under load their templates' time limits run out sooner.
    settings.in_flight = std::clamp<std::size_t>(processors, 1, most_in_flight);
    if (auto n = zembo_compiler::whole_number_from_env<std::size_t>("RUNS_IN_FLIGHT", "runs", 1,
                                                                    most_in_flight)) {
        settings.in_flight = *n;
    }
    if (auto n = zembo_compiler::whole_number_from_env<std::size_t>("RUNS_WAITING_LIMIT", "runs", 0,
                                                                    most_waiting)) {
        settings.waiting = *n;
    }
    return settings;
}

RunTicket::Start RunTicket::start() {
    State expected = waiting;
    if (closed_.load()) {
        if (!state_.compare_exchange_strong(expected, dropped)) return Start::dropped;
        in_line_.fetch_sub(1);
        return Start::closed;
    }
    return state_.compare_exchange_strong(expected, started) ? Start::run : Start::dropped;
}

void RunTicket::finish() { in_line_.fetch_sub(1); }

bool RunTicket::drop() {
    State expected = waiting;
    if (!state_.compare_exchange_strong(expected, dropped)) return false;
    in_line_.fetch_sub(1);
    return true;
}

RunLine::RunLine(const RunLineSettings& settings)
    : in_flight_(settings.in_flight),
      capacity_(settings.in_flight + settings.waiting),
      pool_(settings.in_flight) {}

std::shared_ptr<RunTicket> RunLine::enter() {
    if (closed_.load()) return nullptr;
    // The runs in progress and those waiting: the pool takes them in arrival order.
    std::size_t now = in_line_.load();
    do {
        if (now >= capacity_) return nullptr;
    } while (!in_line_.compare_exchange_weak(now, now + 1));
    return std::make_shared<RunTicket>(in_line_, closed_);
}

std::shared_ptr<RunTicket> RunLine::enter_if_idle() {
    if (closed_.load()) return nullptr;
    std::size_t now = in_line_.load();
    do {
        if (now >= in_flight_) return nullptr;
    } while (!in_line_.compare_exchange_weak(now, now + 1));
    return std::make_shared<RunTicket>(in_line_, closed_);
}

std::shared_ptr<void> RunLine::answering() {
    answering_.fetch_add(1);
    return std::shared_ptr<void>(nullptr, [this](void*) { answering_.fetch_sub(1); });
}

Response line_full_response() {
    Response response =
        make_response(503, "Too many runs are waiting to start; try again in a few seconds\n");
    // Lower-case names, as every other header the service writes.
    response.insert(boost::beast::http::field::content_type, "content-type",
                    "text/plain; charset=utf-8");
    // The wait the second API's full line names too: one table says it (run_end.hpp).
    response.insert(boost::beast::http::field::retry_after, "retry-after",
                    std::to_string(*api::retry_after(api::RunEnd::line_full)));
    return response;
}

}  // namespace zembo_code::http
