/*
 * Turns a point in time into text by a percent-style format string. split() breaks the instant
 * down once into calendar fields, offset, zone name and epoch seconds, in local time or UTC.
 * render() then walks the format from left to right and appends to the caller's string, with small
 * helpers for numbers, offsets and fractions. Composite specifiers call render() again with a
 * longer format and the same fields, so all parts of one text describe the same instant.
 */
#include "log/time_format.hpp"

#include <ctime>
#include <cstdint>

#include <fmt/format.h>

namespace zlog {
namespace {

// Indexed by Parts::wday, so Sunday has to stay first; the month tables below are indexed by month
// - 1.
constexpr const char* kShortDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
constexpr const char* kShortMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kLongMonths[] = {"January", "February", "March",     "April",
                                       "May",     "June",     "July",      "August",
                                       "September", "October", "November", "December"};

// One instant broken down for one time zone. The name tables are indexed straight from month and
// wday, so the ranges given here must hold.
struct Parts {
    long long year;
    int month;  // 1..12
    int day;    // 1..31
    int hour, minute, second;
    long nanos;
    int wday;  // 0 = Sunday
    int yday;  // 0-based
    long offset;  // seconds east of UTC
    std::string zone;
    long long epoch;
};

Parts split(std::chrono::system_clock::time_point when, TimeZone zone) {
    using namespace std::chrono;
    auto since = when.time_since_epoch();
    // Rounds towards minus infinity, not towards zero, so that the rest is not negative before
    // 1970 either: -0.25 s gives -1 second and 750000000 nanoseconds. A plain duration_cast would
    // give 0 seconds and a negative fraction.
    auto secs = floor<seconds>(since);
    long nanos = static_cast<long>(duration_cast<nanoseconds>(since - secs).count());
    std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    Parts p{};
    if (zone == TimeZone::utc) {
        gmtime_r(&t, &tm);
        p.offset = 0;
        p.zone = "UTC";
    } else {
        localtime_r(&t, &tm);
        p.offset = tm.tm_gmtoff;
        // The name is copied, so Parts does not depend on the C library's time zone data; a null
        // name becomes empty text for %Z.
        p.zone = tm.tm_zone ? tm.tm_zone : "";
    }
    p.year = tm.tm_year + 1900LL;
    p.month = tm.tm_mon + 1;
    p.day = tm.tm_mday;
    p.hour = tm.tm_hour;
    p.minute = tm.tm_min;
    p.second = tm.tm_sec;
    p.nanos = nanos;
    p.wday = tm.tm_wday;
    p.yday = tm.tm_yday;
    p.epoch = secs.count();
    return p;
}

// 1900 is divisible by 100 but not by 400, so it is no leap year; 2000 is one.
bool is_leap(long long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// ISO 8601 week-based year and week number.
void iso_week(const Parts& p, long long& year, int& week) {
    int iso_wday = p.wday == 0 ? 7 : p.wday;
    int w = (p.yday - iso_wday + 10) / 7;
    year = p.year;
    auto weeks_in = [](long long y) {
        // A year has 53 weeks when Jan 1 is a Thursday, or a Wednesday in a leap year.
        // Day of week of Jan 1 (0 = Sunday), Gauss' algorithm.
        long long yy = y - 1;
        // Adding 7 before the last remainder keeps the result in 0..6 even when yy is negative.
        // For 2020, yy is 2019 and the sum is 1 + 15 + 76 + 114 = 206, which leaves 3: a Wednesday
        // in a leap year, so 53 weeks.
        int jan1 = static_cast<int>(((1 + 5 * (yy % 4) + 4 * (yy % 100) + 6 * (yy % 400)) % 7 + 7) % 7);
        return (jan1 == 4 || (jan1 == 3 && is_leap(y))) ? 53 : 52;
    };
    if (w < 1) {
        year = p.year - 1;
        w = weeks_in(year);
    } else if (w > weeks_in(p.year)) {
        year = p.year + 1;
        w = 1;
    }
    week = w;
}

// Appends `v` padded to at least `width` digits; longer numbers are not cut. The modifier from the
// format replaces the specifier's own padding, and a `pad` of 0 (the value, not the character '0')
// means none. The sign comes first and does not count towards the width: -5 with width 4 and zeros
// gives -0005.
void number(std::string& out, long long v, int width, char pad, char modifier) {
    if (modifier == '-') pad = 0;
    else if (modifier == '_') pad = ' ';
    else if (modifier == '0') pad = '0';
    std::string digits = fmt::format("{}", v < 0 ? -v : v);
    if (v < 0) out.push_back('-');
    if (pad != 0) {
        for (int i = static_cast<int>(digits.size()); i < width; ++i) out.push_back(pad);
    }
    out += digits;
}

// The sign is written first and the rest works on the absolute value, so that minutes do not turn
// negative: -12600 gives -0330, -03:30 or -03:30:00 for 0, 1 or 2 colons.
void offset_text(std::string& out, long offset, int colons) {
    out.push_back(offset < 0 ? '-' : '+');
    long a = offset < 0 ? -offset : offset;
    out += fmt::format("{:02}", a / 3600);
    if (colons > 0) out.push_back(':');
    out += fmt::format("{:02}", (a / 60) % 60);
    if (colons > 1) out += fmt::format(":{:02}", a % 60);
}

// Appends the fraction of a second cut to `digits` places, not rounded, so it cannot carry into
// the seconds. With 0 digits the shortest of 3, 6 or 9 places that loses nothing is taken:
// 123456000 gives 123456. A whole second then appends nothing, not even the dot.
void fraction(std::string& out, long nanos, int digits, bool dot) {
    if (digits == 0) {  // automatic: nothing, 3, 6 or 9 digits
        if (nanos == 0) return;
        digits = nanos % 1000000 == 0 ? 3 : nanos % 1000 == 0 ? 6 : 9;
    }
    if (dot) out.push_back('.');
    // The zeros in front carry the place value: 5000000 ns becomes 005000000, whose first three
    // digits are 005.
    std::string nine = fmt::format("{:09}", nanos);
    out.append(nine, 0, static_cast<std::size_t>(digits));
}

void render(std::string& out, const Parts& p, std::string_view f) {
    for (std::size_t i = 0; i < f.size(); ++i) {
        char c = f[i];
        if (c != '%') {
            out.push_back(c);
            continue;
        }
        // Kept so that unknown() can copy the specifier from its percent sign, including a
        // modifier.
        std::size_t start = i;
        if (i + 1 >= f.size()) {
            out.push_back('%');
            break;
        }
        char mod = 0;
        char s = f[++i];
        // The character counts as a modifier when another one follows it. A format that ends in
        // "%-" therefore reaches the switch with '-' itself and is copied as it stands.
        if ((s == '-' || s == '_' || s == '0') && i + 1 < f.size()) {
            mod = s;
            s = f[++i];
        }
        auto unknown = [&] { out.append(f.substr(start, i - start + 1)); };
        // Hours 0 and 12 both show as 12; 13 shows as 1.
        int h12 = p.hour % 12 == 0 ? 12 : p.hour % 12;
        switch (s) {
            case 'Y': number(out, p.year, 4, '0', mod); break;
            case 'C': number(out, p.year / 100, 2, '0', mod); break;
            case 'y': number(out, p.year % 100, 2, '0', mod); break;
            case 'm': number(out, p.month, 2, '0', mod); break;
            case 'b': case 'h': out += kShortMonths[p.month - 1]; break;
            case 'B': out += kLongMonths[p.month - 1]; break;
            case 'd': number(out, p.day, 2, '0', mod); break;
            case 'e': number(out, p.day, 2, ' ', mod); break;
            case 'a': out += kShortDays[p.wday]; break;
            case 'A': out += kLongDays[p.wday]; break;
            case 'w': number(out, p.wday, 1, '0', mod); break;
            case 'u': number(out, p.wday == 0 ? 7 : p.wday, 1, '0', mod); break;
            // Weeks start on Sunday, and the days before the first Sunday are week 0. In 2020,
            // Wednesday 1 January gives (0 + 7 - 3) / 7 = 0 and Sunday 5 January gives (4 + 7 - 0)
            // / 7 = 1.
            case 'U': number(out, (p.yday + 7 - p.wday) / 7, 2, '0', mod); break;
            // The same count with weeks that start on Monday: (wday + 6) % 7 renumbers the days so
            // that Monday is 0 and Sunday 6.
            case 'W': number(out, (p.yday + 7 - (p.wday + 6) % 7) / 7, 2, '0', mod); break;
            case 'G': case 'g': case 'V': {
                long long y;
                int w;
                iso_week(p, y, w);
                if (s == 'G') number(out, y, 4, '0', mod);
                else if (s == 'g') number(out, y % 100, 2, '0', mod);
                else number(out, w, 2, '0', mod);
                break;
            }
            case 'j': number(out, p.yday + 1, 3, '0', mod); break;
            case 'D': case 'x':
                // A modifier on a composite specifier has no effect, as the inner format brings
                // its own padding. The inner formats hold no composites themselves, so the
                // recursion ends after one step.
                render(out, p, "%m/%d/%y");
                break;
            case 'F': render(out, p, "%Y-%m-%d"); break;
            case 'v': render(out, p, "%e-%b-%Y"); break;
            case 'H': number(out, p.hour, 2, '0', mod); break;
            case 'k': number(out, p.hour, 2, ' ', mod); break;
            case 'I': number(out, h12, 2, '0', mod); break;
            case 'l': number(out, h12, 2, ' ', mod); break;
            case 'P': out += p.hour < 12 ? "am" : "pm"; break;
            case 'p': out += p.hour < 12 ? "AM" : "PM"; break;
            case 'M': number(out, p.minute, 2, '0', mod); break;
            case 'S': number(out, p.second, 2, '0', mod); break;
            case 'f': fraction(out, p.nanos, 9, false); break;
            case '3': case '6': case '9':
                if (i + 1 < f.size() && f[i + 1] == 'f') {
                    ++i;
                    fraction(out, p.nanos, s - '0', false);
                } else {
                    unknown();
                }
                break;
            case '.':
                if (i + 1 < f.size() && f[i + 1] == 'f') {
                    ++i;
                    fraction(out, p.nanos, 0, true);
                } else if (i + 2 < f.size() && (f[i + 1] == '3' || f[i + 1] == '6' || f[i + 1] == '9') &&
                           f[i + 2] == 'f') {
                    // The digit is read before `i` moves on; the loop's own increment then steps
                    // past the 'f'.
                    fraction(out, p.nanos, f[i + 1] - '0', true);
                    i += 2;
                } else {
                    unknown();
                }
                break;
            case 'R': render(out, p, "%H:%M"); break;
            case 'T': case 'X': render(out, p, "%H:%M:%S"); break;
            case 'r': render(out, p, "%I:%M:%S %p"); break;
            case 'c': render(out, p, "%a %b %e %H:%M:%S %Y"); break;
            case '+': render(out, p, "%Y-%m-%dT%H:%M:%S%.6f%:z"); break;
            case 'Z': out += p.zone; break;
            case 'z': offset_text(out, p.offset, 0); break;
            case ':': {
                // Counts colons with a separate index, so that `i` still stands on the first one
                // if no 'z' follows or there are more than two. unknown() then copies "%:" and the
                // remaining characters come out as plain text.
                std::size_t j = i;
                int colons = 0;
                while (j < f.size() && f[j] == ':') {
                    ++colons;
                    ++j;
                }
                if (j < f.size() && f[j] == 'z' && colons <= 2) {
                    offset_text(out, p.offset, colons);
                    i = j;
                } else {
                    unknown();
                }
                break;
            }
            case '#':
                if (i + 1 < f.size() && f[i + 1] == 'z') {
                    ++i;
                    long a = p.offset < 0 ? -p.offset : p.offset;
                    out.push_back(p.offset < 0 ? '-' : '+');
                    out += fmt::format("{:02}", a / 3600);
                    // Minutes appear when they are not zero: +08, but +0530.
                    if ((a / 60) % 60 != 0) out += fmt::format("{:02}", (a / 60) % 60);
                } else {
                    unknown();
                }
                break;
            case 's': number(out, p.epoch, 1, '0', mod); break;
            case 't': out.push_back('\t'); break;
            case 'n': out.push_back('\n'); break;
            case '%': out.push_back('%'); break;
            default: unknown(); break;
        }
    }
}

}  // namespace

void format_time(std::string& out, std::chrono::system_clock::time_point when,
                 std::string_view format, TimeZone zone) {
    render(out, split(when, zone), format);
}

std::string rfc3339_now() {
    std::string out;
    format_time(out, std::chrono::system_clock::now(), "%+", TimeZone::local);
    return out;
}

}  // namespace zlog
