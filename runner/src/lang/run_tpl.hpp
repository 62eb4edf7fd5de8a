// The language template: which image runs the code, where the code is stored, which shell
// lines run before and after storing it, and the limits of the run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/fwd.hpp>

namespace zembo_compiler {

struct RunTpl {
    std::string image;
    std::string file;
    std::optional<std::string> prev_cmd;
    std::string cmd;
    std::int32_t timeout = 0;
    std::string memory;
    std::string cpuset;
};

// Reads a template: an object with the seven members (unknown members ignored, `prev_cmd`
// optional and nullable, `timeout` a signed 32-bit integer of zero or more) or an array of
// the seven values in member order. On failure returns the reader's description of the
// fault.
std::variant<RunTpl, std::string> read_run_tpl(std::string_view json);

// A template's steps for many inputs: `build` runs once, then `run` once per input, in one
// container. Both are optional strings of the object form (the array form has neither).
struct RunSteps {
    std::optional<std::string> build;
    std::optional<std::string> run;
};

// Reads the steps of a template that read_run_tpl accepts. A `build` or `run` that is
// present but not a string (null counts as absent) is a fault, described with its name.
std::variant<RunSteps, std::string> read_run_steps(std::string_view json);

// The same, from the template already parsed: a reader that needs more of the template
// parses it once for all its members. A value that is no object has no steps.
std::variant<RunSteps, std::string> read_run_steps(const boost::json::value& value);

// The template as compact JSON, members in record order, `prev_cmd` null when absent.
std::string write_run_tpl(const RunTpl& tpl);

}  // namespace zembo_compiler
