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
    return "queued";
}

}  // namespace zembo_code::submissions
