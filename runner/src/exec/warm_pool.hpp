// Warm starts: containers started ahead of need, each a single-use `docker run` of exactly
// the command line a run of its shape would use, whose agent has said it is ready and waits
// on its standard input until a run gives it a job. The pool keeps a few per shape that runs asked
// for lately, bounded in all; shapes not asked for a while lose theirs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "exec/container_command.hpp"
#include "exec/process.hpp"

namespace zembo_compiler {

struct WarmSettings {
    // Containers kept waiting per shape, and at most in all; either 0 turns warm starts off.
    std::size_t per_shape = 2;
    std::size_t total = 6;
    // A shape that no run asked for this long loses its waiting containers.
    std::chrono::seconds idle{300};
    // No container is started ahead while this many runs are in progress (the processors
    // the runs share; 0 counts as 1): starting one would take a processor from a run.
    std::size_t busy_runs = 1;
};

// Reads RUN_WARM_PER_SHAPE (0 to 64), RUN_WARM_TOTAL (0 to 1024) and
// RUN_WARM_IDLE_SECONDS (1 to 31536000, a year); unset means the default. Throws
// std::runtime_error naming the variable and the bad value.
WarmSettings warm_settings_from_env();

// A waiting container handed to one run: its name and its `docker run` client, whose
// standard input is still open and whose agent has said `ready` (read by the pool) and
// nothing more; the runs it has served already, and when it was started.
struct WarmContainer {
    std::string name;
    PipedChild client;
    std::uint32_t runs_done = 0;
    std::chrono::steady_clock::time_point born = std::chrono::steady_clock::now();
};

// A container of `shape` whose run is over and whose agent has said `ready` again after a
// reset (that frame read, nothing more): it waits for the next run of its shape, unless the
// pool is off, the shape is not kept, or it has as many waiting as it keeps; then it is
// ended as any waiting container is. Called before the run's RunInProgress leaves, so that
// the pool does not start a container to replace it meanwhile.
void give_back_warm(const ContainerShape& shape, WarmContainer box);

// Whether the pool runs (started, with warm starts on, and not stopped): only then may a
// box serve another run, as only a running pool keeps it and ends it.
bool warm_pool_on();

// A box of `shape` whose run is over is being reset: until it is given back or its reset
// fails (note_reset_failed), a run of the shape that finds none waiting waits a moment for
// it rather than start a container. Called before the run is answered, so that its client's
// next run finds the reset noted.
void note_reset_begun(const ContainerShape& shape);
void note_reset_failed(const ContainerShape& shape);

// Starts the pool (its keeper thread) with `settings`; with warm starts off nothing runs.
// Until it is started, and after it is stopped, every run starts cold.
void start_warm_pool(const WarmSettings& settings);

// Ends the pool: every waiting container is ended (its input closed, so its agent ends and
// "--rm" removes it; `docker rm -f` for one that does not end within seconds) and its
// client reaped. Blocks until then.
void stop_warm_pool();

// Marks a run in progress for as long as it lives (warm or cold); the pool starts no
// container while WarmSettings::busy_runs of them are, and refills when one ends.
class RunInProgress {
public:
    RunInProgress();
    ~RunInProgress();
    RunInProgress(const RunInProgress&) = delete;
    RunInProgress& operator=(const RunInProgress&) = delete;

    // A live waiting container of `shape` for this run, or nothing (the run then starts
    // cold). Either way the demand is noted, so that containers of this shape are started
    // in the background; the one that replaces a container taken here starts only when
    // this run ends, so that starting it takes nothing from the run. A container whose
    // client has exited or written anything but its agent's `ready` is never handed out,
    // nor one whose agent has not said it yet. When none waits but more boxes of the shape
    // are being reset than runs wait for them, the run waits for one, a quarter of a second
    // at most.
    std::optional<WarmContainer> take_warm(const ContainerShape& shape);

    // The run's container has ended: it no longer counts (once; the destructor leaves too).
    void leave();

private:
    std::optional<ContainerShape> took_;
    bool left_ = false;
};

// Names of the containers waiting now, for the curious (tests, diagnostics).
std::vector<std::string> waiting_container_names();

// The looks the keeper has finished since the process started, for the same. Once it has
// grown by two since some moment, a whole look (refill included) began after that moment:
// what the pool would do about that moment's state is done.
std::uint64_t warm_pool_looks();

}  // namespace zembo_compiler
