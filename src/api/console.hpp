// GET /api/v2/connect: one run as a console. The client's first message is a run request
// (/api/v2/run's members that make sense for one run); then, as JSON text messages, input,
// its end and signals go in, and the build's and the program's output comes out as it is
// written, then one end message. Here: the messages' reading and writing, and the run itself;
// the WebSocket is the server's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "api/run_end.hpp"
#include "api/v2_error.hpp"
#include "api/v2_run.hpp"
#include "exec/box_job.hpp"

namespace zembo_code::api {

// Standard input given to one run, `input` of the first message included.
inline constexpr std::size_t kConsoleInputLimit = 1u << 20;
// Client messages in one second past which the connection is closed.
inline constexpr std::size_t kConsoleMessagesPerSecond = 200;

struct ConsoleSettings {
    // Seconds from the upgrade within which the run request must come.
    std::int32_t first_message_seconds = 10;
};

// CONNECT_FIRST_MESSAGE_SECONDS (1 to 3600; default 10). Throws std::runtime_error naming the
// variable and the bad value.
ConsoleSettings console_settings_from_env();

// The first message: /api/v2/run's request as read_v2_request reads it, without `tests`, and
// prepared as prepare_v2 prepares it, its standard input left open after `input`.
std::variant<PreparedV2, V2Refusal> prepare_console(std::string_view message);

// What the client may send after the run request.
struct ConsoleInput {
    std::string data;
};
struct ConsoleInputEnd {};
struct ConsoleSignal {
    int number = 0;
};
using ConsoleMessage = std::variant<ConsoleInput, ConsoleInputEnd, ConsoleSignal>;

// {"type":"stdin","data":"…"}, {"type":"stdin_end"} or {"type":"signal","signal":"SIGINT"}
// (SIGHUP, SIGINT, SIGQUIT, SIGKILL, SIGUSR1, SIGUSR2, SIGTERM); anything else is refused.
std::variant<ConsoleMessage, V2Refusal> read_console_message(std::string_view message);

// {"type":"error","kind":…,"message":…}: the refusal as the client reads it.
std::string console_error_message(const V2Refusal& refusal);

// How the service closes the connection.
struct ConsoleClose {
    std::uint16_t code = 1000;
    std::string reason;  // at most 123 bytes, whole characters
};

// The close after a refusal of `refusal`'s kind: 1013 for a full line, 1011 for the service's
// own failures (a status of 500 and up), 1008 for the rest; its message, shortened, the reason.
ConsoleClose console_close_of(const V2Refusal& refusal);

// The close of a run that ended: 1000 "done".
ConsoleClose console_done();

// How a run ended: its kind (for the metrics) and the close that follows its last message.
struct ConsoleOutcome {
    RunEnd end = RunEnd::ran;
    ConsoleClose close;
};

// Makes the run (blocks until it is over): each message for the client goes to `send` as it
// comes, on the run's thread, the end message (or an error) last; `control` takes the
// client's input and signals while it runs, and ends it when the client has gone.
ConsoleOutcome run_console(PreparedV2 run, const std::function<void(std::string)>& send,
                           std::shared_ptr<zembo_compiler::BoxJobControl> control);

}  // namespace zembo_code::api
