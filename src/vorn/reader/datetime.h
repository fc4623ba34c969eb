// Stored date-times: a 64-bit tick word whose bits 0-61 count 100-ns units
// since 0001-01-01 00:00:00 (proleptic Gregorian) and whose bit 62 marks the
// value as UTC (the local zone is then attached, without conversion).
#pragma once

#include <cstdint>

namespace vorn {

// A converted date-time: the calendar fields of the tick count read as UTC.
struct DateTime {
    uint64_t tick_word;  // the stored word, unchanged
    bool utc;            // bit 62: attach the local time zone
    int32_t year, month, day, hour, minute, second, microsecond;
};

class DateTimeParser {
public:
    static constexpr uint64_t kTicksMask = 0x3FFFFFFFFFFFFFFFull;
    static constexpr int64_t kEpochTicks = 621355968000000000ll;
    static constexpr uint64_t kUtcMask = 0x4000000000000000ull;
    static constexpr int64_t kTicksPerMsec = 10000;

    // Converts a tick word. Whole seconds come from the milliseconds since
    // 1970 (rounded down), microseconds from the sub-second ticks (the last
    // 100-ns digit dropped). ValueError "year <y> is out of range" after
    // 9999-12-31 23:59:59.9999999.
    static DateTime get_datetime(uint64_t tick_word);
};

}  // namespace vorn
