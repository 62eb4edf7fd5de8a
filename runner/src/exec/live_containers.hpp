// The containers of runs in progress, by name, each with the moment by which its own limit
// ends it; and the sweep of containers that carry a service instance's label. A stopping
// service waits for the first and removes what is left; a starting one sweeps what an
// earlier instance left behind.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zembo_compiler {

using LiveClock = std::chrono::steady_clock;

// The label every container of the service instance `instance` carries, as `key=value`.
std::string instance_label(const std::string& instance);

// A run's container, from its start until it has ended.
void note_live(const std::string& name, LiveClock::time_point ends_by);
void note_gone(const std::string& name);

// The latest moment by which a container of a run in progress ends; nothing when none is.
std::optional<LiveClock::time_point> latest_live_end();

// Removes every container of a run in progress (`docker rm -f`), blocking until the engine
// has answered or `wait` has passed.
void remove_live_containers(std::chrono::seconds wait);

// Removes every container, running or not, that carries the label of `instance`: the
// number removed, or the reason the engine could not be asked. Blocks until the engine has
// answered or `wait` has passed.
struct Sweep {
    std::size_t removed = 0;
    std::optional<std::string> failure;
};
Sweep remove_labelled_containers(const std::string& instance, std::chrono::seconds wait);

}  // namespace zembo_compiler
