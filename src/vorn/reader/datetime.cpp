/*
 * Converts a stored tick word to calendar fields. The masked ticks are shifted to the 1970 epoch
 * and floored to milliseconds, seconds and days, and civil_from_days turns the day count into a
 * date.
 */
#include "vorn/reader/datetime.h"

#include "vorn/errors.h"

#include <string>

namespace vorn {

namespace {

inline int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    // Rounds toward minus infinity, so floor_div(-1, 1000) is -1 and times before 1970 still get a
    // second of day from 0 to 86399.
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Proleptic Gregorian date of a day count since 1970-01-01.
void civil_from_days(int64_t z, int64_t &y, int32_t &m, int32_t &d) {
    // Counts days from 0000-03-01 instead, which puts each leap day at the end of a year within
    // the 146097-day, 400-year era.
    z += 719468;
    const int64_t era = floor_div(z, 146097);
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = yoe + era * 400;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int32_t>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int32_t>(mp < 10 ? mp + 3 : mp - 9);
    if (m <= 2) ++y;
}

}  // namespace

DateTime DateTimeParser::get_datetime(uint64_t tick_word) {
    const int64_t masked = static_cast<int64_t>(tick_word & kTicksMask);
    const int64_t ms = floor_div(masked - kEpochTicks, kTicksPerMsec);
    const int64_t seconds = floor_div(ms, 1000);
    const int64_t days = floor_div(seconds, 86400);
    const int64_t sod = seconds - days * 86400;

    DateTime out{};
    out.tick_word = tick_word;
    out.utc = (tick_word & kUtcMask) != 0;
    int64_t year;
    civil_from_days(days, year, out.month, out.day);
    if (year < 1 || year > 9999)
        throw ValueError("year " + std::to_string(year) + " is out of range");
    out.year = static_cast<int32_t>(year);
    out.hour = static_cast<int32_t>(sod / 3600);
    out.minute = static_cast<int32_t>(sod / 60 % 60);
    out.second = static_cast<int32_t>(sod % 60);
    // Microseconds are taken from the raw ticks, not from the floored milliseconds: ticks ending
    // in 1234567 give 123456.
    out.microsecond = static_cast<int32_t>(masked % 10000000 / 10);
    return out;
}

}  // namespace vorn
