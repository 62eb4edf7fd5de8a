// Encoders render one record to text.
#pragma once

#include <optional>
#include <string>

#include "log/log.hpp"

namespace zlog {

enum class Color : std::uint8_t { black = 0, red, green, yellow, blue, magenta, cyan, white };

// A text style; as an escape sequence: ESC "[0", ";3" colour, ";4" background,
// ";1" intense or ";22" not intense, "m". The empty style is the reset ESC "[0m".
struct Style {
    std::optional<Color> text;
    std::optional<Color> background;
    std::optional<bool> intense;

    std::string escape() const;
};

class Encoder {
public:
    virtual ~Encoder() = default;
    // Appends the rendering of `record` to `out`. Styles are written as escape
    // sequences only when `styled` (a console appender on a terminal).
    // Called from any thread; must not change the encoder.
    virtual void encode(std::string& out, const Record& record, bool styled) const = 0;
};

}  // namespace zlog
