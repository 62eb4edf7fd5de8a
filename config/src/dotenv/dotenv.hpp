// The environment-file loader: finds the nearest `.env` from the
// working directory upwards and adds its variables to the process environment,
// never overriding a variable the process already has.
//
// load() is the operation start-up calls (start-up ignores its outcome). It is
// composed of find(), which searches from a given directory, and apply(), which
// reads a stream of lines against an injectable Environment; tests drive those
// two directly.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace dotenv {

// Finds the environment file from the current working directory and applies it
// to the process environment. Returns the path of the file that was loaded, or
// an error text. Variables set before a failure stay set.
std::variant<std::filesystem::path, std::string> load();

// The environment the file is applied to.
struct Environment {
    // The raw value of a variable, or nullopt when it is unset. A value that is
    // not valid UTF-8 is treated by the loader as absent.
    std::function<std::optional<std::string>(const std::string& name)> get;
    // Sets a variable, replacing any value it had.
    std::function<void(const std::string& name, const std::string& value)> set;
};

// The real process environment (getenv/setenv). Names that contain "=" or a
// NUL character read as unset. set() throws std::system_error when setenv fails.
Environment process_environment();

// Why apply() stopped.
struct Error {
    std::size_t line = 0;  // 1-based line number; 0 when not tied to a line
    std::string message;
    // "line N: message", or the message alone when line is 0.
    std::string text() const;
};

// Applies the lines of `in` in order: each assignment is remembered for
// substitution in later lines and set in `env` unless `env` already holds a
// valid UTF-8 value for it. Stops at the first read error, line that is not
// valid UTF-8, or parse error; the lines before it stay applied.
std::optional<Error> apply(std::istream& in, const Environment& env);

// apply() on an in-memory text.
std::optional<Error> apply_text(std::string_view text, const Environment& env);

// Looks for an entry named `.env` that is a regular file (after following
// symbolic links) in `start`, then in each parent directory up to the root.
// Returns its path, "path not found" when there is none, or an error text when
// an entry exists but cannot be examined (for example no search permission).
std::variant<std::filesystem::path, std::string> find(const std::filesystem::path& start);

}  // namespace dotenv
