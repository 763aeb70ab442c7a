// Formatting of the signal log line with nothing but integer arithmetic, so that it is
// async-signal-safe (no locale, no time-zone lock, no allocation).
#include <cstddef>

#include "platform/termination.h"

namespace quillet::platform {
namespace {

// Bytes past capacity are dropped, so a long message is cut short and len never exceeds capacity;
// no terminating NUL is added.
struct Writer {
    char* out;
    std::size_t capacity;
    std::size_t len = 0;

    void put(char c) {
        if (len < capacity)
            out[len++] = c;
    }
    void text(const char* s) {
        while (*s)
            put(*s++);
    }
    // Digits are collected lowest first and emitted in reverse; width is a minimum, so 7 at width
    // 3 gives 007. The value must not be negative, because the remainders would then fall below
    // '0'.
    void number(long long value, int width) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value > 0 && n < 24);
        while (n < width)
            digits[n++] = '0';
        while (n > 0)
            put(digits[--n]);
    }
};

// Days since 1970-01-01 to a civil date (proleptic Gregorian), after H. Hinnant's
// well-known public-domain algorithm.
void civil_from_days(long long z, long long& y, unsigned& m, unsigned& d) {
    // Moves day zero to 1 March of year 0, which puts the leap day last in each counted year.
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, so 10 and 11 belong to the next civil year: day 0 gives 1969
    // and mp 10, then 1 January 1970.
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2)
        ++y;
}

}  // namespace

std::size_t format_signal_line(char* out, std::size_t capacity, long long epoch_ms,
                               long utc_offset_s, const char* message) {
    Writer w{out, capacity};
    long long local_ms = epoch_ms + static_cast<long long>(utc_offset_s) * 1000;
    // Division truncates toward zero, so negative times are biased to round down: -1 ms becomes
    // second -1 plus 999 ms, then day -1 at 23:59:59.
    long long secs = local_ms >= 0 ? local_ms / 1000 : (local_ms - 999) / 1000;
    long long ms = local_ms - secs * 1000;
    long long days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
    long long sod = secs - days * 86400;
    long long year = 0;
    unsigned month = 0, day = 0;
    civil_from_days(days, year, month, day);

    w.number(year, 4);
    w.put('-');
    w.number(month, 2);
    w.put('-');
    w.number(day, 2);
    w.put(' ');
    w.number(sod / 3600, 2);
    w.put(':');
    w.number(sod / 60 % 60, 2);
    w.put(':');
    w.number(sod % 60, 2);
    w.put(',');
    w.number(ms, 3);
    w.text(" [INFO] ");
    w.text(message);
    w.put('\n');
    return w.len;
}

}  // namespace quillet::platform
