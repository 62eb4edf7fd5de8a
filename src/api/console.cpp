#include "api/console.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <csignal>
#include <optional>
#include <utility>

#include "exec/env_number.hpp"
#include "lang/test_run.hpp"
#include "log/log.hpp"
#include "text/utf8.hpp"

namespace zembo_code::api {

namespace {

namespace json = boost::json;
using zembo_compiler::StepResult;

constexpr std::string_view kTarget = "zembo_code::api";
// A close frame's reason has room for 123 bytes.
constexpr std::size_t kMostReason = 123;
constexpr std::string_view kBoxEnded =
    "\n[The box was ended before the program finished: it may have gone over its memory or "
    "process limit]\n";

struct SignalName {
    std::string_view name;
    int number;
};
constexpr std::array<SignalName, 7> kSignals = {{
    {"SIGHUP", SIGHUP},
    {"SIGINT", SIGINT},
    {"SIGQUIT", SIGQUIT},
    {"SIGKILL", SIGKILL},
    {"SIGUSR1", SIGUSR1},
    {"SIGUSR2", SIGUSR2},
    {"SIGTERM", SIGTERM},
}};

template <typename T>
json::value or_null(const std::optional<T>& value) {
    return value ? json::value(*value) : json::value(nullptr);
}

std::string output_message(std::string_view step, bool is_stdout, std::string_view text) {
    json::object message;
    message["type"] = is_stdout ? "stdout" : "stderr";
    message["step"] = step;
    message["data"] = text;
    return json::serialize(message);
}

// The step's facts as /api/v2/run reports them: a run's with its CPU time and memory, a
// build's without.
std::string end_message(std::string_view step_name, const StepResult& step, bool is_run) {
    json::object message;
    message["type"] = "end";
    message["step"] = step_name;
    message["exit_code"] = or_null(step.exit_status);
    message["signal"] = or_null(step.signal);
    message["time_ms"] = step.wall_time.count();
    message["cpu_ms"] =
        is_run && step.cpu_time ? json::value(step.cpu_time->count()) : json::value(nullptr);
    message["memory_bytes"] = is_run ? or_null(step.peak_memory) : json::value(nullptr);
    message["timed_out"] = step.timed_out;
    message["truncated"] = step.truncated;
    return json::serialize(message);
}

ConsoleOutcome refused_with(const V2Refusal& refusal,
                            const std::function<void(std::string)>& send) {
    send(console_error_message(refusal));
    return ConsoleOutcome{refusal.end, console_close_of(refusal)};
}

}  // namespace

ConsoleSettings console_settings_from_env() {
    ConsoleSettings settings;
    if (auto seconds = zembo_compiler::whole_number_from_env<std::int32_t>(
            "CONNECT_FIRST_MESSAGE_SECONDS", "seconds", 1, 3600)) {
        settings.first_message_seconds = *seconds;
    }
    return settings;
}

std::variant<PreparedV2, V2Refusal> prepare_console(std::string_view message) {
    auto read = read_v2_request(message);
    if (auto* refusal = std::get_if<V2Refusal>(&read)) return std::move(*refusal);
    V2Request& request = std::get<V2Request>(read);
    if (!request.tests.empty()) {
        return bad_member("`tests` has no place in a console's run: it runs one program once");
    }
    auto prepared = prepare_v2(std::move(request));
    if (auto* run = std::get_if<PreparedV2>(&prepared)) run->job.input_open = true;
    return prepared;
}

std::variant<ConsoleMessage, V2Refusal> read_console_message(std::string_view message) {
    boost::system::error_code ec;
    json::value value = json::parse(message, ec);
    if (ec) return malformed_json("A message is no JSON: " + ec.message());
    const json::object* object = value.if_object();
    if (!object) return bad_member("A message must be a JSON object");
    const json::value* type = object->if_contains("type");
    const json::string* name = type ? type->if_string() : nullptr;
    if (!name) return bad_member("A message must have a `type` string");
    if (*name == "stdin") {
        const json::value* data = object->if_contains("data");
        if (!data || !data->is_string()) {
            return bad_member("A `stdin` message must have a `data` string");
        }
        return ConsoleMessage{ConsoleInput{std::string(data->get_string())}};
    }
    if (*name == "stdin_end") return ConsoleMessage{ConsoleInputEnd{}};
    if (*name == "signal") {
        const json::value* signal = object->if_contains("signal");
        const json::string* signal_name = signal ? signal->if_string() : nullptr;
        for (const SignalName& known : kSignals) {
            if (signal_name && *signal_name == known.name) {
                return ConsoleMessage{ConsoleSignal{known.number}};
            }
        }
        return bad_member(
            "A `signal` message must name one of SIGHUP, SIGINT, SIGQUIT, SIGKILL, SIGUSR1, "
            "SIGUSR2 and SIGTERM");
    }
    return bad_member("A message's `type` must be `stdin`, `stdin_end` or `signal`");
}

std::string console_error_message(const V2Refusal& refusal) {
    json::object message;
    message["type"] = "error";
    message["kind"] = v2_kind(refusal.end);
    message["message"] = refusal.message;
    return json::serialize(message);
}

ConsoleClose console_close_of(const V2Refusal& refusal) {
    std::uint16_t code = 1008;
    if (refusal.end == RunEnd::line_full) {
        code = 1013;
    } else if (v2_status(refusal.end) >= 500) {
        code = 1011;
    }
    std::string reason = refusal.message;
    if (reason.size() > kMostReason) {
        reason.resize(text::utf8_whole_length(std::string_view(reason).substr(0, kMostReason)));
    }
    return ConsoleClose{code, std::move(reason)};
}

ConsoleClose console_done() { return ConsoleClose{1000, "done"}; }

ConsoleOutcome run_console(PreparedV2 run, const std::function<void(std::string)>& send,
                           std::shared_ptr<zembo_compiler::BoxJobControl> control) {
    const bool builds = run.job.steps.build && run.job.steps.run;
    const auto step_name = [builds](std::uint32_t step) {
        return builds && step == 0 ? std::string_view("build") : std::string_view("run");
    };
    // Each step's two streams, as text in whole characters: [step][stdout?0:1].
    std::array<std::array<text::Utf8Pieces, 2>, 2> pieces;
    const auto pieces_of = [&](std::uint32_t step, bool is_stdout) -> text::Utf8Pieces& {
        return pieces[builds && step == 0 ? 0 : 1][is_stdout ? 0 : 1];
    };
    zembo_compiler::BoxJobHooks hooks;
    hooks.control = control;
    hooks.on_chunk = [&](std::uint32_t step, bool is_stdout, std::string_view bytes) {
        std::string text = pieces_of(step, is_stdout).take(bytes);
        if (!text.empty()) send(output_message(step_name(step), is_stdout, text));
    };
    hooks.on_step_end = [&](const zembo_box::StepEnd& end) {
        const std::array<std::pair<bool, bool>, 2> streams = {
            {{true, end.stdout_truncated}, {false, end.stderr_truncated}}};
        for (const auto& [is_stdout, cut] : streams) {
            std::string text = pieces_of(end.step, is_stdout).finish(cut);
            if (!text.empty()) send(output_message(step_name(end.step), is_stdout, text));
        }
    };
    const std::string lang = run.lang;
    auto result = zembo_compiler::run_tests(std::move(run.job), std::move(hooks));
    if (auto* error = std::get_if<zembo_compiler::RunError>(&result)) {
        // A client that left ends its run on purpose: nothing failed.
        if (control && control->aborted()) {
            LOG_DEBUG(kTarget, "console run ended by its client: {}", error->detail);
        } else {
            LOG_ERROR(kTarget, "console run failed: {}", error->detail);
        }
        return refused_with(refusal_of(*error, lang), send);
    }
    if (auto* taken = std::get_if<zembo_compiler::FileTaken>(&result)) {
        return refused_with(
            bad_member(fmt::format("`files`: {} is the main file's name", taken->name)), send);
    }
    auto& done = std::get<zembo_compiler::TestsDone>(result);
    // What the box said, and that it ended from outside, goes with the step it explains.
    std::string said = std::move(done.box_said);
    if (done.box_ended) said += kBoxEnded;
    const StepResult* last = nullptr;
    std::string_view last_name = "run";
    if (done.build && !zembo_compiler::build_succeeded(*done.build)) {
        last = &*done.build;
        last_name = "build";
    } else if (!done.runs.empty()) {
        last = &done.runs.front();
    }
    if (!said.empty()) {
        const StepResult* explained = zembo_compiler::step_of_box_words(done);
        const bool build = explained && done.build && explained == &*done.build;
        send(output_message(build ? "build" : "run", false, text::utf8_lossy(said)));
    }
    if (last) {
        send(end_message(last_name, *last, last_name == "run"));
    } else {
        send(end_message("run", StepResult{}, true));
    }
    return ConsoleOutcome{RunEnd::ran, console_done()};
}

}  // namespace zembo_code::api
