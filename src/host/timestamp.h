// Timestamps: seconds since 1970-01-01T00:00:00 UTC as a double. Conversion
// to calendar fields, strftime-like formatting and ISO 8601 parsing, all in
// UTC on the proleptic Gregorian calendar without leap seconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct UtcFields {
  int64_t year;  // wide enough for every whole-second count
  int month;     // 1-12
  int day;       // 1-31
  int hour;      // 0-23
  int minute;    // 0-59
  int second;    // 0-59
  int weekday;   // 0 = Sunday ... 6 = Saturday
};

extern const char* const kWeekdayNames[7];       // "Sunday" ...
extern const char* const kWeekdayShortNames[7];  // "Sun" ...
extern const char* const kMonthNames[12];        // "January" ...
extern const char* const kMonthShortNames[12];   // "Jan" ...

UtcFields timestamp_to_utc(int64_t seconds);

// The timestamp with its fraction dropped toward zero, clamped to the int64
// range (NaN gives 0). Shared by the formatter and time.components.
int64_t timestamp_whole_seconds(double timestamp);
// Milliseconds of the timestamp's fraction (absolute value, dropped).
int timestamp_millis(double timestamp);

// Formats with the directives %Y %y %m %B %b %d %e %A %a %H %I %M %S %f %p %P
// %Z %s %Q %n %t %%; any other directive is copied unchanged. Never fails.
std::string format_timestamp(std::string_view format, double timestamp);

// Reads "YYYY-MM-DD", optionally followed by "T" or a space and
// "HH:MM[:SS[.fff]]", with trailing "Z"s ignored. Nothing when rejected.
std::optional<double> parse_iso8601(std::string_view text);
