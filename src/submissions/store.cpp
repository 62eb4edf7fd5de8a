/*
 * Turns submission states into the words they are shown as, and sums per-state row counts into the
 * matching totals.
 */
#include "submissions/store.hpp"

namespace zembo_code::submissions {

const char* state_name(State state) {
    switch (state) {
        case State::queued:
            return "queued";
        case State::running:
            return "running";
        case State::done:
            return "done";
    }
    // Reached only by a value that is none of the three; flowing off the end would be undefined.
    return "queued";
}

void Counts::add(std::int64_t state, std::int64_t n) {
    switch (state) {
        case 0:
            queued += n;
            break;
        case 1:
            running += n;
            break;
        case 2:
            done += n;
            break;
        default:
            break;
    }
}

}  // namespace zembo_code::submissions
