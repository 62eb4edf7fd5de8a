// Threads that nobody joins: the timer, the input feeder and the remover of a run.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zembo_compiler {

// Runs `body` on a detached thread. When no thread can be started, `body` is dropped
// unrun and the result is "Failed to start the <role> thread: <reason>", for the run to
// answer instead of ending the service.
std::optional<std::string> start_detached(std::string_view role, std::function<void()> body);

// Makes every later start_detached() for `role` fail as if the system had no thread to
// give; an empty role ends that. Lets tests reach the failure paths of a run.
void fail_thread_starts_for_testing(std::string_view role);

}  // namespace zembo_compiler
