// strftime-style formatting of a point in time, in local time or UTC, as the `d`
// formatter of the pattern language and the JSON `time` member use it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace zlog {

enum class TimeZone { local, utc };

// Appends `when` formatted by `format` to `out`. Supported specifiers (with the
// optional padding modifiers "-" none, "_" blanks, "0" zeros for numbers):
//   %Y %C %y %m %b %h %B %d %e %a %A %w %u %U %W %G %g %V %j %D %x %F %v
//   %H %k %I %l %P %p %M %S %f %.f %.3f %.6f %.9f %3f %6f %9f %R %T %X %r
//   %Z %z %:z %::z %#z %c %+ %s %t %n %%
// "%+" is ISO 8601: %Y-%m-%dT%H:%M:%S%.6f%:z (e.g. 2024-05-01T13:45:12.123456+08:00).
// An unknown specifier is copied as it stands.
void format_time(std::string& out, std::chrono::system_clock::time_point when,
                 std::string_view format, TimeZone zone);

// RFC 3339 with microseconds and the offset, local time: the JSON `time` member.
std::string rfc3339_now();

}  // namespace zlog
